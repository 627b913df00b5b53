// Runs the built calldata-test and calldata executables and checks what they
// write on standard output and standard error, byte for byte, and how they end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rollup/cmd/internal/huge_pages.hpp"  // ROLLUP_SANITIZED

extern char** environ;

namespace {

const std::string calldataTest = CALLDATA_TEST_EXE;
const std::string calldata = CALLDATA_EXE;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out) << path;
}

std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + "calldata_" + name;
}

// ---- running a command ------------------------------------------------------

const std::string& smallFile() {
    static const std::string path = tempPath("small_stdout");
    return path;
}

// SmallFile: a regular file that may grow to `smallFileLimit` bytes
// (RLIMIT_FSIZE, with SIGXFSZ ignored), so a long line fails part-way.
// Packets: a pipe in packet mode (O_DIRECT), where each write request up to
// 4096 bytes arrives as one read, so Outcome::outReads counts the requests.
enum class Stdout { Pipe, DevFull, Closed, BrokenPipe, SmallFile, Packets };

constexpr rlim_t smallFileLimit = 100000;

struct Invocation {
    std::vector<std::string> args = {};
    std::optional<std::vector<std::string>> env = {};  // none: the test's own environment
    std::optional<std::string> input = {};             // none: standard input is /dev/null
    bool closeStdin = false;
    Stdout out = Stdout::Pipe;
    std::optional<std::string> stdinFile = {};  // standard input opened from this file
    rlim_t memoryLimit = 0;                     // the child's RLIMIT_AS; 0 for none
    // Standard input a non-blocking pipe, written into only once the child
    // waits in poll for it (so it has met an empty pipe first).
    bool nonBlockingStdin = false;
};

struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
    int outReads = 0;  // reads that brought standard output bytes

    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

/// Returns once process `pid` sits in poll (or has ended): read from
/// /proc/PID/syscall, whose first field is the call's number.
void waitUntilPolling(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (;;) {
        std::ifstream in(path);
        std::string call;
        if (!(in >> call)) return;                 // gone
        if (call == "7" || call == "271") return;  // poll, ppoll on x86-64
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return;  // ended without waiting: the read failed at once
        usleep(500);
    }
}

