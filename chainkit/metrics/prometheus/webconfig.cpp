/*
 * Turns the YAML text of a web configuration into a checked WebConfig, and tests basic auth
 * credentials against the hashes in it. ReadWebConfig reads the file, takes its folder as the base
 * for relative paths and hands the text to ParseWebConfig, which runs one helper per section. The
 * helpers throw Bad at the first problem they meet; ParseWebConfig turns that, or a yaml-cpp
 * exception, into the returned Error, so a caller gets a whole configuration or one message.
 * PasswordCheck is built from the parsed users and relies on the hash shape checked here.
 */
#include "chainkit/metrics/prometheus/webconfig.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace chainkit::prometheus {
namespace {

/// Thrown inside the parser alone, to leave it with one message.
struct Bad {
    std::string why;
};

std::string where(const YAML::Node& n) {
    const YAML::Mark m = n.Mark();
    if (m.is_null()) return {};
    return " (line " + std::to_string(m.line + 1) + ")";
}

/// A mapping's keys checked against `known`, each a string.
void onlyKeys(const YAML::Node& map, std::string_view section,
              std::initializer_list<std::string_view> known) {
    // Callers return early on a null node, so a section with nothing in it does not fail here; a
    // list or a plain string does.
    if (!map.IsMap()) throw Bad{std::string(section) + ": not a mapping" + where(map)};
    for (const auto& kv : map) {
        if (!kv.first.IsScalar()) throw Bad{std::string(section) + ": a key is not a string"};
        const std::string key = kv.first.Scalar();
        bool found = false;
        for (const std::string_view k : known) found = found || k == key;
        if (!found) {
            std::string list;
            for (const std::string_view k : known)
                list += (list.empty() ? "" : ", ") + std::string(k);
            throw Bad{std::string(section) + ": unknown or unsupported key \"" + key + "\"" +
                      where(kv.first) + "; this endpoint reads " + list};
        }
    }
}

// Missing and null both come back empty, so `key:` with no value counts as not given. `!n` has to
// be asked first: looking up an absent key in a const node gives an invalid node, on which IsNull
// throws.
std::string scalar(const YAML::Node& n, std::string_view what) {
    if (!n || n.IsNull()) return {};
    if (!n.IsScalar()) throw Bad{std::string(what) + ": not a string" + where(n)};
    return n.Scalar();
}

// An empty path must stay empty, because `tls` finds missing settings by that; joined to "/etc/x"
// it would become "/etc/x/" and pass for a file.
std::string resolve(std::string path, std::string_view dir) {
    if (path.empty() || path.front() == '/' || dir.empty()) return path;
    return std::string(dir) + "/" + path;
}

// The numbers rise with the version, so `tls` can compare a minimum and a maximum as plain
// integers. Callers skip the empty string, which would throw here.
int tlsVersion(const std::string& v, std::string_view what) {
    static constexpr std::pair<std::string_view, int> versions[] = {
        {"TLS10", 10}, {"TLS11", 11}, {"TLS12", 12}, {"TLS13", 13}};
    for (const auto& [name, n] : versions) {
        if (v == name) return n;
    }
    throw Bad{std::string(what) + ": \"" + v + "\" is none of TLS10, TLS11, TLS12, TLS13"};
}

ClientAuth clientAuth(const std::string& v) {
    static constexpr std::pair<std::string_view, ClientAuth> types[] = {
        {"NoClientCert", ClientAuth::NoClientCert},
        {"RequestClientCert", ClientAuth::RequestClientCert},
        {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
        {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
        {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
    };
    if (v.empty()) return ClientAuth::NoClientCert;
    for (const auto& [name, t] : types) {
        if (v == name) return t;
    }
    throw Bad{"tls_server_config: client_auth_type: \"" + v +
              "\" is none of NoClientCert, RequestClientCert, RequireAnyClientCert, "
              "VerifyClientCertIfGiven, RequireAndVerifyClientCert"};
}

std::optional<WebConfig::Tls> tls(const YAML::Node& n, std::string_view dir) {
    if (!n || n.IsNull()) return std::nullopt;
    onlyKeys(n, "tls_server_config",
             {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version",
              "max_version"});
    WebConfig::Tls t;
    // Each lookup gives an empty string for an absent key, so the checks on what is missing can
    // wait until all the settings are read.
    t.certFile = resolve(scalar(n["cert_file"], "tls_server_config: cert_file"), dir);
    t.keyFile = resolve(scalar(n["key_file"], "tls_server_config: key_file"), dir);
    t.clientCaFile = resolve(scalar(n["client_ca_file"], "tls_server_config: client_ca_file"), dir);
    t.clientAuth = clientAuth(scalar(n["client_auth_type"], "tls_server_config: client_auth_type"));
    if (const std::string v = scalar(n["min_version"], "tls_server_config: min_version");
        !v.empty())
        t.minVersion = tlsVersion(v, "tls_server_config: min_version");
    if (const std::string v = scalar(n["max_version"], "tls_server_config: max_version");
        !v.empty())
        t.maxVersion = tlsVersion(v, "tls_server_config: max_version");
    // This has to come before the checks for missing files, or `tls_server_config: {}` would fail
    // for want of cert_file.
    if (t.certFile.empty() && t.keyFile.empty() && t.clientCaFile.empty() &&
        t.clientAuth == ClientAuth::NoClientCert) {
        return std::nullopt;  // as exporters take an empty section: plain HTTP
    }
    if (t.certFile.empty()) throw Bad{"tls_server_config: cert_file is missing"};
    if (t.keyFile.empty()) throw Bad{"tls_server_config: key_file is missing"};
    // The defaults take part: max_version TLS11 with no min_version compares 12 with 11 and fails.
    if (t.minVersion > t.maxVersion)
        throw Bad{"tls_server_config: min_version is above max_version"};
    // With the next check this ensures that clientCaFile is set exactly when clientAuth is
    // something other than NoClientCert.
    if (t.clientAuth == ClientAuth::NoClientCert && !t.clientCaFile.empty())
        throw Bad{"tls_server_config: client_ca_file is set but client_auth_type is NoClientCert"};
    if (t.clientAuth != ClientAuth::NoClientCert && t.clientCaFile.empty())
        throw Bad{"tls_server_config: client_auth_type " + scalar(n["client_auth_type"], "") +
                  " needs client_ca_file"};
    return t;
}

// The size is tested first, as the indexing needs it: "$2b$10$" is 7 characters, and 53 more make
// 60. A hash that passes has digits at positions 4 and 5, where PasswordCheck reads the cost.
bool bcryptHash(std::string_view h) {
    // $2?$NN$ and 53 characters of salt and hash.
    if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
    if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
    return h[4] >= '0' && h[4] <= '3' && h[5] >= '0' && h[5] <= '9';
}

std::map<std::string, std::string, std::less<>> users(const YAML::Node& n) {
    std::map<std::string, std::string, std::less<>> out;
    if (!n || n.IsNull()) return out;
    if (!n.IsMap()) throw Bad{"basic_auth_users: not a mapping" + where(n)};
    for (const auto& kv : n) {
        const std::string user = scalar(kv.first, "basic_auth_users: a user name");
        // Starts the messages about this entry: a list in place of alice's hash gives
        // "basic_auth_users: alice: not a string" and the line.
        const std::string what = "basic_auth_users: " + user;
        const std::string hash = scalar(kv.second, what);
        // Basic auth sends "user:password" and the first colon ends the name, so a name with a
        // colon could never match.
        if (user.empty() || user.find(':') != std::string::npos)
            throw Bad{"basic_auth_users: \"" + user + "\" is no user name (empty or with ':')"};
        // The hash is not shown: it is as good as a password to a cracker.
        if (!bcryptHash(hash)) throw Bad{what + ": not a bcrypt hash ($2a$, $2b$ or $2y$)"};
        // emplace leaves an existing entry alone, so the first of two equal names counts.
        out.emplace(user, hash);
    }
    return out;
}

/// The headers exporters allow to be set, with the values some must have.
std::vector<std::pair<std::string, std::string>> headers(const YAML::Node& n) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!n || n.IsNull()) return out;
    onlyKeys(n, "http_server_config", {"headers", "http2"});
    // Checked before the return for absent headers, so a bad http2 is reported in a section
    // without headers too.
    if (const YAML::Node h2 = n["http2"]; h2 && !h2.IsNull()) {
        // HTTP/1.1 is served either way; a client that offers HTTP/2 gets 1.1.
        bool ignored = false;
        // decode returns false where as<bool>() would throw, which lets the message name the
        // section.
        if (!YAML::convert<bool>::decode(h2, ignored))
            throw Bad{"http_server_config: http2: not a boolean" + where(h2)};
    }
    const YAML::Node h = n["headers"];
    if (!h || h.IsNull()) return out;
    if (!h.IsMap()) throw Bad{"http_server_config: headers: not a mapping" + where(h)};
    static constexpr std::string_view allowed[] = {"Strict-Transport-Security",
                                                   "X-Content-Type-Options", "X-Frame-Options",
                                                   "X-XSS-Protection", "Content-Security-Policy"};
    for (const auto& kv : h) {
        const std::string name = scalar(kv.first, "http_server_config: headers: a name");
        const std::string what = "http_server_config: headers: " + name;
        const std::string value = scalar(kv.second, what);
        bool ok = false;
        // The comparison is exact, so "x-frame-options" is refused although HTTP header names
        // ignore case.
        for (const std::string_view a : allowed) ok = ok || a == name;
        if (!ok) {
            throw Bad{what +
                      ": not one that can be set (Strict-Transport-Security, "
                      "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, "
                      "Content-Security-Policy)"};
        }
        // A line break would end the header early and make the rest of the value a header line of
        // its own.
        if (value.find_first_of("\r\n") != std::string::npos || value.empty())
            throw Bad{what + ": empty or more than one line"};
        if (name == "X-Content-Type-Options" && value != "nosniff")
            throw Bad{what + ": must be nosniff"};
        if (name == "X-Frame-Options" && value != "deny" && value != "sameorigin")
            throw Bad{what + ": must be deny or sameorigin"};
        out.emplace_back(name, value);
    }
    return out;
}

}  // namespace

// Sections are read in the fixed order below, whatever their order in the file, so with faults in
// two of them the message is about the earlier one here.
std::pair<WebConfig, Error> ParseWebConfig(std::string_view yaml, std::string_view dir) {
    try {
        const YAML::Node root = YAML::Load(std::string(yaml));
        WebConfig c;
        // Empty text loads as null and means all defaults. onlyKeys would reject it as not a
        // mapping.
        if (root.IsNull()) return Ok(std::move(c));
        onlyKeys(root, "web config",
                 {"tls_server_config", "basic_auth_users", "http_server_config"});
        c.tls = tls(root["tls_server_config"], dir);
        c.users = users(root["basic_auth_users"]);
        c.headers = headers(root["http_server_config"]);
        return Ok(std::move(c));
    } catch (const Bad& b) {
        // Bad does not derive from std::exception, so it needs this handler of its own.
        return Fail{NewError(b.why)};
    } catch (const YAML::Exception& e) {
        // yaml-cpp's message carries its line and column.
        return Fail{NewError(e.what())};
    }
}

// Once the file is open, failures go into `why` instead of returning at once, so that the one
// close below serves success and failure alike.
std::pair<std::string, Error> ReadConfigFile(const std::string& path) {
    constexpr std::size_t limit = 1 << 20;
    // Not blocking, so that a FIFO given by mistake cannot hang the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail{NewError("cannot read " + path + ": " + std::strerror(errno))};
    struct stat st {};
    std::string text;
    std::string why;
    // Asks about the open descriptor, not the path, so the file checked is the one that is read.
    if (::fstat(fd, &st) != 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
    } else {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
            // A signal interrupted the read before any data came; `continue` runs the loop
            // condition, which reads again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = "cannot read " + path + ": " + std::strerror(errno);
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
            // Tested after each append, so the text grows past the limit by at most one buffer. A
            // file of exactly 1048576 bytes is accepted.
            if (text.size() > limit) {
                why = path + " is larger than 1 MiB";
                break;
            }
        }
    }
    ::close(fd);
    if (!why.empty()) return Fail{NewError(why)};
    return Ok(std::move(text));
}

