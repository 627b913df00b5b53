// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The web configuration file Prometheus exporters take (--web.config.file):
/// TLS, basic auth users with bcrypt hashes, and response headers.
///
///     tls_server_config:
///       cert_file: server.crt          # PEM; relative paths are the file's dir's
///       key_file: server.key
///       client_auth_type: RequireAndVerifyClientCert
///       client_ca_file: ca.crt
///       min_version: TLS12             # TLS10 .. TLS13; TLS12 when not given
///       max_version: TLS13
///     basic_auth_users:
///       prometheus: $2y$10$...         # bcrypt, as htpasswd -B makes it
///     http_server_config:
///       headers:
///         X-Frame-Options: deny
///
/// client_auth_type is one of NoClientCert (the default), RequestClientCert,
/// RequireAnyClientCert, VerifyClientCertIfGiven and
/// RequireAndVerifyClientCert; all but the first need client_ca_file, whose
/// names the server sends when it asks for a certificate. An unknown key,
/// a value of the wrong type or a setting this endpoint does not implement
/// (cipher_suites, curve_preferences, inline cert/key, client_allowed_sans)
/// is an error rather than ignored, so that a file never means less than it
/// says.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chainkit/platform/error/error.hpp"

namespace chainkit::prometheus {

/// client_auth_type: whether a client certificate is asked for, required
/// and checked against client_ca_file.
enum class ClientAuth : unsigned char {
    NoClientCert,                ///< none asked for
    RequestClientCert,           ///< asked for, not required, not checked
    RequireAnyClientCert,        ///< required, not checked
    VerifyClientCertIfGiven,     ///< not required; checked when given
    RequireAndVerifyClientCert,  ///< required and checked
};

/// A web configuration file as read: what the server applies.
struct CHAINKIT_API WebConfig {
    /// tls_server_config.
    struct Tls {
        ///@{
        /// A path as resolved against the configuration file's folder.
        std::string certFile, keyFile, clientCaFile;
        ///@}
        /// client_auth_type.
        ClientAuth clientAuth = ClientAuth::NoClientCert;
        ///@{
        /// A TLS version as 10 (1.0) to 13 (1.3).
        int minVersion = 12, maxVersion = 13;
        ///@}
    };
    /// Serve over TLS when set; plain HTTP when not.
    std::optional<Tls> tls;
    /// User name to bcrypt hash; empty for no basic auth.
    std::map<std::string, std::string, std::less<>> users;
    /// Added to every response.
    std::vector<std::pair<std::string, std::string>> headers;
};

/// Reads the file at `path`; errors such as "web config /etc/web.yml:
/// basic_auth_users: alice: not a bcrypt hash". Certificate and key files are
/// read by the server that takes the configuration.
[[nodiscard]] CHAINKIT_API std::pair<WebConfig, Error> ReadWebConfig(const std::string& path);

/// The content of a file the configuration names, or of the configuration
/// itself: a regular file of at most 1 MiB; errors such as "cannot read
/// /etc/tls.key: Permission denied" or "/dev/zero is not a regular file".
[[nodiscard]] CHAINKIT_API std::pair<std::string, Error> ReadConfigFile(const std::string& path);

/// The same for the text of a file; relative paths in it are taken against
/// `dir`. Errors lack the "web config PATH: " in front.
[[nodiscard]] CHAINKIT_API std::pair<WebConfig, Error> ParseWebConfig(std::string_view yaml,
                                                                      std::string_view dir);

/// Checks basic auth credentials against bcrypt hashes. Every check costs one
/// bcrypt of the configured cost, whether the user is known or not, and the
/// result is compared in constant time, so that timing tells an attacker
/// neither which users exist nor how much of a hash matched.
class CHAINKIT_API PasswordCheck {
public:
    /// Over `users` (name to bcrypt hash), which must be valid hashes
    /// (ParseWebConfig checks them).
    explicit PasswordCheck(std::map<std::string, std::string, std::less<>> users);
    /// Whether `password` is `user`'s; false for a user not configured.
    [[nodiscard]] bool operator()(std::string_view user, std::string_view password) const;
    /// Whether no user is configured (no basic auth).
    bool Empty() const noexcept { return users_.empty(); }

private:
    std::map<std::string, std::string, std::less<>> users_;
    std::string unknown_;  // a hash of the users' cost for names not in `users_`
};

}  // namespace chainkit::prometheus
