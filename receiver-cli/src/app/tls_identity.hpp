// The receiver's self-signed TLS identity (receiver-cert.pem, receiver-key.pem in the state
// directory) and the TLS 1.3 server configuration built from it.
#pragma once

#include "ostrevo/core/store.hpp"

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace ostrevo::server {

using core::kCertificateFile;
inline constexpr const char* kKeyFile = "receiver-key.pem";

struct GeneratedIdentity {
  std::string key_pem;          // PKCS#8
  std::string certificate_pem;  // X.509 v3, ECDSA P-256, self-signed for "localhost"
};

// A fresh P-256 key and its self-signed certificate.
std::expected<GeneratedIdentity, std::string> generate_identity();

// Makes the identity when both files are missing (key first, created exclusively with mode
// 0600, then the certificate) and refuses a half identity.
std::expected<void, std::string> ensure_identity(const std::filesystem::path& state_dir);

// TLS 1.3 only, no client certificates, ALPN "h2" then "http/1.1".
std::expected<boost::asio::ssl::context, std::string> load_tls_context(
    const std::filesystem::path& certificate_file, const std::filesystem::path& key_file);

// ensure_identity, then load_tls_context on the two files of the state directory.
std::expected<boost::asio::ssl::context, std::string> tls_identity(
    const std::filesystem::path& state_dir);

}  // namespace ostrevo::server
