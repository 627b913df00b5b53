#include "chainkit/log/syslog.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chainkit/log/async.hpp"
#include "chainkit/log/rsyslog_testing.hpp"

namespace chainkit::log {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

Record recordAt(Lvl l, std::string_view msg, std::vector<Value> ctx) {
    return Record{.Time = clock::Time::At(1709644029123456789, 3600),
                  .Lvl = l,
                  .Msg = msg,
                  .Ctx = std::move(ctx),
                  .Call = callsite::Frame::here(),
                  .KeyNames = {"t", "msg", "lvl", "ctx"}};
}

std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::shared_ptr<Syslog> handlerOr(SyslogOptions o) {
    auto [h, err] = SyslogHandler(std::move(o));
    EXPECT_FALSE(err) << err.message();
    return h;
}

// ---- the line -----------------------------------------------------------------------

TEST(SyslogLine, HeaderStructuredDataAndMessage) {
    // A path nobody listens on: formatting needs no collector.
    const auto h = handlerOr(
        {.address = "/nonexistent/log", .facility = 16, .appName = "my app", .msgID = "req"});
    const Record r = recordAt(
        LvlWarn, "disk low",
        valueList("free", 12345678, "path", "/var/a b", "ok", true, "odd", "q\"uo]te\\", 7, "x"));
    EXPECT_EQ(h->format(r), "<132>1 2024-03-05T13:07:09.123456Z " + hostName() + " my_app " +
                                std::to_string(::getpid()) +
                                " req [ctx@32473 free=\"12,345,678\" path=\"/var/a b\" ok=\"true\""
                                " odd=\"q\\\"uo\\]te\\\\\" LOG_ERROR=\"x\"] disk low");
}

TEST(SyslogLine, SeverityPerLevelAndEdges) {
    const auto h = handlerOr({.address = "/nonexistent/log", .appName = "app"});
    const struct {
        Lvl lvl;
        int pri;  // facility user (1) * 8 + severity
    } cases[] = {{LvlCrit, 10}, {LvlError, 11}, {LvlWarn, 12},
                 {LvlInfo, 14}, {LvlDebug, 15}, {LvlTrace, 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lvl.String());
        const std::string line = h->format(recordAt(c.lvl, "m", {}));
        EXPECT_EQ(line.substr(0, line.find(' ')), '<' + std::to_string(c.pri) + std::string(">1"));
        EXPECT_TRUE(line.ends_with(" - - m")) << line;  // no msgid, no context
    }
    // A key that is no SD-NAME is cut to 32 with '_' for what it may not hold;
    // an empty message leaves the line at its structured data.
    const std::string line =
        h->format(recordAt(LvlInfo, "", valueList("a=b c]\"d" + std::string(40, 'k'), 1)));
    EXPECT_TRUE(line.ends_with(" - [ctx@32473 a_b_c__d" + std::string(24, 'k') + "=\"1\"]"))
        << line;
}

TEST(SyslogLine, BadOptionsAreRefused) {
    const struct {
        SyslogOptions o;
        const FixedError* want;
    } cases[] = {
        {{.facility = 24}, &ErrSyslogFacility},
        {{.facility = -1}, &ErrSyslogFacility},
        {{.network = SyslogNetwork::TCP, .address = "127.0.0.1:"}, &ErrSyslogAddress},
        {{.network = SyslogNetwork::TCP, .address = "127.0.0.1:65536"}, &ErrSyslogAddress},
        {{.network = SyslogNetwork::UDP, .address = "::1:514"}, &ErrSyslogAddress},
        {{.network = SyslogNetwork::UDP, .address = "[::1:514"}, &ErrSyslogAddress},
        {{.network = SyslogNetwork::UDP, .address = ":514"}, &ErrSyslogAddress},
        {{.sdID = "a b"}, &ErrSyslogSDID},
        {{.sdID = ""}, &ErrSyslogSDID},
        {{.sdID = std::string(33, 'a')}, &ErrSyslogSDID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.o.address + " " + c.o.sdID);
        auto [h, err] = SyslogHandler(c.o);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err, *c.want);
    }
}

