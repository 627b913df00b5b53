/*
 * Starts real servers on loopback ports and scrapes them through `Get`, whose status 0 stands for
 * no answer at all. Several tests serve `numbered`, whose shared counter tells how often the
 * callback ran, so responses can be compared with the work done for them. The callback keeps only
 * a reference to that counter, which is why the tests declare it before the server: it is then
 * destroyed after the server's threads have been joined. Between them the tests cover routing,
 * overlapping scrapes, stopping under load, a registry that changes meanwhile, and addresses that
 * cannot be used.
 */
#include "chainkit/metrics/prometheus/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

std::unique_ptr<Server> start(Server::Render render, Server::Options options = {}) {
    auto [server, err] = Server::Start(std::move(render), std::move(options));
    // A failure here is recorded but does not end the test, and the pointer returned is null, so
    // callers assert on it before use.
    EXPECT_FALSE(err) << err.message();
    // The move is needed: `server` names a structured binding, which a return does not move from
    // by itself, and a unique_ptr cannot be copied.
    return std::move(server);
}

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
    // Eight clients on four server threads, so some connections have to wait for a free thread.
    const std::unique_ptr<Server> server = start(numbered(scrapes), {"127.0.0.1:0", 4});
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
    // Both totals must be 120, 8 clients times 15: no answer was lost, and none was rendered
    // twice.
    EXPECT_EQ(scrapes.load(), clients * each);
}

TEST(Server, StopsCleanly) {
    // Many short-lived servers; some stopped while scrapes are under way.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> scrapes{0};
        std::unique_ptr<Server> server = start(numbered(scrapes));
        ASSERT_TRUE(server);
        // Copied so that the clients and the check after the stop need only the number and not the
        // server object.
        const int port = server->Port();
        std::atomic<bool> stopped{false};
        std::vector<std::thread> clients;
        // Even rounds have no clients and stop an idle server; odd rounds have three.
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
        // Waits up to about two seconds for the first render to begin, so that the stop below
        // falls among scrapes. The counter rises at the start of a render, before the body is
        // built.
        if (round % 2) {
            for (int spins = 0; spins < 2000 && scrapes.load() == 0; ++spins)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server->Stop();
        // Set only after the stop has returned, so the clients keep asking while it goes on.
        // Requests refused by then have status 0, which they pass over.
        stopped = true;
        server->Stop();  // a second time does nothing
        for (std::thread& t : clients) t.join();
        EXPECT_EQ(Get(port, "/metrics").status, 0);  // nobody listens any more
        server.reset();
    }
}

TEST(Server, ScrapesWhileMetricsChange) {
    // Scrapes of a registry whose metrics are updated, registered and
    // unregistered meanwhile: each answer is whole and keeps the stable one.
    const metrics::Registry r = metrics::NewRegistry();
    // Registered before the server starts and never unregistered, so even the first scrape has to
    // show it.
    const metrics::Counter kept = r.GetOrRegisterCounter("kept", metrics::Gate::Always).first;
    auto [server, err] = Server::Start(r, {"127.0.0.1:0", 2});
    ASSERT_FALSE(err) << err.message();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            // The writers use "m0" to "m3", each its own name. No other thread can then remove or
            // claim it, which is what lets both calls to Unregister be expected to succeed.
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
        const testing::Response got = Get(server->Port(), "/metrics");
        ASSERT_EQ(got.status, 200);
        // The leading line feed ties the match to the start of a line, so a "# TYPE kept_total"
        // line alone would not satisfy it.
        EXPECT_NE(got.body.find("\nkept_total "), std::string::npos);
        EXPECT_EQ(got.body.back(), '\n');
    }
    stop = true;
    for (std::thread& t : writers) t.join();
}

TEST(Server, AddressErrors) {
    std::atomic<int> scrapes{0};
    // Stays alive for the whole test, which keeps its port occupied for the `taken` case.
    const std::unique_ptr<Server> first = start(numbered(scrapes));
    ASSERT_TRUE(first);
    const std::string taken = "127.0.0.1:" + std::to_string(first->Port());
    // The two cases fail at different steps: the first address parses but cannot be bound, while
    // the second has no colon, is read as a bare port and is refused before a socket is opened.
    const struct {
        std::string address, message;
    } cases[] = {
        {taken, "metrics endpoint " + taken + ": "},
        {"not an address", "metrics endpoint not an address: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto [server, err] = Server::Start(numbered(scrapes), {c.address, 1});
        EXPECT_FALSE(server);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.message().starts_with(c.message)) << err.message();
        // Something must follow the prefix, namely the reason.
        EXPECT_GT(err.message().size(), c.message.size());
    }
    // A bare port is a port on 127.0.0.1.
    auto [server, err] = Server::Start(numbered(scrapes), {"0", 1});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Get(server->Port(), "/metrics").status, 200);
}

}  // namespace
}  // namespace chainkit::prometheus