Outcome run(const std::string& exe, const Invocation& inv) {
    // The child may exit without reading its input; that must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((inv.input && pipe(in) != 0) ||
        pipe2(out, inv.out == Stdout::Packets ? O_DIRECT : 0) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    if (inv.out == Stdout::BrokenPipe) {
        close(out[0]);  // no reader anywhere: the first write raises SIGPIPE
        out[0] = -1;
    }
    std::vector<std::string> argStore{exe};
    argStore.insert(argStore.end(), inv.args.begin(), inv.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = inv.env.value_or(std::vector<std::string>{});
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (inv.memoryLimit != 0) {
            const rlimit limit{inv.memoryLimit, inv.memoryLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (inv.closeStdin) {
            close(STDIN_FILENO);
        } else if (inv.stdinFile) {
            dup2(open(inv.stdinFile->c_str(), O_RDONLY), STDIN_FILENO);
        } else if (inv.input) {
            if (inv.nonBlockingStdin) setNonBlocking(in[0]);
            dup2(in[0], STDIN_FILENO);
        } else {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
        }
        switch (inv.out) {
            case Stdout::Pipe:
            case Stdout::BrokenPipe:
            case Stdout::Packets:
                dup2(out[1], STDOUT_FILENO);
                break;
            case Stdout::DevFull:
                dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
                break;
            case Stdout::Closed:
                close(STDOUT_FILENO);
                break;
            case Stdout::SmallFile: {
                dup2(open(smallFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
                const rlimit limit{smallFileLimit, smallFileLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
                break;
            }
        }
        dup2(err[1], STDERR_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd > STDERR_FILENO) close(fd);
        }
        execve(exe.c_str(), argv.data(), inv.env ? envp.data() : environ);
        _exit(127);
    }
    if (in[0] >= 0) close(in[0]);
    close(out[1]);
    close(err[1]);

    Outcome o;
    if (inv.nonBlockingStdin) waitUntilPolling(pid);
    std::string_view pending = inv.input ? std::string_view(*inv.input) : std::string_view();
    int writer = in[1];
    if (writer >= 0) setNonBlocking(writer);
    if (writer >= 0 && pending.empty()) {
        close(writer);
        writer = -1;
    }
    int readers[2] = {out[0], err[0]};
    std::string* sinks[2] = {&o.out, &o.err};
    while (writer >= 0 || readers[0] >= 0 || readers[1] >= 0) {
        pollfd fds[3] = {{writer, POLLOUT, 0}, {readers[0], POLLIN, 0}, {readers[1], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        if (writer >= 0 && fds[0].revents != 0) {
            const ssize_t n = write(writer, pending.data(), pending.size());
            if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
                close(writer);
                writer = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (readers[i] < 0 || fds[i + 1].revents == 0) continue;
            char buf[65536];
            const ssize_t n = read(readers[i], buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
                if (i == 0) ++o.outReads;
            } else if (n == 0 || errno != EINTR) {
                close(readers[i]);
                readers[i] = -1;
            }
        }
    }
    waitpid(pid, &o.status, 0);
    return o;
}

// ---- the expected calldata, worked out here from the fixture's JSON ------------

std::vector<std::uint8_t> base64(std::string_view text) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const std::size_t v = alphabet.find(c);
        EXPECT_NE(v, std::string_view::npos) << c;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

/// The value of the string key `key` that follows `after` in a compact document.
std::string_view stringValue(std::string_view doc, std::string_view after, std::string_view key) {
    std::size_t at = doc.find(after);
    EXPECT_NE(at, std::string_view::npos) << after;
    std::string quoted = "\"";
    quoted.append(key).append("\":\"");
    at = doc.find(quoted, at);
    EXPECT_NE(at, std::string_view::npos) << key;
    at += quoted.size();
    return doc.substr(at, doc.find('"', at) - at);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

const std::string& fixtureJson() {
    static const std::string doc = readFile(FIXTURE_JSON);
    return doc;
}

/// The fixture as the records write it back, line feed included; made by the
/// fixture's generator, not by the writer under test.
const std::string& normalJson() {
    static const std::string doc = readFile(FIXTURE_NORMAL_JSON);
    return doc;
}

const std::string& expectedLine() {
    static const std::string line = [] {
        const std::string& doc = fixtureJson();
        auto instances = base64(stringValue(doc, "\"proof\":{", "instances"));
        const auto proof = base64(stringValue(doc, "\"proof\":{", "proof"));
        EXPECT_EQ(instances.size(), 1472u);
        EXPECT_EQ(proof.size(), 1376u);
        instances.resize(384);
        return hex(instances) + hex(proof) + "\n";
    }();
    return line;
}

// ---- calldata-test -------------------------------------------------------------

TEST(CalldataTest, PrintsTheFixturesCalldata) {
    const Outcome o = run(calldataTest, {});
    EXPECT_TRUE(o.exited(0)) << o.status;
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(o.out.size(), 3521u);
    EXPECT_EQ(o.out, expectedLine());
    // The generator's copy agrees with what this test works out for itself.
    EXPECT_EQ(readFile(EXPECTED_CALLDATA), expectedLine());
    EXPECT_EQ(o.out.find_first_not_of("0123456789abcdef"), o.out.size() - 1);
}

TEST(CalldataTest, WritesItsLineInOneRequest) {
    // The line is formatted in a reused buffer now; one that fits it must
    // still go out whole in one write, not a chunk at a time.
    const Outcome o = run(calldataTest, {.out = Stdout::Packets});
    EXPECT_TRUE(o.exited(0)) << o.status;
    EXPECT_EQ(o.out, expectedLine());
    EXPECT_EQ(o.outReads, 1);
    // calldata on the same document alike.
    const std::string file = tempPath("fixture_one.json");
    writeFile(file, fixtureJson());
    const Outcome c = run(calldata, {.args = {file}, .out = Stdout::Packets});
    EXPECT_TRUE(c.exited(0)) << c.status;
    EXPECT_EQ(c.out, expectedLine());
    EXPECT_EQ(c.outReads, 1);
}

TEST(CalldataTest, IgnoresArgumentsEnvironmentAndInput) {
    const Invocation cases[] = {
        // Nothing at all: an empty environment, no arguments.
        {{}, std::vector<std::string>{}, std::nullopt, false, Stdout::Pipe},
        // Words that other tools would act on, and a zone and locale.
        {{"--help", "metrics", "--metrics.expensive", "-", "/nonexistent"},
         std::vector<std::string>{"TZ=Asia/Tokyo", "LANG=de_DE.UTF-8", "LC_ALL=tr_TR"},
         std::nullopt,
         false,
         Stdout::Pipe},
        // Input on standard input that must not be read.
        {{}, std::nullopt, "{\"proof\":null}", false, Stdout::Pipe},
        // No standard input at all.
        {{}, std::nullopt, std::nullopt, true, Stdout::Pipe},
    };
    for (const auto& inv : cases) {
        SCOPED_TRACE(inv.args.size());
        const Outcome o = run(calldataTest, inv);
        EXPECT_TRUE(o.exited(0)) << o.status;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, expectedLine());
    }
}

// ---- calldata ------------------------------------------------------------------

TEST(Calldata, PrintsWhatCalldataTestPrints) {
    const std::string file = tempPath("fixture.json");
    writeFile(file, fixtureJson());
    const Invocation cases[] = {
        // A file named on the command line.
        {.args = {file}},
        // "-" for standard input.
        {.args = {"-"}, .input = fixtureJson()},
        // No name: standard input.
        {.input = fixtureJson()},
        // After "--" a name is a name, even "-".
        {.args = {"--", "-"}, .input = fixtureJson()},
        // Input far past the first read buffer, through a pipe: the buffer must grow.
        {.input = fixtureJson() + std::string(300000, ' ')},
        // The same through a file.
        {.args = {file + ".big"}},
        // Standard input redirected from a file: mapped like a named one.
        {.stdinFile = file},
        {.args = {"-"}, .stdinFile = file + ".big"},
    };
    writeFile(file + ".big", std::string(200000, '\n') + fixtureJson() + std::string(200000, ' '));
    for (const auto& inv : cases) {
        SCOPED_TRACE(inv.args.empty() ? "stdin" : inv.args.back());
        const Outcome o = run(calldata, inv);
        EXPECT_TRUE(o.exited(0)) << o.status << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, expectedLine());
    }
}

TEST(Calldata, ADocumentThatDoesNotDecodeIsOneLineNamingItAndWhere) {
    const std::string cut = fixtureJson().substr(0, 2000);
    const std::string file = tempPath("cut.json");
    writeFile(file, cut);
    const std::string badHash = "{\n  \"metadata\": {\"bundle_pi_hash\": \"12\"}}";
    const std::string badBase64 = R"({"proof":{"instances":"AA!A"}})";
    const struct {
        Invocation inv;
        std::string err;
    } cases[] = {
        {{.args = {file}},
         "calldata: " + file + ": unexpected end of JSON input (line 1, column 2001)\n"},
        {{.input = cut},
         "calldata: standard input: unexpected end of JSON input (line 1, column 2001)\n"},
        // Nothing at all is cut short too.
        {{.input = ""},
         "calldata: standard input: unexpected end of JSON input (line 1, column 1)\n"},
        {{.input = "\n\n  x"},
         "calldata: standard input: invalid character 'x' looking for beginning of value (line 3, "
         "column 3)\n"},
        // A type error is where its value starts.
        {{.input = badHash},
         "calldata: standard input: json: cannot unmarshal hex string without 0x prefix into field "
         ".metadata.bundle_pi_hash of type common.Hash (line 2, column 34)\n"},
        // Bad base64 where the bad character is.
        {{.input = badBase64},
         "calldata: standard input: illegal base64 data at input byte 2 (line 1, column 26)\n"},
        // The same for --json, which decodes the whole record.
        {{.args = {"--json"}, .input = badHash},
         "calldata: standard input: json: cannot unmarshal hex string without 0x prefix into field "
         ".metadata.bundle_pi_hash of type common.Hash (line 2, column 34)\n"},
        {{.args = {"--json", file}},
         "calldata: " + file + ": unexpected end of JSON input (line 1, column 2001)\n"},
    };
    for (const auto& [inv, err] : cases) {
        SCOPED_TRACE(err);
        const Outcome o = run(calldata, inv);
        EXPECT_TRUE(o.exited(1)) << o.status;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, err);
    }
}

TEST(Calldata, SeveralFilesPrintInOrderAndAFailedOneGivesItsLine) {
    const std::string good = tempPath("several_good.json"), bad = tempPath("several_bad.json");
    writeFile(good, fixtureJson());
    writeFile(bad, "{\"proof\":null}");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{good, good}, 0, expectedLine() + expectedLine(), ""},
        {{good, bad, "/nonexistent", good},
         1,
         expectedLine() + expectedLine(),
         "calldata: " + bad +
             ": bundle proof has no evm proof\ncalldata: /nonexistent: No such "
             "file or directory\n"},
        {{"--json", bad, good},
         0,
         R"({"metadata":{"bundle_info":null,"bundle_pi_hash":"0x)" + std::string(64, '0') +
             R"("},"proof":null})" + "\n" + normalJson(),
         ""},
    };
    for (const auto& [args, status, out, err] : cases) {
        SCOPED_TRACE(args.size());
        const Outcome o = run(calldata, {.args = args});
        EXPECT_TRUE(o.exited(status)) << o.status;
        EXPECT_EQ(o.out, out);
        EXPECT_EQ(o.err, err);
    }
}

