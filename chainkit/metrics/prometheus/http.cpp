#include "chainkit/metrics/prometheus/http.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "chainkit/metrics/prometheus/exposition.hpp"
#include "chainkit/metrics/prometheus/webconfig.hpp"

namespace chainkit::prometheus {

namespace {

using Clock = std::chrono::steady_clock;
using Negotiated = std::function<std::string_view(std::string_view accept, std::string& body)>;

/// One open connection, from accept to close, in accept order (which is
/// also deadline order).
struct Conn {
    MHD_socket fd;
    Clock::time_point deadline;
    bool requested = false;  // its request head is in: it is being answered
    bool cut = false;        // shut down by us; MHD closes it next
    std::list<Conn>::iterator self;
};

/// One request's progress through basic auth.
struct Request {
    enum Auth : unsigned char { Fresh, Checking, Passed, Refused };
    std::atomic<Auth> auth{Fresh};  // set by the auth thread, read after the resume
};

/// A password to check off the loops, for a suspended connection.
struct AuthJob {
    MHD_Connection* connection;
    Request* request;
    std::string user, password;
};

using Digest = std::array<unsigned char, 32>;

/// The running server's state, which MHD's callbacks are given.
struct State {
    Negotiated render;
    Server::Options options;
    WebConfig web;
    std::unique_ptr<PasswordCheck> passwords;
    std::string cert, key, trust, priorities;  // what MHD is given for TLS
    MHD_Daemon* daemon = nullptr;
    int listenFd = -1;

    // The connections, their deadlines and the cap. MHD closes a connection
    // on its own loop; we only shut its socket down (under `mu`, and a socket
    // leaves the list before MHD closes it), which that loop then sees.
    std::mutex mu;
    std::condition_variable wake;
    std::list<Conn> conns;
    std::size_t live = 0;  // in `conns` and not cut
    bool stopping = false;
    std::thread reaper;

    std::mutex stopMu;
    bool stopped = false;

    // Basic auth: bcrypt is slow by design, so it runs on a thread of its
    // own, never on a loop, for suspended connections, a bounded queue of
    // them; credentials that passed are remembered (as an HMAC under a key
    // of this run), so a scraper's next requests skip the queue.
    std::mutex authMu;
    std::condition_variable authWake;
    std::deque<AuthJob> authQueue;
    bool authStopping = false;
    std::thread authThread;
    Digest hmacKey{};
    std::map<std::string, Digest, std::less<>> verified;  // under authMu

    // MHD's messages while it starts, for the error of a failed start.
    std::mutex logMu;
    bool starting = true;
    std::string startLog;

    /// Shuts `c` down; under `mu`.
    void cut(Conn& c) {
        if (c.cut) return;
        c.cut = true;
        --live;
        ::shutdown(c.fd, SHUT_RDWR);
    }
};

struct HostPort {
    std::string host;
    int port = -1;
};

/// "host:port", "[v6]:port" or a bare port; port -1 when it is not one.
HostPort split(std::string_view address) {
    HostPort hp;
    const std::size_t colon = address.rfind(':');
    std::string_view port = address;
    if (colon != std::string_view::npos) {
        std::string_view host = address.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        hp.host = host;
        port = address.substr(colon + 1);
    } else {
        hp.host = "127.0.0.1";
    }
    int n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec == std::errc() && end == port.data() + port.size() && !port.empty() && n >= 0 &&
        n <= 65535 && !hp.host.empty()) {
        hp.port = n;
    }
    return hp;
}

/// A listening socket on `hp`, or -1 with the reason in `why`.
int listenOn(const HostPort& hp, bool& v6, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(hp.port);
    if (const int rc = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        why = std::string("cannot listen: ") + ::gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    int err = 0;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // SO_REUSEADDR alone: SO_REUSEPORT would let a second server share the
        // port and its scrapes.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            err = errno;
            ::close(fd);
            fd = -1;
            continue;
        }
        v6 = a->ai_family == AF_INET6;
    }
    ::freeaddrinfo(res);
    if (fd < 0) why = std::string("cannot listen: ") + std::strerror(err);
    return fd;
}

/// GnuTLS priorities for the versions `t` allows.
std::string priorities(const WebConfig::Tls& t) {
    std::string p = "NORMAL:-VERS-ALL";
    for (int v = t.maxVersion; v >= t.minVersion; --v) p += ":+VERS-TLS1." + std::to_string(v - 10);
    return p;
}

void onLog(void* cls, const char* fmt, va_list ap) {
    auto& ctx = *static_cast<State*>(cls);
    const std::lock_guard lk(ctx.logMu);
    if (!ctx.starting) return;  // a client's fault at run time is nobody's concern
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string_view line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '.')) line.remove_suffix(1);
    if (!ctx.startLog.empty()) ctx.startLog += "; ";
    ctx.startLog += line;
}

