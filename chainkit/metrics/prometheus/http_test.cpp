#include "chainkit/metrics/prometheus/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chainkit/metrics/prometheus/testing/tools.hpp"

namespace chainkit::prometheus {
namespace {

using testing::Get;

/// A body that tells scrapes apart and is long enough to take several writes.
Server::Render numbered(std::atomic<int>& scrapes) {
    return [&scrapes](std::string& body) {
        // fetch_add returns the value before the addition, so the first scrape is number 1. It is
        // atomic because scrapes may overlap on the server's threads.
        const int n = scrapes.fetch_add(1) + 1;
        body = "# TYPE scrapes counter\nscrapes " + std::to_string(n) + "\n";
        // The first body has 100034 bytes: 33 of text, the filler and the line feed. A body that
        // is shorter than the filler or lacks the last line feed was cut off.
        body.append(100000, '#');
        body += '\n';
    };
}

Server::Options options(std::string address, int threads) {
    Server::Options o;
    o.address = std::move(address);
    o.threads = threads;
    return o;
}

std::unique_ptr<Server> start(Server::Render render, Server::Options options = {}) {
    auto [server, err] = Server::Start(std::move(render), std::move(options));
    // A failure here is recorded but does not end the test, and the pointer returned is null, so
    // callers assert on it before use.
    EXPECT_FALSE(err) << err.message();
    // The move is needed: `server` names a structured binding, which a return does not move from
    // by itself, and a unique_ptr cannot be copied.
    return std::move(server);
}

/// A raw client connection to 127.0.0.1:`port`.
class Socket {
public:
    /// `receiveBuffer` > 0 makes the kernel's buffer for it that small, for a
    /// client that reads slowly.
    explicit Socket(int port, int receiveBuffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connected() const { return connected_; }
    /// What the server sent until it closed, if it closed within `wait`.
    std::optional<std::string> read(std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        std::string got;
        char buf[65536];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }
    std::string answer(std::chrono::milliseconds wait) { return read(wait).value_or(""); }
    bool closedWithin(std::chrono::milliseconds wait) { return read(wait).has_value(); }
    bool send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) > 0; }
    /// Whether the server's first bytes arrive within `wait`, left unread.
    bool answeredWithin(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST(Server, AnswersMetricsOnly) {
    std::atomic<int> scrapes{0};
    const std::unique_ptr<Server> server = start(numbered(scrapes));
    ASSERT_TRUE(server);
    ASSERT_NE(server->Port(), 0);
    const struct {
        const char *method, *path;
        int status;
        bool body;
    } cases[] = {
        {"GET", "/metrics", 200, true},     {"HEAD", "/metrics", 200, false},
        {"POST", "/metrics", 405, false},   {"DELETE", "/metrics", 405, false},
        {"GET", "/", 404, false},           {"GET", "/metrics/", 404, false},
        {"GET", "/metrics/x", 404, false},  {"GET", "/metricsx", 404, false},
        {"GET", "/etc/passwd", 404, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // The cases share one server and one counter, so each looks at the difference it makes and
        // not at the total.
        const int before = scrapes.load();
        const testing::Response r = Get(server->Port(), c.path, c.method);
        EXPECT_EQ(r.status, c.status) << r.error;
        if (c.body) {
            EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8");
            EXPECT_TRUE(r.body.starts_with("# TYPE scrapes counter\nscrapes "))
                << r.body.substr(0, 40);
            // Renders a second body to compare sizes with, then takes its count back so that the
            // difference below holds only the server's renders. The sizes agree because both
            // numbers have one digit: the GET was scrape 1, this one is 2.
            std::string want;
            numbered(scrapes)(want);
            scrapes.fetch_sub(1);
            EXPECT_EQ(r.body.size(), want.size());
        } else {
            EXPECT_EQ(r.body.find("scrapes"), std::string::npos);
        }
        // Only GET and HEAD of /metrics render.
        EXPECT_EQ(scrapes.load() - before, c.status == 200 ? 1 : 0);
    }
}

TEST(Server, ConcurrentScrapes) {
    std::atomic<int> scrapes{0};
    const std::unique_ptr<Server> server = start(numbered(scrapes), options("127.0.0.1:0", 4));
    ASSERT_TRUE(server);
    constexpr int clients = 8, each = 15;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < each; ++j) {
                const testing::Response r = Get(server->Port(), "/metrics");
                if (r.status == 200 && r.body.size() > 100000 && r.body.back() == '\n') ++ok;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), clients * each);
    EXPECT_EQ(scrapes.load(), clients * each);
}

/// The process's open descriptors.
int openDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        n += !e.is_directory();
    return n;
}

TEST(Server, StopsCleanly) {
    // Many short-lived servers; some stopped while scrapes are under way.
    // Each leaves no descriptor behind, its listening socket included.
    const int before = openDescriptors();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> scrapes{0};
        std::unique_ptr<Server> server = start(numbered(scrapes));
        ASSERT_TRUE(server);
        const int port = server->Port();
        std::atomic<bool> stopped{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < (round % 2) * 3; ++i) {
            clients.emplace_back([&] {
                for (int j = 0; j < 20 && !stopped.load(); ++j) {
                    const testing::Response r = Get(port, "/metrics");
                    // A scrape that was answered was answered whole.
                    if (r.status == 200) {
                        EXPECT_GT(r.body.size(), 100000u);
                    }
                }
            });
        }
        if (round % 2) {
            for (int spins = 0; spins < 2000 && scrapes.load() == 0; ++spins)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server->Stop();
        stopped = true;
        server->Stop();  // a second time does nothing
        for (std::thread& t : clients) t.join();
        EXPECT_EQ(Get(port, "/metrics").status, 0);  // nobody listens any more
        server.reset();
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(Server, ScrapesWhileMetricsChange) {
    // Scrapes of a registry whose metrics are updated, registered and
    // unregistered meanwhile: each answer is whole and keeps the stable one.
    const metrics::Registry r = metrics::NewRegistry();
    const metrics::Counter kept = r.GetOrRegisterCounter("kept", metrics::Gate::Always).first;
    auto [server, err] = Server::Start(r, options("127.0.0.1:0", 2));
    ASSERT_FALSE(err) << err.message();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            const std::string own{'m', static_cast<char>('0' + i)};
            for (int k = 0; k < 100000 && !stop.load(); ++k) {
                kept.Inc();
                EXPECT_FALSE(r.GetOrRegisterMeter(own, metrics::Gate::Always).second);
                r.GetOrRegisterTimer(own + "/t", metrics::Gate::Always)
                    .first.Update(std::chrono::microseconds(k));
                EXPECT_TRUE(r.Unregister(own));
                EXPECT_TRUE(r.Unregister(own + "/t"));
            }
        });
    }
    for (int j = 0; j < 30; ++j) {
        // Four writers on a loaded two-core machine under TSan can hold a
        // scrape for seconds: the wait is long, and a failure still stops them.
        const testing::Response got =
            Get(server->Port(), "/metrics", "GET", std::chrono::seconds(60));
        EXPECT_EQ(got.status, 200) << got.error;
        if (got.status != 200) break;
        EXPECT_NE(got.body.find("\nkept_total "), std::string::npos);
        EXPECT_EQ(got.body.back(), '\n');
    }
    stop = true;
    for (std::thread& t : writers) t.join();
}