/// A line too long for any datagram is dropped and counted; the report of
/// the drop goes, and so do the lines after it.
TEST(SyslogLine, ALineTooLongForADatagramIsDroppedAndReported) {
    TempDir dir;
    const std::string path = dir / "sock";
    const int rx = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto h = handlerOr({.address = path, .appName = "app"});
    const logger l(h);
    l.Info(std::string(1 << 22, 'x'));
    l.Info("after");
    EXPECT_EQ(h->Dropped(), 1u);
    std::vector<std::string> got;
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
        const ssize_t n = ::recv(rx, buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    ::close(rx);
    // The backlog ran empty right after the drop: its report comes first.
    EXPECT_TRUE(got[0].starts_with("<12>1 ")) << got[0];
    EXPECT_TRUE(got[0].ends_with(" - [ctx@32473 dropped=\"1\"] Dropped log records")) << got[0];
    EXPECT_TRUE(got[1].ends_with(" - - after")) << got[1];
}

// ---- a real rsyslog -------------------------------------------------------------------

/// The test's rsyslogd, which must come up and stop cleanly.
class Rsyslog : public testing::Rsyslog {
public:
    Rsyslog() { EXPECT_TRUE(up()) << "rsyslogd did not come up"; }
    void start() { EXPECT_TRUE(testing::Rsyslog::start()) << "rsyslogd did not come up"; }
    void stop() { EXPECT_TRUE(testing::Rsyslog::stop()) << "rsyslogd did not stop"; }
};

SyslogOptions optionsFor(const Rsyslog& rs, SyslogNetwork n) {
    SyslogOptions o{.network = n, .facility = 16, .appName = "ckit", .msgID = "test"};
    switch (n) {
        case SyslogNetwork::Local:
            o.address = rs.sock;
            break;
        case SyslogNetwork::UDP:
            o.address = "127.0.0.1:" + std::to_string(rs.udp);
            break;
        case SyslogNetwork::TCP:
            o.address = "127.0.0.1:" + std::to_string(rs.tcp);
            break;
    }
    return o;
}

const char* inputName(SyslogNetwork n) {
    switch (n) {
        case SyslogNetwork::Local:
            return "imuxsock";
        case SyslogNetwork::UDP:
            return "imudp";
        case SyslogNetwork::TCP:
            return "imtcp";
    }
    return "";
}

/// The line rsyslog writes for record `seq` of thread `t`, as sent below.
std::string expectedLine(SyslogNetwork n, int pri, int t, int seq) {
    return std::string(inputName(n)) + " " + std::to_string(pri) + " ckit " +
           std::to_string(::getpid()) + " test [ctx@32473 thread=\"" + std::to_string(t) +
           "\" seq=\"" + std::to_string(seq) + "\" text=\"a \\\"q\\\" \\] \\\\ é\"] rec " +
           std::to_string(t) + "-" + std::to_string(seq);
}

void logOne(const logger& l, int t, int seq) {
    l.Info("rec " + std::to_string(t) + "-" + std::to_string(seq), "thread", t, "seq", seq, "text",
           "a \"q\" ] \\ é");
}

struct tally {
    int missing = 0, doubled = 0;
    std::vector<std::vector<int>> missed;  // per thread, the records missing, in order
};

/// How many expected lines are missing and how many came more than once;
/// any other line (a drop report, a torn line) fails the test.
tally countLines(const std::vector<std::string>& got, SyslogNetwork n, int threads, int perThread) {
    std::map<std::string, int> count;
    for (const std::string& l : got) ++count[l];
    tally r;
    r.missed.resize(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i) {
            const auto it = count.find(expectedLine(n, 134, t, i));
            if (it == count.end()) {
                ++r.missing;
                r.missed[static_cast<std::size_t>(t)].push_back(i);
            } else {
                r.doubled += it->second > 1;
                count.erase(it);
            }
        }
    }
    for (const auto& [l, c] : count) ADD_FAILURE() << "unexpected line (" << c << "x): " << l;
    return r;
}

void expectEachOnce(const std::vector<std::string>& got, SyslogNetwork n, int threads,
                    int perThread) {
    const tally r = countLines(got, n, threads, perThread);
    EXPECT_EQ(r.missing, 0);
    EXPECT_EQ(r.doubled, 0);
}

