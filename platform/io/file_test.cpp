/*
 * Tests the whole-file replacement against a real directory, by its effects on disk: contents,
 * mode bits, kinds of node and names left behind. Each test gets its own fresh directory, so a
 * listing can be compared exactly and a stray temporary file fails it. The tests go from plain
 * creation and replacement through refusals with exact messages and symbolic links to concurrent
 * writers. Errors are tested as booleans: ASSERT_FALSE on a result means the write succeeded.
 */
#include "platform/io/file.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
    // mkdtemp rewrites the six X characters in place, so it gets the string's own mutable buffer,
    // and `dir` is assigned only after the call succeeded.
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "atomic_file_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // unlink fails on the directory "sub" and that result is ignored; the rmdir calls that
        // follow remove it, and must come last because rmdir takes only empty directories.
        for (const std::string& name : entries()) ::unlink((dir + "/" + name).c_str());
        ::rmdir((dir + "/sub").c_str());
        ::rmdir(dir.c_str());
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.c_str());
        // A directory that could not be opened yields nullptr at once, so the result is an empty
        // list, not a crash.
        while (const dirent* e = d ? ::readdir(d) : nullptr) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        if (d) ::closedir(d);
        return names;
    }
    // A missing file reads as an empty string, so a caller expecting text fails on the comparison.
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
    // A fixed umask makes the expected mode independent of the environment: 0666 with the bits of
    // 027 cleared is 0640. The old mask is put back before the contents are checked.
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
    // The error is held until the working directory is restored, so a failed write cannot leave
    // later tests running inside `dir`.
    const Error err = WriteFileAtomically("rel.prom", "r");
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_FALSE(err);
    EXPECT_EQ(read(dir + "/rel.prom"), "r");
}

TEST_F(WriteFileAtomicallyTest, FailuresLeaveTheFileAndNoTemporary) {
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    // The temporary name carries the process id and then a part the test does not fix, so a
    // message is matched by its start and its end, leaving the middle open.
    const std::string pid = std::to_string(::getpid());
    const struct {
        std::string name, path, prefix, suffix;
    } cases[] = {
        {"missing directory", dir + "/none/m.prom", "create " + dir + "/none/.m.prom." + pid + ".",
         ": No such file or directory"},
        {"a directory's name", dir + "/sub", "replace " + dir + "/sub",
         ": a directory, not a regular file"},
        {"ends in a slash", dir + "/", "replace " + dir + "/", ": a directory, not a regular file"},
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

TEST_F(WriteFileAtomicallyTest, ReplacesOnlyRegularFiles) {
    // Nodes that are not regular files keep their kind, and a link keeps
    // its target; what they name is refused, or written through the link.
    const std::string fifo = dir + "/fifo", sock = dir + "/sock", file = dir + "/file";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because copy adds no terminator: the zeroed `addr` must keep at least one
    // byte after the path.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    sock.copy(addr.sun_path, sock.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    ASSERT_FALSE(WriteFileAtomically(file, "old"));
    ASSERT_EQ(::symlink("/dev/null", (dir + "/null").c_str()), 0);
    // A relative target is resolved from the link's own directory, not the working directory, so
    // "fifo" here means the one in `dir`.
    ASSERT_EQ(::symlink("fifo", (dir + "/to-fifo").c_str()), 0);
    ASSERT_EQ(::symlink("file", (dir + "/to-file").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/to-file").c_str(), (dir + "/to-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("new", (dir + "/to-new").c_str()), 0);
    // This link names itself, so following it can never reach a file and must end in an error.
    ASSERT_EQ(::symlink("loop", (dir + "/loop").c_str()), 0);
    // lstat looks at the link itself, where stat would report its target's kind. A missing path
    // gives 0, which equals none of the kinds compared below.
    const auto mode = [](const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
    };

    const struct {
        std::string path, error;
    } refused[] = {
        {fifo, "replace " + fifo + ": a FIFO, not a regular file"},
        {sock, "replace " + sock + ": a socket, not a regular file"},
        {dir + "/null", "replace /dev/null: a character device, not a regular file"},
        {dir + "/to-fifo", "replace " + dir + "/fifo: a FIFO, not a regular file"},
        {dir + "/loop", "stat " + dir + "/loop: Too many levels of symbolic links"},
        {file + "/x", "stat " + file + "/x: Not a directory"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        const Error err = WriteFileAtomically(c.path, "text");
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_EQ(mode(fifo), S_IFIFO);
    EXPECT_EQ(mode(sock), S_IFSOCK);
    EXPECT_EQ(mode("/dev/null"), S_IFCHR);

    // Through links, absolute or relative, one or two: the file they name.
    ASSERT_FALSE(WriteFileAtomically(dir + "/to-to-file", "via two"));
    EXPECT_EQ(read(file), "via two");
    ASSERT_FALSE(WriteFileAtomically(dir + "/to-file", "via one"));
    EXPECT_EQ(read(file), "via one");
    EXPECT_EQ(mode(dir + "/to-file"), S_IFLNK);
    EXPECT_EQ(mode(dir + "/to-to-file"), S_IFLNK);
    EXPECT_EQ(mode(file), S_IFREG);
    // A link to a file not there yet: the file is made.
    ASSERT_FALSE(WriteFileAtomically(dir + "/to-new", "made"));
    EXPECT_EQ(read(dir + "/new"), "made");
    EXPECT_EQ(mode(dir + "/to-new"), S_IFLNK);
}

TEST_F(WriteFileAtomicallyTest, ReadersSeeOneWholeVersion) {
    // Writers replace the file with texts of one repeated letter each; a
    // reader meanwhile must see a whole text every time, never a mixture or
    // a short one.
    const std::string path = dir + "/m.prom";
    constexpr std::size_t size = 64 << 10;
    // The file must exist before the reader starts, or the first read would be empty and fail the
    // size check.
    ASSERT_FALSE(WriteFileAtomically(path, std::string(size, 'a')));
    std::atomic<int> writing{4};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // `w` is captured by value because the loop goes on changing it while the threads run; the
        // letters are 'a' to 'd'.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 30; ++i) {
                EXPECT_FALSE(
                    WriteFileAtomically(path, std::string(size, static_cast<char>('a' + w))));
            }
            writing.fetch_sub(1);
        });
    }
    int reads = 0;
    // The second condition forces at least one read even if all writers finish first.
    while (writing.load() > 0 || reads == 0) {
        const std::string got = read(path);
        ASSERT_EQ(got.size(), size);
        // The size check above guarantees that got[0] exists; any byte differing from it would
        // betray a mixture of two versions.
        ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos);
        ++reads;
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(entries(), std::vector<std::string>{"m.prom"});
}

}  // namespace
}  // namespace chainkit::io
