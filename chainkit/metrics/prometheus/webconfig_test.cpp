/*
 * Exercises the web configuration reader and the password check through their public interface,
 * with short YAML texts and files in a temporary folder. Error texts are compared in full, save
 * one that is tested by its beginning, so rewording a message or moving a check means changing the
 * expectations here. Hashes come from testing::BcryptOf at run time, which is why YAML that holds
 * one is put together with `with`. The file test also starts a Server, to show that its errors
 * carry the reader's message behind the endpoint's address.
 */
#include "chainkit/metrics/prometheus/webconfig.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "chainkit/metrics/prometheus/http.hpp"
#include "chainkit/metrics/prometheus/testing/tools.hpp"

namespace chainkit::prometheus {
namespace {

// Built by appending: g++ 12 warns falsely (-Wrestrict) on "..." + s + "...".
std::string with(std::string a, const std::string& b, const char* c) {
    return a.append(b).append(c);
}

TEST(WebConfig, ReadsEverySetting) {
    const std::string hash = testing::BcryptOf("pw");
    auto [c, err] = ParseWebConfig(
        with("tls_server_config:\n  cert_file: s.crt\n  key_file: /abs/s.key\n"
             "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n"
             "  min_version: TLS13\nbasic_auth_users:\n  alice: ",
             hash,
             "\nhttp_server_config:\n  http2: true\n  headers:\n    X-Frame-Options: deny\n"
             "    Strict-Transport-Security: max-age=31536000\n"),
        "/etc/x");
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(c.tls);
    // The folder passed in is "/etc/x": the relative names are joined to it, while the absolute
    // key path stays as written.
    EXPECT_EQ(c.tls->certFile, "/etc/x/s.crt");
    EXPECT_EQ(c.tls->keyFile, "/abs/s.key");
    EXPECT_EQ(c.tls->clientCaFile, "/etc/x/ca.crt");
    EXPECT_EQ(c.tls->clientAuth, ClientAuth::VerifyClientCertIfGiven);
    EXPECT_EQ(c.tls->minVersion, 13);
    // max_version is not in the text, so this is the default. With the minimum also 13 the range
    // is a single version, which is allowed.
    EXPECT_EQ(c.tls->maxVersion, 13);
    EXPECT_EQ(c.users, (std::map<std::string, std::string, std::less<>>{{"alice", hash}}));
    // Headers keep the order of the file; sorted, Strict-Transport-Security would come first.
    EXPECT_EQ(c.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"X-Frame-Options", "deny"}, {"Strict-Transport-Security", "max-age=31536000"}}));
    // An empty file, and an empty TLS section, mean plain HTTP with nothing more.
    for (const char* plain : {"", "tls_server_config:\n", "tls_server_config: {}\n"}) {
        // The three texts take different ways to the same result: a null document, a null section,
        // and an empty mapping that gets as far as the check for no settings in the TLS section.
        auto [p, e] = ParseWebConfig(plain, ".");
        EXPECT_FALSE(e) << e.message();
        EXPECT_FALSE(p.tls);
    }
}

// Each text has a single fault, so the expected message does not depend on which check runs first.
TEST(WebConfig, OneClearErrorForABadFile) {
    const std::string hash = testing::BcryptOf("pw");
    // Line numbers count from 1. An unknown key is reported at the key, as with cipher_suites on
    // the fourth line of its text; a value of the wrong type at the value. Values of the right
    // type with bad content carry no line.
    const struct {
        std::string yaml, error;
    } cases[] = {
        {"tls_server_config:\n  key_file: k\n", "tls_server_config: cert_file is missing"},
        {"tls_server_config:\n  cert_file: c\n", "tls_server_config: key_file is missing"},
        {"tls_server_config:\n  cert_file: c\n  key_file: k\n  cipher_suites: [x]\n",
         "tls_server_config: unknown or unsupported key \"cipher_suites\" (line 4); this endpoint "
         "reads cert_file, key_file, client_auth_type, client_ca_file, min_version, max_version"},
        {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: Always\n",
         "tls_server_config: client_auth_type: \"Always\" is none of NoClientCert, "
         "RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, "
         "RequireAndVerifyClientCert"},
        {"tls_server_config:\n  cert_file: c\n  key_file: k\n"
         "  client_auth_type: RequireAndVerifyClientCert\n",
         "tls_server_config: client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
        {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_ca_file: ca\n",
         "tls_server_config: client_ca_file is set but client_auth_type is NoClientCert"},
        {"tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS14\n",
         "tls_server_config: min_version: \"TLS14\" is none of TLS10, TLS11, TLS12, TLS13"},
        {"tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS13\n"
         "  max_version: TLS12\n",
         "tls_server_config: min_version is above max_version"},
        {"tls_server_config:\n  cert_file: [c]\n  key_file: k\n",
         "tls_server_config: cert_file: not a string (line 2)"},
        {"basic_auth_users:\n  alice: secret\n",
         "basic_auth_users: alice: not a bcrypt hash ($2a$, $2b$ or $2y$)"},
        {with("basic_auth_users:\n  \"a:b\": ", hash, "\n"),
         "basic_auth_users: \"a:b\" is no user name (empty or with ':')"},
        {"basic_auth_users: [alice]\n", "basic_auth_users: not a mapping (line 1)"},
        {"http_server_config:\n  headers:\n    Set-Cookie: x\n",
         "http_server_config: headers: Set-Cookie: not one that can be set "
         "(Strict-Transport-Security, X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, "
         "Content-Security-Policy)"},
        {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
         "http_server_config: headers: X-Frame-Options: must be deny or sameorigin"},
        {"http_server_config:\n  http2: maybe\n",
         "http_server_config: http2: not a boolean (line 2)"},
        {"basic_auth_user:\n  alice: x\n",
         "web config: unknown or unsupported key \"basic_auth_user\" (line 1); this endpoint reads "
         "tls_server_config, basic_auth_users, http_server_config"},
        {"- a\n- b\n", "web config: not a mapping (line 1)"},
        {"a: [\n", "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        auto [cfg, err] = ParseWebConfig(c.yaml, ".");
        // Stops the test here, since the message below is only worth comparing when there is an
        // error.
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), c.error);
        // A hash is never repeated in an error.
        EXPECT_EQ(err.message().find(hash), std::string::npos);
    }
}