TEST(Server, IdleAndTricklingClientsHoldNoScrape) {
    // With one loop, clients that connect and send nothing, or a header line
    // now and then, are served beside normal scrapes.
    std::atomic<int> scrapes{0};
    const std::unique_ptr<Server> server = start(numbered(scrapes), options("127.0.0.1:0", 1));
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Socket>> idle, trickling;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Socket>(server->Port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    for (int i = 0; i < 20; ++i) {
        trickling.push_back(std::make_unique<Socket>(server->Port()));
        ASSERT_TRUE(trickling.back()->send("GET /metrics HTTP/1.1\r\n"));
    }
    for (int round = 0; round < 10; ++round) {
        for (auto& t : trickling) t->send("X-Slow: 1\r\n");
        // Within Prometheus' default scrape timeout, which a stalled server misses.
        const testing::Response r =
            Get(server->Port(), "/metrics", "GET", std::chrono::seconds(10));
        ASSERT_EQ(r.status, 200) << round << " " << r.error;
        EXPECT_GT(r.body.size(), 100000u);
    }
}

TEST(Server, GarbageSendingClientsAreTurnedAwayAndHoldNoScrape) {
    std::atomic<int> scrapes{0};
    const std::unique_ptr<Server> server = start(numbered(scrapes), options("127.0.0.1:0", 1));
    ASSERT_TRUE(server);
    std::string binary;
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 151 + 7) & 0xff);
    const struct {
        const char* what;
        std::string bytes;
        const char* status;  // the answer's status line start; empty: any answer, or none
    } cases[] = {
        {"binary bytes", binary, ""},
        {"no request line", "\r\n\r\n\r\n", ""},
        {"a bad request line", "GET\r\n\r\n", ""},
        {"an unknown version", "GET /metrics HTTP/9.9\r\nHost: x\r\n\r\n", ""},
        {"a head too large",
         "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"a header without a colon", "GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Socket s(server->Port());
        ASSERT_TRUE(s.connected());
        s.send(c.bytes);
        // Answered with an error or closed, within the deadline (10 s) at most.
        const std::optional<std::string> got = s.read(std::chrono::seconds(15));
        ASSERT_TRUE(got.has_value());
        if (*c.status != '\0') {
            EXPECT_TRUE(got->starts_with(c.status)) << got->substr(0, 80);
        }
        EXPECT_EQ(got->find("scrapes "), std::string::npos) << "a body for garbage";
        // Whatever it sent, the next scrape is served.
        EXPECT_EQ(Get(server->Port(), "/metrics").status, 200);
    }
}