void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
    auto& ctx = *static_cast<State*>(cls);
    const std::lock_guard lk(ctx.mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        ctx.conns.push_back(
            Conn{info->connect_fd, Clock::now() + ctx.options.deadline, false, false, {}});
        ctx.conns.back().self = std::prev(ctx.conns.end());
        *socketContext = &ctx.conns.back();
        // Alone, it has the next deadline; else the one before it has.
        if (++ctx.live == 1) ctx.wake.notify_one();
        // Over the cap: the oldest that has not sent its request goes (else
        // the oldest of all, the new one last).
        if (ctx.live > static_cast<std::size_t>(ctx.options.maxConnections)) {
            Conn* victim = nullptr;
            for (Conn& c : ctx.conns) {
                if (c.cut) continue;
                if (!victim) victim = &c;
                if (!c.requested) {
                    victim = &c;
                    break;
                }
            }
            if (victim) ctx.cut(*victim);
        }
        return;
    }
    auto* c = static_cast<Conn*>(*socketContext);
    if (!c) return;
    if (!c->cut) --ctx.live;
    ctx.conns.erase(c->self);
    *socketContext = nullptr;
}

/// Closes connections at their deadline, until the server stops.
void reap(State& ctx) {
    std::unique_lock lk(ctx.mu);
    while (!ctx.stopping) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::hours(1);
        for (Conn& c : ctx.conns) {
            if (c.cut) continue;
            if (c.deadline > now) {
                next = c.deadline;  // the list is in deadline order
                break;
            }
            ctx.cut(c);
        }
        ctx.wake.wait_until(lk, next);
    }
}

MHD_Result respond(MHD_Connection* connection, unsigned status, std::string* body,
                   std::string_view type, const State& ctx, bool basicAuthFail = false) {
    MHD_Response* res;
    if (body) {
        // The body is handed over, not copied: MHD frees it when it is sent.
        res = MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
        if (!res) delete body;
    } else {
        res = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    }
    if (!res) return MHD_NO;
    if (!type.empty()) MHD_add_response_header(res, "Content-Type", std::string(type).c_str());
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(res, "Allow", "GET, HEAD");
    // One request a connection: its deadline is the request's.
    MHD_add_response_header(res, "Connection", "close");
    for (const auto& [name, value] : ctx.web.headers)
        MHD_add_response_header(res, name.c_str(), value.c_str());
    const MHD_Result r = basicAuthFail
                             ? MHD_queue_basic_auth_fail_response(connection, "metrics", res)
                             : MHD_queue_response(connection, status, res);
    MHD_destroy_response(res);
    return r;
}

/// Whether the client's certificate satisfies the configured client auth.
bool clientCertOk(MHD_Connection* connection, ClientAuth auth) {
    if (auth == ClientAuth::NoClientCert || auth == ClientAuth::RequestClientCert) return true;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (!info || !info->tls_session) return false;
    auto session = static_cast<gnutls_session_t>(info->tls_session);
    unsigned count = 0;
    const bool given = gnutls_certificate_get_peers(session, &count) != nullptr && count > 0;
    if (!given) return auth == ClientAuth::VerifyClientCertIfGiven;
    if (auth == ClientAuth::RequireAnyClientCert) return true;
    unsigned status = 0;
    return gnutls_certificate_verify_peers2(session, &status) == GNUTLS_E_SUCCESS && status == 0;
}

/// At most this many passwords wait for their bcrypt; more get 503.
constexpr std::size_t authQueueMax = 64;

Digest hmacOf(const State& ctx, std::string_view user, std::string_view password) {
    std::string text(user);
    text += '\0';
    text += password;
    Digest d{};
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, ctx.hmacKey.data(), ctx.hmacKey.size(), text.data(),
                     text.size(), d.data());
    explicit_bzero(text.data(), text.size());
    return d;
}

bool sameDigest(const Digest& a, const Digest& b) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

/// Checks queued passwords until the server stops; then refuses the rest.
void checkPasswords(State& ctx) {
    std::unique_lock lk(ctx.authMu);
    for (;;) {
        ctx.authWake.wait(lk, [&] { return ctx.authStopping || !ctx.authQueue.empty(); });
        if (ctx.authQueue.empty()) return;
        AuthJob job = std::move(ctx.authQueue.front());
        ctx.authQueue.pop_front();
        bool ok = false;
        if (!ctx.authStopping) {
            lk.unlock();
            ok = (*ctx.passwords)(job.user, job.password);
            const Digest d = ok ? hmacOf(ctx, job.user, job.password) : Digest{};
            lk.lock();
            if (ok) ctx.verified.insert_or_assign(job.user, d);
        }
        explicit_bzero(job.password.data(), job.password.size());
        job.request->auth = ok ? Request::Passed : Request::Refused;
        MHD_resume_connection(job.connection);
    }
}

