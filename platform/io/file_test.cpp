/*
 * Tests atomic file replacement against real files in a fresh temporary directory per test. They
 * cover creation, replacement and file mode, the error text of three failing paths, and readers
 * running beside several writers. Each test also lists the directory to show that no temporary
 * stayed behind.
 */
#include "platform/io/file.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace chainkit::io {
namespace {

class WriteFileAtomicallyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the string must be writable and holds
        // the real name afterwards.
        std::string tmpl = ::testing::TempDir() + "atomic_file_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // unlink does not remove the directory "sub" that one test makes, so rmdir follows for it;
        // the outer directory must be empty before its own rmdir.
        for (const std::string& name : entries()) ::unlink((dir + "/" + name).c_str());
        ::rmdir((dir + "/sub").c_str());
        ::rmdir(dir.c_str());
    }
    // Hidden names are included, since the temporaries begin with a dot. The order is whatever
    // readdir gives, so the tests compare only lists of one name.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.c_str());
        while (const dirent* e = d ? ::readdir(d) : nullptr) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        if (d) ::closedir(d);
        return names;
    }
    // A file that cannot be opened reads as an empty string.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
};

TEST_F(WriteFileAtomicallyTest, CreatesAndReplaces) {
    const std::string path = dir + "/m.prom";
    // The umask belongs to the whole process; a known one makes the mode predictable, here 0666
    // without 027, which is 0640.
    const mode_t old = ::umask(027);
    ASSERT_FALSE(WriteFileAtomically(path, "first\n"));
    ::umask(old);
    EXPECT_EQ(read(path), "first\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the umask, as a plain create

    ASSERT_FALSE(WriteFileAtomically(path, ""));
    EXPECT_EQ(read(path), "");
    const std::string big(1 << 20, 'x');
    ASSERT_FALSE(WriteFileAtomically(path, big));
    EXPECT_EQ(read(path), big);
    EXPECT_EQ(entries(), std::vector<std::string>{"m.prom"});  // no temporary left

    // A relative path: the temporary goes into the working directory.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    // The result is kept and checked only after the working directory is restored, so a failed
    // write does not leave the process in the test's directory.
    const Error err = WriteFileAtomically("rel.prom", "r");
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_FALSE(err);
    EXPECT_EQ(read(dir + "/rel.prom"), "r");
}

TEST_F(WriteFileAtomicallyTest, FailuresLeaveTheFileAndNoTemporary) {
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    const std::string pid = std::to_string(::getpid());
    // The three paths fail at different points: opening the temporary, renaming it once fully
    // written (so it has to be unlinked), and the check for an empty base name before any file is
    // made. The serial number in a temporary's name is not predicted, hence a prefix and a suffix
    // instead of the whole message.
    const struct {
        std::string name, path, prefix, suffix;
    } cases[] = {
        {"missing directory", dir + "/none/m.prom", "create " + dir + "/none/.m.prom." + pid + ".",
         ": No such file or directory"},
        {"a directory's name", dir + "/sub", "rename " + dir + "/sub", ": Is a directory"},
        {"ends in a slash", dir + "/", "create " + dir + "/", ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Error err = WriteFileAtomically(c.path, "text");
        ASSERT_TRUE(err);
        const std::string msg = err.message();
        EXPECT_TRUE(msg.starts_with(c.prefix) && msg.ends_with(c.suffix)) << msg;
        EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
    }
}

TEST_F(WriteFileAtomicallyTest, ReadersSeeOneWholeVersion) {
    // Writers replace the file with texts of one repeated letter each; a
    // reader meanwhile must see a whole text every time, never a mixture or
    // a short one.
    const std::string path = dir + "/m.prom";
    constexpr std::size_t size = 64 << 10;
    // The file must exist before the first read, which would otherwise come back empty and fail
    // the size check.
    ASSERT_FALSE(WriteFileAtomically(path, std::string(size, 'a')));
    std::atomic<int> writing{4};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // w is captured by value because the loop changes it; each writer keeps its own letter,
        // 'a' to 'd'.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 30; ++i) {
                EXPECT_FALSE(
                    WriteFileAtomically(path, std::string(size, static_cast<char>('a' + w))));
            }
            writing.fetch_sub(1);
        });
    }
    int reads = 0;
    // Reads at least once, even if the writers finish before the loop starts.
    while (writing.load() > 0 || reads == 0) {
        const std::string got = read(path);
        // The size check comes first, so got[0] exists when the next line compares every byte with
        // it.
        ASSERT_EQ(got.size(), size);
        ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos);
        ++reads;
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(entries(), std::vector<std::string>{"m.prom"});
}

}  // namespace
}  // namespace chainkit::io