/// A collector that stalls longer than the send timeout: its kernel still
/// delivers all it holds once it reads again, so the handler keeps the
/// connection (lines sent again on a new one would arrive twice), holds the
/// lines in its backlog meanwhile, and drops only what overflows it, counted.
/// A Crit record waits one timeout at most: it goes if the kernel makes room
/// for all that waits before it (its buffers may still grow), or says it is
/// still pending; either way it arrives once.
TEST(SyslogTCP, AStalledCollectorGetsEveryLineOnce) {
    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int small = 4096;  // a narrow window, so that the sender's buffer fills soon
    ::setsockopt(ls, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ls, 64), 0);
    socklen_t alen = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen);
    const auto h = handlerOr({.network = SyslogNetwork::TCP,
                              .address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                              .facility = 16,
                              .appName = "ckit",
                              .msgID = "test",
                              .backlog = 1000,  // less than the kernel's buffers hold
                              .timeout = 200ms,
                              .retry = 1ms});
    const logger l(h);
    int records = 0;
    chainkit::Error critResult;
    testing::withinOrAbort(60s, "logging to a stalled collector", [&] {
        // Nothing is read meanwhile: the buffers fill, sends time out, and
        // the backlog overflows (past the kernel's buffers, whatever their size).
        for (int more = 2000; more > 0 && records < 1000000; ++records) {
            logOne(l, 0, records);
            if (records >= 30000 && h->Dropped() > 0) --more;
        }
        Record crit = recordAt(LvlCrit, "stalled", {});
        critResult = h->Log(crit);
        EXPECT_TRUE(!critResult || critResult == ErrSyslogPending) << critResult.message();
    });
    EXPECT_GT(h->Dropped(), 0u) << "the collector never stalled the handler";
    // Now the collector reads every connection while the handler flushes.
    std::vector<std::pair<int, std::string>> conns;  // socket (-1 once ended), bytes
    std::atomic<bool> flushed{false};
    testing::withinOrAbort(60s, "reading the stalled connections", [&] {
        const auto end = std::chrono::steady_clock::now() + 30s;
        std::thread flusher([&] {
            // Each Flush waits one timeout at most; a loaded machine's reader
            // may need several to take it all.
            chainkit::Error err = h->Flush();
            while (err == ErrSyslogPending && std::chrono::steady_clock::now() < end)
                err = h->Flush();
            EXPECT_FALSE(err) << err.message();
            flushed = true;
        });
        for (bool idle = false; !(idle && flushed) && std::chrono::steady_clock::now() < end;) {
            idle = true;
            for (int s; (s = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                conns.emplace_back(s, std::string());
                idle = false;
            }
            for (auto& [fd, in] : conns) {
                char buf[1 << 16];
                ssize_t n = 0;
                while (fd >= 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
                    in.append(buf, static_cast<std::size_t>(n));
                    idle = false;
                }
                if (fd >= 0 && (n == 0 || errno != EAGAIN)) {  // closed or reset
                    ::close(fd);
                    fd = -1;
                }
            }
            if (idle) std::this_thread::sleep_for(1ms);
        }
        flusher.join();
    });
    ::close(ls);
    EXPECT_EQ(conns.size(), 1u);
    std::map<std::string, int> count;
    for (auto& [fd, in] : conns) {
        if (fd >= 0) ::close(fd);
        // Whole frames only: a frame cut by a reset is never written.
        std::size_t at = 0;
        for (std::size_t sp; (sp = in.find(' ', at)) != std::string::npos;) {
            const std::size_t len = std::stoul(in.substr(at, sp - at));
            if (sp + 1 + len > in.size()) break;
            const std::string line = in.substr(sp + 1, len);
            const std::size_t sd = line.find(" [ctx@");  // the Crit record has none
            ++count[line.substr(sd != std::string::npos ? sd : line.rfind(" - "))];
            at = sp + 1 + len;
        }
        EXPECT_EQ(at, in.size()) << "a frame cut short";
    }
    int missing = 0, doubled = 0;
    for (int i = 0; i < records; ++i) {
        const std::string want = expectedLine(SyslogNetwork::TCP, 134, 0, i);
        const auto it = count.find(want.substr(want.find(" [ctx@")));
        if (it == count.end()) {
            ++missing;
        } else {
            doubled += it->second > 1;
        }
    }
    const std::uint64_t dropped = h->Dropped();
    EXPECT_EQ(static_cast<std::uint64_t>(missing), dropped);
    EXPECT_EQ(doubled, 0);
    std::uint64_t reported = 0;  // the drops may be reported in several lines
    for (const auto& [k, n] : count) {
        if (k.ends_with("\"] Dropped log records"))
            reported += n * std::stoull(k.substr(k.find("dropped=\"") + 9));
    }
    EXPECT_EQ(reported, dropped);
    EXPECT_EQ(count.count(" - stalled"), 1u);
    std::fprintf(stderr, "stalled collector: %zu connections, %llu dropped, the Crit %s\n",
                 conns.size(), static_cast<unsigned long long>(dropped),
                 critResult ? "pending" : "sent at once");
}