TEST(Calldata, UnreadableInputNamesTheFile) {
    const std::string dir = ::testing::TempDir();
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        // A file that does not exist.
        {"/nonexistent/proof.json",
         "calldata: /nonexistent/proof.json: No such file or directory\n"},
        // A directory opens, but does not read.
        {dir, "calldata: " + dir + ": Is a directory\n"},
    };
    for (const auto& [path, err] : cases) {
        SCOPED_TRACE(path);
        const Outcome o = run(calldata, {.args = {path}});
        EXPECT_TRUE(o.exited(1)) << o.status;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, err);
    }
}

TEST(Calldata, NonBlockingStandardInputIsWaitedFor) {
    // Standard input shared with a program that made it non-blocking: the
    // first read finds the pipe empty (EAGAIN), which means "not yet".
    const Invocation cases[] = {
        // The document in one piece once the command waits.
        {.input = fixtureJson(), .nonBlockingStdin = true},
        // More than a pipe holds: the pipe runs dry again between the parts.
        {.input = fixtureJson() + std::string(300000, ' '), .nonBlockingStdin = true},
        // The same for --json.
        {.args = {"--json"}, .input = normalJson(), .nonBlockingStdin = true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Outcome o = run(calldata, cases[i]);
        EXPECT_TRUE(o.exited(0)) << o.status << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, cases[i].args.empty() ? expectedLine() : normalJson());
    }
}