std::pair<WebConfig, Error> ReadWebConfig(const std::string& path) {
    auto [text, rerr] = ReadConfigFile(path);
    if (rerr) return Fail{NewError("web config " + path + ": " + rerr.message())};
    const std::size_t slash = path.rfind('/');
    // "/etc/web.yml" gives "/etc" and "web.yml" gives ".". For "/web.yml" the slash is at 0, and
    // taking one character gives "/" instead of an empty string.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    auto [c, err] = ParseWebConfig(text, dir);
    if (err) return Fail{NewError("web config " + path + ": " + err.message())};
    return Ok(std::move(c));
}

namespace {

/// bcrypt of `password` under the salt and cost of `hash`; empty on failure.
std::string bcrypt(std::string_view password, const std::string& hash) {
    // crypt_data is 32 KB: on the heap, not on an event loop's stack.
    const auto data = std::make_unique<crypt_data>();
    const std::string pw(password);
    // crypt_r reads variant, cost and salt from the front of `hash`, so the right password gives
    // back the same 60 characters.
    const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
    // Failure is a null pointer or a string starting with '*'. The copy must be made before the
    // wipe below, since `out` points into `data`.
    std::string result = out && out[0] != '*' ? std::string(out) : std::string();
    explicit_bzero(data.get(), sizeof *data);
    return result;
}

bool sameInConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;  // sizes are public: a bcrypt hash is 60
    // Differences are gathered with OR and the loop runs to the end, so its length does not depend
    // on where the first one is.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

PasswordCheck::PasswordCheck(std::map<std::string, std::string, std::less<>> users)
    : users_(std::move(users)) {
    if (users_.empty()) return;
    // A hash of the cost the users have, for unknown names to take as long.
    const std::string& first = users_.begin()->second;
    // "$2b$10$..." gives "10", hence 10. stoul throws if there is no number there, which is why
    // the constructor needs checked hashes.
    const unsigned long cost = std::stoul(first.substr(4, 2));
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
    // With a null pointer for random bytes the library fetches its own. The result is only prefix,
    // cost and salt, which `bcrypt` completes to a full hash.
    if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt.data(), salt.size()) != nullptr)
        unknown_ = bcrypt("no user has this password", salt.data());
    // If making the salt or the hash failed, a real user's hash stands in, so unknown names still
    // cost a bcrypt.
    if (unknown_.empty()) unknown_ = first;
}

bool PasswordCheck::operator()(std::string_view user, std::string_view password) const {
    const auto it = users_.find(user);
    const std::string& hash = it == users_.end() ? unknown_ : it->second;
    const bool same = sameInConstantTime(bcrypt(password, hash), hash);
    // The name must be tested as well: `unknown_` has a password that matches it, and may even be
    // a real user's hash. Testing it only after the bcrypt keeps the work equal for unknown names.
    return same && it != users_.end();
}

}  // namespace chainkit::prometheus