TEST(SyslogRsyslog, EveryNetworkDeliversWholeRecordsWithTheirFields) {
    Rsyslog rs;
    const SyslogNetwork networks[] = {SyslogNetwork::Local, SyslogNetwork::UDP, SyslogNetwork::TCP};
    std::size_t total = 0;
    for (const SyslogNetwork n : networks) {
        SCOPED_TRACE(inputName(n));
        const auto h = handlerOr(optionsFor(rs, n));
        const logger l(h);
        for (int i = 0; i < 200; ++i) {
            logOne(l, 0, i);
            // UDP has no flow control: paced so loopback drops nothing.
            if (n == SyslogNetwork::UDP && i % 20 == 19) std::this_thread::sleep_for(2ms);
        }
        l.Crit("the last one", "why", "test");
        EXPECT_FALSE(h->Flush());
        EXPECT_EQ(h->Dropped(), 0u);
        total += 201;
        std::vector<std::string> got = rs.lines(total);
        ASSERT_EQ(got.size(), total);
        EXPECT_EQ(got.back(), std::string(inputName(n)) + " 130 ckit " +
                                  std::to_string(::getpid()) +
                                  " test [ctx@32473 why=\"test\"] the last one");
        got.erase(got.begin(), got.end() - 201);
        got.pop_back();
        expectEachOnce(got, n, 1, 200);
    }
}

/// The restart tests' cases: rsyslog, a handler on it, and maybe an
/// AsyncHandler in front, so that records come in batches.
const struct {
    SyslogNetwork n;
    bool async;
} restartCases[] = {
    {SyslogNetwork::TCP, false}, {SyslogNetwork::TCP, true}, {SyslogNetwork::Local, false}};

/// Room for every record the restart tests log, however long a loaded
/// machine takes to bring rsyslog back.
SyslogOptions restartOptions(const Rsyslog& rs, SyslogNetwork n) {
    SyslogOptions o = optionsFor(rs, n);
    o.backlog = 16000;
    return o;
}

struct restartCase {
    restartCase(SyslogNetwork n, bool async)
        : h(handlerOr(restartOptions(rs, n))),
          queue(async ? AsyncHandler(h) : nullptr),
          l(async ? std::shared_ptr<Handler>(queue) : h) {}

    /// Everything logged so far is with rsyslog (its kernel, over TCP).
    void flush() {
        if (queue) {
            EXPECT_FALSE(queue->Flush());
        }
        EXPECT_FALSE(h->Flush());
    }

    Rsyslog rs;
    std::shared_ptr<Syslog> h;
    std::shared_ptr<Async> queue;
    logger l;
};

/// 8 threads log while rsyslog is stopped and started again twice, each
/// time as a collector stops gracefully: the threads hold back while rsyslog
/// takes in all it was sent and ends (rsyslog itself reads nothing more once
/// told to stop), then log on while it is down and as it comes back. Once they
/// are done and the handler is flushed, every record is in the file once.
TEST(SyslogRsyslog, EveryRecordOnceThroughRestartsUnderEightThreads) {
    for (const auto [n, async] : restartCases) {
        SCOPED_TRACE(std::string(inputName(n)) + (async ? " async" : ""));
        restartCase c(n, async);
        Rsyslog& rs = c.rs;
        const std::shared_ptr<Syslog>& h = c.h;
        const logger& l = c.l;
        constexpr int threads = 8, perThread = 2000;
        std::atomic<int> logged{0};
        std::shared_mutex hold;  // taken whole while rsyslog stops
        testing::withinOrAbort(120s, "logging through rsyslog restarts", [&] {
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; ++t) {
                ts.emplace_back([&, t] {
                    for (int i = 0; i < perThread; ++i) {
                        {
                            const std::shared_lock going(hold);
                            logOne(l, t, i);
                            logged.fetch_add(1, std::memory_order_relaxed);
                        }
                        if (i % 2 == 0) std::this_thread::sleep_for(1ms);  // about 7,000 a second
                    }
                });
            }
            for (int k = 1; k <= 2; ++k) {
                while (logged.load() < k * threads * perThread / 3)
                    std::this_thread::sleep_for(1ms);
                {
                    const std::unique_lock stopping(hold);
                    c.flush();
                    EXPECT_TRUE(rs.drained(static_cast<std::size_t>(logged.load())));
                    rs.stop();
                }
                std::this_thread::sleep_for(50ms);  // records wait in the backlog meanwhile
                rs.start();
            }
            for (auto& t : ts) t.join();
            c.flush();
        });
        EXPECT_EQ(h->Dropped(), 0u);
        expectEachOnce(rs.lines(threads * perThread), n, threads, perThread);
    }
}