TEST(Calldata, RunningOutOfMemoryIsOneLineAndStatusOne) {
#ifdef ROLLUP_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not live under an address-space limit";
#endif
    // 48 MiB of base64 in the proof: mapped or read, the document fits under
    // 80 MiB of address space; decoding it into a record needs 36 MiB more,
    // which does not fit, while its calldata line needs a few MiB.
    const std::string big = R"({"proof":{"instances":")" + std::string(512, 'A') +
                            R"(","proof":")" + std::string(48 << 20, 'A') + R"("}})";
    const std::string file = tempPath("big.json");
    writeFile(file, big);
    constexpr rlim_t decodeLimit = 80 << 20, readLimit = 256 << 20;
    const struct {
        Invocation inv;
        std::string err;
    } cases[] = {
        // Endless input, named: grows until the mapping cannot, and says so
        // instead of aborting on std::bad_alloc.
        {{.args = {"/dev/zero"}, .memoryLimit = readLimit},
         "calldata: /dev/zero: Cannot allocate memory\n"},
        // The same on standard input.
        {{.stdinFile = "/dev/zero", .memoryLimit = readLimit},
         "calldata: standard input: Cannot allocate memory\n"},
        // Read whole, then out of memory in the JSON reader.
        {{.args = {"--json", file}, .memoryLimit = decodeLimit},
         "calldata: " + file + ": Cannot allocate memory\n"},
        // Endless input under a limit of its own.
        {{.args = {"--max-bytes", "1M", "/dev/zero"}},
         "calldata: /dev/zero: input larger than 1048576 bytes (see --max-bytes)\n"},
        {{.args = {"--max-bytes=48M", file}},
         "calldata: " + file + ": input larger than 50331648 bytes (see --max-bytes)\n"},
    };
    for (const auto& [inv, err] : cases) {
        SCOPED_TRACE(err);
        const Outcome o = run(calldata, inv);
        EXPECT_TRUE(o.exited(1)) << o.status;  // 134 for an abort
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, err);
    }
    // The calldata line of the same document fits under the limit that the
    // record does not: the proof goes from its base64 to hex a chunk at a time.
    // The threads that a first, smaller document makes (every core by default,
    // or many more) keep their stacks for the next; small, they leave room to
    // map it.
    const std::string smaller = tempPath("smaller.json");
    writeFile(smaller, R"({"proof":{"instances":")" + std::string(512, 'A') + R"(","proof":")" +
                           std::string(36 << 20, 'A') + R"("}})");
    const auto line = [&](const std::string& f) {
        return std::string(
                   2 * (384 + ((f == file ? std::size_t{48} : std::size_t{36}) << 20) / 4 * 3),
                   '0') +
               "\n";
    };
    // Room for the threads' small stacks (every core, or 64) beside what a
    // shared-library build maps; stacks of 8 MiB would take far more.
    constexpr rlim_t threadsLimit = decodeLimit + (48 << 20);
    for (const Invocation& inv :
         {Invocation{.args = {"--threads", "1", file}, .memoryLimit = decodeLimit},
          Invocation{.args = {smaller, file}, .memoryLimit = threadsLimit},
          Invocation{.args = {"--threads", "64", smaller, file}, .memoryLimit = threadsLimit},
          Invocation{.args = {"--max-bytes", "49M", file}}}) {
        SCOPED_TRACE(inv.args.front());
        const Outcome o = run(calldata, inv);
        EXPECT_TRUE(o.exited(0)) << o.status << o.err;
        std::string want;
        for (const std::string& a : inv.args)
            if (a == file || a == smaller) want += line(a);
        EXPECT_TRUE(o.out == want) << o.out.size() << " bytes, want " << want.size();
    }
    unlink(smaller.c_str());
}

