// Arbitrary bytes as an exporter web configuration file. Checks: parsing
// never throws nor crashes, a refused file has a message, and an accepted one
// holds only what the server can use: TLS with a certificate and a key, a
// version range that is one, client certificates only with their CA; bcrypt
// hashes of 60 characters; header values of one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "chainkit/metrics/prometheus/webconfig.hpp"

namespace {

namespace prom = chainkit::prometheus;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_prometheus_webconfig: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto [c, err] = prom::ParseWebConfig(in, "/etc");
    if (err) {
        if (err.message().empty()) fail("an error without a message");
        return 0;
    }
    if (c.tls) {
        const prom::WebConfig::Tls& t = *c.tls;
        if (t.certFile.empty() || t.keyFile.empty()) fail("TLS without a certificate or key");
        if (t.minVersion < 10 || t.maxVersion > 13 || t.minVersion > t.maxVersion)
            fail("TLS versions that are no range");
        if ((t.clientAuth == prom::ClientAuth::NoClientCert) != t.clientCaFile.empty())
            fail("a client CA without client certificates, or the other way round");
        for (const std::string* p : {&t.certFile, &t.keyFile}) {
            if (p->front() != '/') fail("a path not made absolute against the directory");
        }
    }
    for (const auto& [user, hash] : c.users) {
        if (user.empty() || user.find(':') != std::string::npos) fail("a user name with ':'");
        if (hash.size() != 60 || !hash.starts_with("$2")) fail("not a bcrypt hash");
    }
    for (const auto& [name, value] : c.headers) {
        if (value.empty() || value.find_first_of("\r\n") != std::string::npos)
            fail("a header value of more than one line");
    }
    return 0;
}