/// The same with rsyslog told to stop while the threads log. Plain TCP syslog
/// has no acknowledgement from the collector itself: what rsyslog's kernel had
/// acknowledged and rsyslog had not read when it closed the connection is
/// discarded (the kernel resets the connection), and no sender can know it.
/// So what holds: no record twice, no torn or stray line, nothing dropped by
/// the handler, and what is missing is what went on a connection just before
/// rsyslog closed it: for each thread at most one run of consecutive records
/// per restart, all logged before the last stop ended. The local socket, which
/// acknowledges nothing, loses at most its kernel queue and what rsyslog had
/// read and not yet queued.
TEST(SyslogRsyslog, HardRestartsLoseOnlyWhatTheCollectorHadNotRead) {
    for (const auto [n, async] : restartCases) {
        SCOPED_TRACE(std::string(inputName(n)) + (async ? " async" : ""));
        restartCase c(n, async);
        Rsyslog& rs = c.rs;
        const std::shared_ptr<Syslog>& h = c.h;
        const logger& l = c.l;
        constexpr int threads = 8, perThread = 2000, restarts = 2;
        std::atomic<int> logged{0};
        std::atomic<int> progress[threads] = {};
        int stopped[threads] = {};  // each thread's count when the last stop ended
        testing::withinOrAbort(120s, "logging through rsyslog restarts", [&] {
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; ++t) {
                ts.emplace_back([&, t] {
                    for (int i = 0; i < perThread; ++i) {
                        logOne(l, t, i);
                        progress[t].store(i + 1);
                        logged.fetch_add(1, std::memory_order_relaxed);
                        if (i % 2 == 0) std::this_thread::sleep_for(1ms);
                    }
                });
            }
            for (int k = 1; k <= restarts; ++k) {
                while (logged.load() < k * threads * perThread / 3)
                    std::this_thread::sleep_for(1ms);
                rs.stop();
                for (int t = 0; t < threads; ++t) stopped[t] = progress[t].load();
                std::this_thread::sleep_for(50ms);
                rs.start();
            }
            for (auto& t : ts) t.join();
            c.flush();
        });
        EXPECT_EQ(h->Dropped(), 0u);
        // Everything is acknowledged: rsyslog writes on until it is done.
        const tally r = countLines(rs.lines(threads * perThread, 30s, 3s), n, threads, perThread);
        EXPECT_EQ(r.doubled, 0);
        for (int t = 0; t < threads; ++t) {
            const std::vector<int>& m = r.missed[static_cast<std::size_t>(t)];
            int runs = 0;
            for (std::size_t i = 0; i < m.size(); ++i) runs += i == 0 || m[i] != m[i - 1] + 1;
            EXPECT_LE(runs, restarts) << "thread " << t;
            if (!m.empty()) {
                EXPECT_LT(m.back(), stopped[t]) << "thread " << t;
            }
        }
        if (n == SyslogNetwork::Local) {
            int qlen = 0;
            std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> qlen;
            EXPECT_LE(r.missing, restarts * 2 * (qlen + 1));
        }
        std::fprintf(stderr, "%s%s: %d of %d records lost in %d hard restarts\n", inputName(n),
                     async ? " async" : "", r.missing, threads * perThread, restarts);
    }
}