TEST(Calldata, AFileLargerThanMemoryIsRefusedByItsSize) {
    // A sparse file of 1 TiB: refused before it is mapped, by the default
    // limit that the memory available sets, without touching a page of it.
    const std::string file = tempPath("sparse.json");
    writeFile(file, "");
    ASSERT_EQ(truncate(file.c_str(), off_t{1} << 40), 0);
    const Outcome o = run(calldata, {.args = {file}});
    unlink(file.c_str());
    EXPECT_TRUE(o.exited(1)) << o.status;
    EXPECT_EQ(o.out, "");
    const std::string head = "calldata: " + file + ": input larger than ";
    EXPECT_EQ(o.err.substr(0, head.size()), head) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - 25), " bytes (see --max-bytes)\n") << o.err;
}

TEST(Calldata, AFileRewrittenWhileReadIsNeverACrash) {
    // Another process toggles the document's last byte between '}' and ' '
    // while the command reads it: each run prints the line or one error
    // line with status 1, and never dies of a signal. Bounded in runs and time.
    const std::string doc = R"({"proof":{"instances":")" + std::string(512, 'A') +
                            R"(","proof":")" + std::string(8 << 20, 'B') + R"("}})";
    const std::string file = tempPath("toggled.json");
    writeFile(file, doc);
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    std::thread toggler([&] {
        for (std::size_t i = 0; !done.load(); ++i) {
            const char c = i % 2 ? ' ' : '}';
            if (pwrite(fd, &c, 1, static_cast<off_t>(doc.size() - 1)) != 1) break;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int runs = 0, failed = 0;
    for (; runs < 40 && std::chrono::steady_clock::now() < deadline; ++runs) {
        const Outcome o = run(calldata, {.args = {runs % 2 ? "--threads=4" : "--threads=1", file}});
        SCOPED_TRACE(runs);
        // No ASSERT here: returning with the toggler running would abort the
        // whole test program instead of reporting.
        EXPECT_FALSE(WIFSIGNALED(o.status)) << WTERMSIG(o.status);
        if (WIFSIGNALED(o.status)) break;
        if (o.exited(0)) {
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.out.size(), 2 * (384 + (std::size_t{8} << 20) / 4 * 3) + 1);
            continue;
        }
        ++failed;
        EXPECT_TRUE(o.exited(1)) << o.status;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_EQ(o.err.rfind("calldata: " + file + ": ", 0), 0u) << o.err;
    }
    done = true;
    toggler.join();
    close(fd);
    EXPECT_GT(runs, 0);
    RecordProperty("failed_runs", failed);
}

TEST(Calldata, DocumentWithoutCalldata) {
    const struct {
        std::string doc;
        std::string err;
    } cases[] = {
        // No "proof" object at all.
        {R"({"metadata":{"bundle_pi_hash":"0x)" + std::string(64, '0') + R"("},"vk":"AAAA"})",
         "calldata: standard input: bundle proof has no evm proof\n"},
        // "proof" null decodes, and leaves the proof absent.
        {R"({"proof":null})", "calldata: standard input: bundle proof has no evm proof\n"},
        // Instances of 383 bytes, one short of 12 words.
        {R"({"proof":{"proof":"AAAA","instances":")" + std::string(508, 'A') + R"(AAA="}})",
         "calldata: standard input: bundle proof instances hold 383 bytes, want at "
         "least 384\n"},
        // No instances at all.
        {R"({"proof":{"proof":"AAAA"}})",
         "calldata: standard input: bundle proof instances hold 0 bytes, want at least "
         "384\n"},
    };
    for (const auto& [doc, err] : cases) {
        SCOPED_TRACE(doc.substr(0, 40));
        const Outcome o = run(calldata, {.input = doc});
        EXPECT_TRUE(o.exited(1)) << o.status;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, err);
    }
    // Exactly 384 bytes and no proof bytes: the 384 bytes alone.
    const std::string exact = R"({"proof":{"instances":")" + std::string(512, '/') + R"("}})";
    const Outcome o = run(calldata, {.input = exact});
    EXPECT_TRUE(o.exited(0)) << o.status << o.err;
    EXPECT_EQ(o.out, std::string(768, 'f') + "\n");
}