/// Basic auth of a request: Passed or Refused, or Checking while its
/// connection waits suspended (MHD calls the handler again on its resume),
/// or -1 when the queue is full or the server stops.
int authorize(State& ctx, MHD_Connection* connection, Request& req) {
    if (req.auth != Request::Fresh) return req.auth;
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(connection, &password);
    int result = Request::Refused;
    if (user && password) {
        const Digest d = hmacOf(ctx, user, password);
        const std::lock_guard lk(ctx.authMu);
        const auto it = ctx.verified.find(std::string_view(user));
        if (it != ctx.verified.end() && sameDigest(it->second, d)) {
            result = Request::Passed;
        } else if (ctx.authStopping || ctx.authQueue.size() >= authQueueMax) {
            result = -1;
        } else {
            // Suspended before it is queued, so that its resume comes after.
            MHD_suspend_connection(connection);
            ctx.authQueue.push_back(AuthJob{connection, &req, user, password});
            ctx.authWake.notify_one();
            result = Request::Checking;
        }
    }
    if (password) {
        explicit_bzero(password, std::strlen(password));
        MHD_free(password);
    }
    if (user) MHD_free(user);
    if (result != -1) req.auth = static_cast<Request::Auth>(result);
    return result;
}

void completed(void*, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*requestContext);
    *requestContext = nullptr;
}

MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, std::size_t* uploadSize, void** requestContext) {
    auto& ctx = *static_cast<State*>(cls);
    if (*requestContext == nullptr) {
        // The head is in: from now on the connection is being answered, not idle.
        *requestContext = new Request;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info && info->socket_context) {
            const std::lock_guard lk(ctx.mu);
            static_cast<Conn*>(info->socket_context)->requested = true;
        }
    }
    *uploadSize = 0;  // a body sent with a request is not read
    if (ctx.web.tls && !clientCertOk(connection, ctx.web.tls->clientAuth)) {
        return respond(connection, MHD_HTTP_FORBIDDEN, nullptr, {}, ctx);
    }
    if (ctx.passwords) {
        const int auth = authorize(ctx, connection, *static_cast<Request*>(*requestContext));
        if (auth == Request::Checking) return MHD_YES;
        if (auth < 0) return respond(connection, MHD_HTTP_SERVICE_UNAVAILABLE, nullptr, {}, ctx);
        if (auth == Request::Refused)
            return respond(connection, MHD_HTTP_UNAUTHORIZED, nullptr, {}, ctx, true);
    }
    if (std::string_view(url) != "/metrics") {
        return respond(connection, MHD_HTTP_NOT_FOUND, nullptr, {}, ctx);
    }
    const std::string_view m(method);
    if (m != "GET" && m != "HEAD") {
        return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, nullptr, {}, ctx);
    }
    const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept");
    auto body = std::make_unique<std::string>();
    const std::string_view type = ctx.render(accept ? accept : "", *body);
    return respond(connection, MHD_HTTP_OK, body.release(), type, ctx);
}

}  // namespace

struct Server::Context : State {};

std::pair<std::unique_ptr<Server>, Error> Server::Start(Render render, Options options) {
    return start(
        [render = std::move(render)](std::string_view, std::string& body) {
            render(body);
            return textContentType;
        },
        std::move(options));
}