TEST(WebConfig, FileErrorsNameTheFile) {
    const testing::TempDir dir;
    const std::string missing = dir.path() + "/missing.yml";
    auto [c, err] = ReadWebConfig(missing);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), with("web config ", missing, ": cannot read ") + missing +
                                 ": No such file or directory");
    // Both can be opened for reading, so they get past the open and are stopped by the file type.
    // Without that check /dev/zero would be read up to the size limit.
    for (const char* device : {"/dev/zero", "/tmp"}) {
        SCOPED_TRACE(device);
        auto [d, derr] = ReadWebConfig(device);
        ASSERT_TRUE(derr);
        EXPECT_EQ(derr.message(),
                  with("web config ", device, ": ") + device + " is not a regular file");
    }
    const std::string large = dir.path() + "/large.yml";
    // Two characters, 1048576 and a newline make 1048579 bytes, three over the limit. The '#'
    // turns it all into a YAML comment, so size is the only thing wrong. The temporary stream
    // closes at the end of the statement, before the file is read.
    std::ofstream(large) << "# " << std::string(1 << 20, 'x') << "\n";
    EXPECT_EQ(ReadWebConfig(large).second.message(),
              with("web config ", large, ": ") + large + " is larger than 1 MiB");
    // The server says which file, and does not start; nor with a key it cannot read.
    const std::string bad = dir.path() + "/bad.yml";
    std::ofstream(bad) << "tls_server_config:\n  cert_file: nope.crt\n  key_file: nope.key\n";
    Server::Options o;
    o.webConfigFile = bad;
    auto [server, serr] = Server::Start([](std::string& b) { b.assign(1, 'x'); }, o);
    EXPECT_FALSE(server);
    ASSERT_TRUE(serr);
    // The relative name comes back joined to the configuration's folder. Both files are missing,
    // and the certificate is the one reported.
    EXPECT_EQ(serr.message(),
              with("metrics endpoint 127.0.0.1:0: web config ", bad, ": cannot read ") +
                  dir.path() + "/nope.crt: No such file or directory");
    // The configuration stays the same and both files can now be read, so the failure moves on to
    // their content, which is no PEM.
    std::ofstream(dir.path() + "/nope.crt") << "not a certificate\n";
    std::ofstream(dir.path() + "/nope.key") << "not a key\n";
    auto [server2, serr2] = Server::Start([](std::string& b) { b.assign(1, 'x'); }, o);
    EXPECT_FALSE(server2);
    ASSERT_TRUE(serr2);
    // Only the prefix is held fixed, leaving the wording of the certificate error open.
    EXPECT_TRUE(serr2.message().starts_with("metrics endpoint 127.0.0.1:0: ")) << serr2.message();
}

TEST(PasswordCheck, KnownUsersWithTheirPasswordsOnly) {
    // Bob's password is the empty string, hashed like another, to show that an empty password is
    // compared and neither refused nor accepted outright.
    const PasswordCheck check(
        {{"alice", testing::BcryptOf("wonder land")}, {"bob", testing::BcryptOf("")}});
    // The near misses are one character short, one space too long and a name in other case. Carol
    // is not configured and fails even with Alice's password; the empty name fails as unknown too.
    const struct {
        const char *user, *password;
        bool ok;
    } cases[] = {
        {"alice", "wonder land", true},
        {"alice", "wonder lan", false},
        {"alice", "wonder land ", false},
        {"Alice", "wonder land", false},
        {"bob", "", true},
        {"bob", "wonder land", false},
        {"carol", "wonder land", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password);
        EXPECT_EQ(check(c.user, c.password), c.ok);
    }
    // $2y$ hashes, as htpasswd writes them, are read too.
    std::string y = testing::BcryptOf("pw");
    // Index 2 is the variant letter. Cost, salt and digest stay as they are and still fit "pw",
    // and crypt_r repeats the letter it was given, so the whole strings match.
    y[2] = 'y';
    EXPECT_TRUE(PasswordCheck({{"u", y}})("u", "pw"));
}

}  // namespace
}  // namespace chainkit::prometheus