constexpr std::string_view usage =
    "usage: calldata [--json] [--threads N] [--max-bytes N] [FILE...]\n";

TEST(Calldata, CommandLine) {
    const struct {
        std::vector<std::string> args;
        int status;
        bool usageOnStdout;
        std::string errHead;  // what stands before the usage on standard error
    } cases[] = {
        {{"--help"}, 0, true, ""},
        {{"-h"}, 0, true, ""},
        // An option the command does not know.
        {{"--bogus"}, 2, false, "calldata: unknown option --bogus\n"},
        {{"-x", "file"}, 2, false, "calldata: unknown option -x\n"},
        // Options with bad values, or none.
        {{"--threads", "0"}, 2, false, "calldata: --threads takes a count from 1 to 1024\n"},
        {{"--threads=2K"}, 2, false, "calldata: --threads takes a count from 1 to 1024\n"},
        {{"--max-bytes"}, 2, false, "calldata: --max-bytes takes a byte count such as 64M\n"},
        {{"--max-bytes", "1T"}, 2, false, "calldata: --max-bytes takes a byte count such as 64M\n"},
    };
    for (const auto& [args, status, usageOnStdout, errHead] : cases) {
        SCOPED_TRACE(args.front());
        const Outcome o = run(calldata, {.args = args});
        EXPECT_TRUE(o.exited(status)) << o.status;
        if (usageOnStdout) {
            EXPECT_EQ(o.out.substr(0, usage.size()), usage);
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err.substr(0, errHead.size() + usage.size()), errHead + std::string(usage));
        }
    }
}