/// While rsyslog is down the backlog keeps the newest lines; once it is back
/// they go in order, followed by the count of those dropped.
TEST(SyslogRsyslog, BacklogKeepsTheNewestAndReportsTheDropped) {
    Rsyslog rs;
    rs.stop();
    SyslogOptions o = optionsFor(rs, SyslogNetwork::TCP);
    o.backlog = 100;
    const auto h = handlerOr(o);
    const logger l(h);
    for (int i = 0; i < 250; ++i) logOne(l, 0, i);
    EXPECT_EQ(h->Dropped(), 150u);
    EXPECT_EQ(h->Flush(), ErrSyslogPending);
    rs.start();
    EXPECT_FALSE(h->Flush());
    const std::vector<std::string> got = rs.lines(101);
    ASSERT_EQ(got.size(), 101u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(got[i], expectedLine(SyslogNetwork::TCP, 134, 0, 150 + i));
    EXPECT_EQ(got[100], "imtcp 132 ckit " + std::to_string(::getpid()) +
                            " test [ctx@32473 dropped=\"150\"] Dropped log records");
}

/// g++ 12's AddressSanitizer does not hold its allocator's locks across
/// fork, so a child may find one held by a parent thread that was allocating:
/// under it the logging threads pause for each fork.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool quiesceForFork = true;
#else
constexpr bool quiesceForFork = false;
#endif

/// Children forked while the parent's threads log use connections of their
/// own: they never hang, and every record of parent and children arrives once.
TEST(SyslogRsyslog, ForkedChildrenLogThroughTheSameHandler) {
    Rsyslog rs;
    std::shared_mutex forking;
    const auto h = handlerOr(optionsFor(rs, SyslogNetwork::TCP));
    const logger l(h);
    constexpr int threads = 4, perThread = 500, children = 4, perChild = 100;
    std::vector<pid_t> pids;
    testing::withinOrAbort(60s, "forking while logging to syslog", [&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    {
                        const std::shared_lock quiet(forking);
                        logOne(l, t, i);
                    }
                    if (i % 8 == 0) std::this_thread::sleep_for(1ms);
                }
            });
        }
        for (int c = 0; c < children; ++c) {
            std::this_thread::sleep_for(20ms);
            std::unique_lock quiet(forking, std::defer_lock);
            if (quiesceForFork) quiet.lock();
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (int i = 0; i < perChild; ++i) logOne(l, 100 + c, i);
                l.Crit("child done");
                ::_exit(h->Flush() ? 1 : 0);
            }
            pids.push_back(pid);
        }
        for (auto& t : ts) t.join();
        for (const pid_t pid : pids) {
            // Bounded: a child still running after 30 s is killed and fails.
            int status = -1;
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    ADD_FAILURE() << "child " << pid << " hung";
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    });
    EXPECT_FALSE(h->Flush());
    std::vector<std::string> got = rs.lines(threads * perThread + children * (perChild + 1));
    // The children's lines, by their process ids, then the parent's.
    for (int c = 0; c < children; ++c) {
        const std::string pid = std::to_string(pids[c]);
        std::map<std::string, int> mine;
        std::erase_if(got, [&](const std::string& line) {
            if (line.find(" ckit " + pid + " ") == std::string::npos) return false;
            ++mine[line];
            return true;
        });
        EXPECT_EQ(mine.size(), perChild + 1u) << "child " << c;
        for (const auto& [line, n] : mine) EXPECT_EQ(n, 1) << line;
        EXPECT_EQ(mine.count("imtcp 130 ckit " + pid + " test - child done"), 1u);
    }
    expectEachOnce(got, SyslogNetwork::TCP, threads, perThread);
}

/// A Crit record reaches a collector that has come back at once, with what
/// waited before it, without waiting for the next retry.
TEST(SyslogRsyslog, CritIsSentBeforeItReturns) {
    Rsyslog rs;
    rs.stop();
    SyslogOptions o = optionsFor(rs, SyslogNetwork::TCP);
    o.retry = std::chrono::hours(1);
    const auto h = handlerOr(o);
    const logger l(h);
    logOne(l, 0, 0);
    // Nobody listens: the Crit says it waits, and goes with the rest later.
    Record unheard = recordAt(LvlCrit, "unheard", {});
    EXPECT_EQ(h->Log(unheard), ErrSyslogPending);
    rs.start();
    logOne(l, 0, 1);  // no attempt yet: the retry is an hour away
    EXPECT_EQ(rs.lines(1, 1s).size(), 0u);
    l.Crit("going down");
    const std::vector<std::string> got = rs.lines(4);
    ASSERT_EQ(got.size(), 4u);
    const std::string head = "imtcp 130 ckit " + std::to_string(::getpid()) + " test - ";
    EXPECT_EQ(got[0], expectedLine(SyslogNetwork::TCP, 134, 0, 0));
    EXPECT_EQ(got[1], head + "unheard");
    EXPECT_EQ(got[2], expectedLine(SyslogNetwork::TCP, 134, 0, 1));
    EXPECT_EQ(got[3], head + "going down");
}

}  // namespace
}  // namespace chainkit::log