std::pair<std::unique_ptr<Server>, Error> Server::start(Negotiated render, Options options) {
    const auto fail = [&](std::string_view why) {
        return Fail{NewError("metrics endpoint " + options.address + ": " + std::string(why))};
    };
    const HostPort hp = split(options.address);
    if (hp.port < 0) return fail("want host:port");
    if (options.deadline <= std::chrono::milliseconds(0)) return fail("deadline must be positive");

    std::unique_ptr<Server> server(new Server());
    server->ctx_ = std::make_unique<Context>();
    State& ctx = *server->ctx_;
    ctx.render = std::move(render);
    ctx.options = options;
    ctx.options.threads = std::max(1, options.threads);
    // Each connection is a descriptor: keep clear of the process's limit.
    rlimit files{};
    int cap = std::max(1, options.maxConnections);
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        cap = static_cast<int>(std::min<rlim_t>(cap, std::max<rlim_t>(files.rlim_cur / 2, 1)));
    ctx.options.maxConnections = cap;

    if (!options.webConfigFile.empty()) {
        auto [web, err] = ReadWebConfig(options.webConfigFile);
        if (err) return fail(err.message());
        ctx.web = std::move(web);
        if (!ctx.web.users.empty()) ctx.passwords = std::make_unique<PasswordCheck>(ctx.web.users);
        if (const auto& t = ctx.web.tls) {
            for (const auto& [path, into] :
                 {std::pair(&t->certFile, &ctx.cert), std::pair(&t->keyFile, &ctx.key),
                  std::pair(&t->clientCaFile, &ctx.trust)}) {
                if (path->empty()) continue;
                auto [text, rerr] = ReadConfigFile(*path);
                if (rerr)
                    return fail("web config " + options.webConfigFile + ": " + rerr.message());
                *into = std::move(text);
            }
            ctx.priorities = priorities(*t);
        }
    }

    bool v6 = false;
    std::string why;
    ctx.listenFd = listenOn(hp, v6, why);
    if (ctx.listenFd < 0) return fail(why);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(ctx.listenFd, reinterpret_cast<sockaddr*>(&bound), &len);
    server->port_ =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    if (ctx.passwords) flags |= MHD_ALLOW_SUSPEND_RESUME;
    if (v6) flags |= MHD_USE_IPv6;
    if (ctx.web.tls) flags |= MHD_USE_TLS;
    // Deadlines are ours; MHD's idle timeout, in whole seconds, only backs them up.
    const auto idle = static_cast<unsigned>(
        std::chrono::ceil<std::chrono::seconds>(ctx.options.deadline).count() + 1);
    std::vector<MHD_OptionItem> opts = {
        // First, so that it hears what the options after it say.
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&onLog), &ctx},
        {MHD_OPTION_LISTEN_SOCKET, ctx.listenFd, nullptr},
        // MHD refuses connections beyond this; ours close the oldest idle
        // first, a little below it.
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(cap + 16 * ctx.options.threads),
         nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options.connectionMemory),
         nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(idle), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), &ctx},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&completed), nullptr},
        // The one thread of a loop and a small stack each: rendering is heap work.
        {MHD_OPTION_THREAD_STACK_SIZE, static_cast<intptr_t>(256 * 1024), nullptr},
    };
    // One loop is MHD's own thread; a pool only for more.
    if (ctx.options.threads > 1)
        opts.push_back({MHD_OPTION_THREAD_POOL_SIZE, ctx.options.threads, nullptr});
    if (ctx.web.tls) {
        opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, ctx.cert.data()});
        opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, ctx.key.data()});
        opts.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, ctx.priorities.data()});
        if (!ctx.trust.empty()) opts.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, ctx.trust.data()});
    }
    opts.push_back({MHD_OPTION_END, 0, nullptr});

    ctx.reaper = std::thread([&ctx] { reap(ctx); });
    if (ctx.passwords) {
        gnutls_rnd(GNUTLS_RND_KEY, ctx.hmacKey.data(), ctx.hmacKey.size());
        ctx.authThread = std::thread([&ctx] { checkPasswords(ctx); });
    }
    ctx.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &handle, &ctx, MHD_OPTION_ARRAY,
                                  opts.data(), MHD_OPTION_END);
    {
        const std::lock_guard lk(ctx.logMu);
        ctx.starting = false;
    }
    if (!ctx.daemon) {
        ::close(ctx.listenFd);
        ctx.listenFd = -1;
        server->Stop();
        return fail(ctx.startLog.empty() ? "cannot start the server" : ctx.startLog);
    }
    return Ok(std::move(server));
}

std::pair<std::unique_ptr<Server>, Error> Server::Start(metrics::Registry r, Options options) {
    const ExpositionOptions o{options.processMetrics};
    return start(
        [r = std::move(r), o](std::string_view accept, std::string& body) {
            return RenderExposition(r, accept, body, o);
        },
        std::move(options));
}

void Server::Stop() {
    if (!ctx_) return;
    const std::lock_guard lock(ctx_->stopMu);
    if (ctx_->stopped) return;
    ctx_->stopped = true;
    // Suspended connections must be resumed before MHD stops: the auth
    // thread refuses what waits and ends.
    {
        const std::lock_guard lk(ctx_->authMu);
        ctx_->authStopping = true;
    }
    ctx_->authWake.notify_one();
    if (ctx_->authThread.joinable()) ctx_->authThread.join();
    if (ctx_->daemon) {
        // Closes every connection and the listening socket it was given,
        // and joins the loops. Not quiesced first: with a pool of epoll
        // loops, MHD_quiesce_daemon can race a loop over the listening
        // socket and abort the process.
        MHD_stop_daemon(ctx_->daemon);
        ctx_->daemon = nullptr;
    }
    {
        const std::lock_guard lk(ctx_->mu);
        ctx_->stopping = true;
    }
    ctx_->wake.notify_one();
    if (ctx_->reaper.joinable()) ctx_->reaper.join();
}

Server::~Server() {
    Stop();
}

}  // namespace chainkit::prometheus