// ---- calldata --json -------------------------------------------------------------

TEST(CalldataJson, WritesTheRecordBackAsOneLine) {
    const std::string file = tempPath("fixture_j.json");
    writeFile(file, fixtureJson());
    // Key case, white space, a repeated key and unknown keys: all normalised away.
    std::string messy = "\n { \"GIT_VERSION\" : \"0000000\" , \"unknown\": [1, {\"a\": null}],\n" +
                        fixtureJson().substr(1, fixtureJson().size() - 2) + "\t}\r\n";
    const std::string chainID = "\"chain_id\":";
    messy.replace(messy.find(chainID), chainID.size(), "\"Chain_ID\" :\t");
    const Invocation cases[] = {
        {.args = {"--json", file}},
        {.args = {file, "--json"}},
        {.args = {"--json"}, .input = fixtureJson()},
        {.args = {"--json", "-"}, .input = messy},
        // What the command writes, it reads back to the same line.
        {.args = {"--json"}, .input = normalJson()},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Outcome o = run(calldata, cases[i]);
        EXPECT_TRUE(o.exited(0)) << o.status << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, normalJson());
    }
}

TEST(CalldataJson, DocumentsWithoutCalldataAreWrittenToo) {
    const std::string zeroHash = "\"0x" + std::string(64, '0') + "\"";
    const struct {
        std::string doc, line;
    } cases[] = {
        // Nothing but null: the zero record, both references null, no "vk".
        {"null", R"({"metadata":{"bundle_info":null,"bundle_pi_hash":)" + zeroHash +
                     R"(},"proof":null})"
                     "\n"},
        // A proof too short for calldata, an escaped git version.
        {R"({"git_version":"a\u0001\"","proof":{"instances":"AAAA"}})",
         R"({"metadata":{"bundle_info":null,"bundle_pi_hash":)" + zeroHash +
             R"(},"proof":{"proof":"","instances":"AAAA"},"git_version":"a\u0001\""})"
             "\n"},
    };
    for (const auto& [doc, line] : cases) {
        SCOPED_TRACE(doc);
        const Outcome o = run(calldata, {.args = {"--json"}, .input = doc});
        EXPECT_TRUE(o.exited(0)) << o.status << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, line);
    }
}

TEST(CalldataJson, AfterTheEndOfOptionsItIsAName) {
    const Outcome o = run(calldata, {.args = {"--", "--json"}});
    EXPECT_TRUE(o.exited(1)) << o.status;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "calldata: --json: No such file or directory\n");
}

// ---- both commands -------------------------------------------------------------