TEST(Server, DeadlineClosesEveryKindOfSlowClient) {
    std::atomic<int> scrapes{0};
    Server::Options o = options("127.0.0.1:0", 2);
    o.deadline = std::chrono::milliseconds(300);
    const std::unique_ptr<Server> server = start(numbered(scrapes), o);
    ASSERT_TRUE(server);
    Socket silent(server->Port()), trickling(server->Port()), reader(server->Port());
    ASSERT_TRUE(trickling.send("GET /metrics HTTP/1.1\r\n"));
    // A client that asks and does not read; the body is too large to go at once.
    ASSERT_TRUE(reader.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::thread keepSending([&] {
        for (int i = 0; i < 30; ++i) {
            if (!trickling.send("X-Slow: 1\r\n")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Each is cut at the deadline however it spends it, not when its reads
    // pause; 300 ms and scheduling, well before the trickle ends at 1.5 s.
    EXPECT_TRUE(silent.closedWithin(std::chrono::milliseconds(1200)));
    EXPECT_TRUE(trickling.closedWithin(std::chrono::milliseconds(1200)));
    keepSending.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(reader.closedWithin(std::chrono::milliseconds(100)));
    EXPECT_EQ(Get(server->Port(), "/metrics").status, 200);
}

TEST(Server, CapClosesTheOldestIdleConnection) {
    Server::Options o = options("127.0.0.1:0", 1);
    o.maxConnections = 4;
    o.deadline = std::chrono::seconds(120);  // only the cap closes, however slow the machine
    // Far more than the kernel's buffers take.
    const std::unique_ptr<Server> server =
        start([](std::string& body) { body.assign(64 << 20, '#'); }, o);
    ASSERT_TRUE(server);
    // One that has asked and does not read its answer: busy, not idle.
    Socket busy(server->Port(), 4096);
    ASSERT_TRUE(busy.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(busy.answeredWithin(std::chrono::seconds(20)));
    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Socket>(server->Port()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The fifth: the oldest idle one goes, then the next for the scrape (the
    // waits are long for a loaded machine's sake; they end at the close).
    Socket fifth(server->Port());
    EXPECT_TRUE(idle[0]->closedWithin(std::chrono::seconds(20)));
    EXPECT_EQ(Get(server->Port(), "/metrics", "GET", std::chrono::seconds(60)).status, 200);
    EXPECT_TRUE(idle[1]->closedWithin(std::chrono::seconds(20)));
    EXPECT_FALSE(idle[2]->closedWithin(std::chrono::milliseconds(50)));
    EXPECT_FALSE(fifth.closedWithin(std::chrono::milliseconds(50)));
}

/// `threads` loops and basic auth of user "prom" with password "right", by
/// bcrypt of cost 12 (a quarter second a check); the file in `dir`.
Server::Options slowPasswords(const testing::TempDir& dir, int threads) {
    std::ofstream(dir.path() + "/web.yml")
        << "basic_auth_users:\n  prom: " << testing::BcryptOf("right", 12) << "\n";
    Server::Options o = options("127.0.0.1:0", threads);
    o.webConfigFile = dir.path() + "/web.yml";
    return o;
}

TEST(Server, PasswordGuessersHoldNoScrape) {
    // bcrypt of cost 12: a quarter second a check, on the auth thread, not
    // on the one loop, and a scraper that passed once is not checked again.
    // The checks queue one after another: on a slow, loaded machine the
    // last guesser waits many seconds, which the usual deadline would cut.
    const testing::TempDir dir;
    std::atomic<int> scrapes{0};
    Server::Options o = slowPasswords(dir, 1);
    o.deadline = std::chrono::seconds(120);
    const std::unique_ptr<Server> server = start(numbered(scrapes), std::move(o));
    ASSERT_TRUE(server);
    const auto request = [&](const char* credentials) {
        std::string r = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        if (credentials) r = r + "Authorization: Basic " + credentials + "\r\n";
        return r + "\r\n";
    };
    const char* right = "cHJvbTpyaWdodA==";     // prom:right
    const char* wrong = "cHJvbTp3cm9uZw==";     // prom:wrong
    const char* stranger = "Y2Fyb2w6cmlnaHQ=";  // carol:right
    const auto status = [](const std::string& answer) { return answer.substr(0, 12); };
    {
        Socket first(server->Port());
        ASSERT_TRUE(first.send(request(right)));
        EXPECT_EQ(status(first.answer(std::chrono::seconds(30))), "HTTP/1.1 200");
    }
    std::vector<std::unique_ptr<Socket>> guessers;
    for (int i = 0; i < 8; ++i) {
        guessers.push_back(std::make_unique<Socket>(server->Port()));
        ASSERT_TRUE(guessers.back()->send(request(i % 2 ? wrong : stranger)));
    }
    Socket again(server->Port());
    ASSERT_TRUE(again.send(request(right)));
    const std::string answer = again.answer(std::chrono::seconds(30));
    EXPECT_EQ(status(answer), "HTTP/1.1 200");
    EXPECT_NE(answer.find("scrapes 2\n"), std::string::npos);
    // Answered before the guessers' checks are through, however slow they
    // run here: the last of eight is still waiting.
    EXPECT_FALSE(guessers.back()->closedWithin(std::chrono::milliseconds(1)))
        << "the scrape waited for the guessers' checks";
    for (auto& g : guessers) {
        const std::string refused = g->answer(std::chrono::seconds(100));
        EXPECT_EQ(status(refused), "HTTP/1.1 401");
        EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"metrics\""), std::string::npos);
    }
    Socket none(server->Port());
    ASSERT_TRUE(none.send(request(nullptr)));
    EXPECT_EQ(status(none.answer(std::chrono::seconds(10))), "HTTP/1.1 401");
    EXPECT_EQ(scrapes.load(), 2);
}

TEST(Server, StopsWithPasswordsWaiting) {
    const testing::TempDir dir;
    std::atomic<int> scrapes{0};
    std::unique_ptr<Server> server = start(numbered(scrapes), slowPasswords(dir, 2));
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Socket>> waiting;
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(std::make_unique<Socket>(server->Port()));
        ASSERT_TRUE(waiting.back()->send(
            "GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic cHJvbTp3cm9uZw==\r\n\r\n"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server->Stop();  // the queued checks are refused, their connections closed
    for (auto& w : waiting) EXPECT_TRUE(w->closedWithin(std::chrono::seconds(5)));
    EXPECT_EQ(scrapes.load(), 0);
}

TEST(Server, AddressErrors) {
    std::atomic<int> scrapes{0};
    const std::unique_ptr<Server> first = start(numbered(scrapes));
    ASSERT_TRUE(first);
    const std::string taken = "127.0.0.1:" + std::to_string(first->Port());
    const struct {
        std::string address, message;
    } cases[] = {
        {taken, "metrics endpoint " + taken + ": "},
        {"not an address", "metrics endpoint not an address: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto [server, err] = Server::Start(numbered(scrapes), options(c.address, 1));
        EXPECT_FALSE(server);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.message().starts_with(c.message)) << err.message();
        EXPECT_GT(err.message().size(), c.message.size());
    }
    // A bare port is a port on 127.0.0.1.
    auto [server, err] = Server::Start(numbered(scrapes), options("0", 1));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Get(server->Port(), "/metrics").status, 200);
}

}  // namespace
}  // namespace chainkit::prometheus