TEST(Commands, FailedWritesEndWithStatusOne) {
    const std::string file = tempPath("fixture_w.json");
    writeFile(file, fixtureJson());
    const struct {
        const std::string& exe;
        std::vector<std::string> args;
        Stdout out;
        const char* err;
    } cases[] = {
        // A full device: the write fails and must not pass for success.
        {calldataTest,
         {},
         Stdout::DevFull,
         "calldata-test: writing calldata: No space left on device\n"},
        {calldata,
         {file},
         Stdout::DevFull,
         "calldata: writing calldata: No space left on device\n"},
        // No standard output at all.
        {calldataTest,
         {},
         Stdout::Closed,
         "calldata-test: writing calldata: Bad file descriptor\n"},
        // The input file may take descriptor 1; the calldata must not go there.
        {calldata, {file}, Stdout::Closed, "calldata: writing calldata: Bad file descriptor\n"},
        // The same for the JSON line.
        {calldata,
         {"--json", file},
         Stdout::DevFull,
         "calldata: writing JSON: No space left on device\n"},
        {calldata,
         {"--json", file},
         Stdout::Closed,
         "calldata: writing JSON: Bad file descriptor\n"},
    };
    for (const auto& [exe, args, out, err] : cases) {
        SCOPED_TRACE(err);
        const Outcome o = run(exe, {.args = args, .out = out});
        EXPECT_TRUE(o.exited(1)) << o.status;
        EXPECT_EQ(o.err, err);
    }
    EXPECT_EQ(readFile(file), fixtureJson());
}

TEST(Commands, AWriteThatFailsPartWayEndsWithStatusOne) {
    // A line of 2.25 MiB: many chunked writes, of which the second goes
    // short at the file's limit and the third fails.
    std::string proof;
    for (int i = 0; i < (1 << 18); ++i) proof += "AQID";  // bytes 01 02 03
    const std::string doc =
        R"({"proof":{"instances":")" + std::string(512, 'A') + R"(","proof":")" + proof + R"("}})";
    const std::string file = tempPath("partway.json");
    writeFile(file, doc);
    const struct {
        const std::string& exe;
        std::vector<std::string> args;
        std::string err;
        std::string head;  // what the file holds: the line up to the limit
    } cases[] = {
        {calldata,
         {file},
         "calldata: writing calldata: File too large\n",
         std::string(768, '0') + "010203"},
        // One write request of the whole line, which the kernel takes in part.
        {calldata, {"--json", file}, "calldata: writing JSON: File too large\n", "{\"metadata\":"},
    };
    for (const auto& [exe, args, err, head] : cases) {
        SCOPED_TRACE(err);
        const Outcome o = run(exe, {.args = args, .out = Stdout::SmallFile});
        EXPECT_TRUE(o.exited(1)) << o.status;
        EXPECT_EQ(o.err, err);
        const std::string written = readFile(smallFile());
        // Everything up to the limit went out, in order, before the failure.
        EXPECT_EQ(written.size(), smallFileLimit);
        EXPECT_EQ(written.substr(0, head.size()), head);
    }
    // calldata-test's line of 3521 bytes under the same limit goes through.
    const Outcome o = run(calldataTest, {.out = Stdout::SmallFile});
    EXPECT_TRUE(o.exited(0)) << o.status << o.err;
    EXPECT_EQ(readFile(smallFile()), expectedLine());
}

TEST(Commands, BrokenPipeEndsThroughSigpipe) {
    const std::string file = tempPath("fixture_p.json");
    writeFile(file, fixtureJson());
    for (const auto& [exe, args] :
         {std::pair{calldataTest, std::vector<std::string>{}},
          std::pair{calldata, std::vector<std::string>{file}},
          std::pair{calldata, std::vector<std::string>{"--json", file}}}) {
        SCOPED_TRACE(exe);
        const Outcome o = run(exe, {.args = args, .out = Stdout::BrokenPipe});
        ASSERT_TRUE(WIFSIGNALED(o.status)) << o.status;
        EXPECT_EQ(WTERMSIG(o.status), SIGPIPE);
        EXPECT_EQ(o.err, "");
    }
}

}  // namespace
