/*
 * Keeps the receiver's TLS key and certificate in the state directory and turns them into a TLS
 * 1.3 server context. tls_identity first calls ensure_identity, which generates a self-signed
 * P-256 identity only when both files are absent. load_tls_context then reads the files back,
 * splits them with a small PEM scanner, decodes the certificates and the one private key, and
 * installs them with an ALPN callback. Each OpenSSL object is held by a unique_ptr with its own
 * free function, so an early error return releases what was built. Error texts come from OpenSSL's
 * error queue, or from a fixed fallback.
 */
#include "app/tls_identity.hpp"

#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/errors.hpp"
#include "ostrevo/core/files.hpp"
#include "ostrevo/core/utf8.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostrevo::server {
namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so each alias below frees its object
// on every return path, including the many early error returns.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;

// Frees the name, header and data buffers that PEM_read_bio allocates.
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// OpenSSL's text for the most recent error on this thread; empties the queue.
std::string openssl_error(std::string_view fallback) {
  // The newest queued error stands for the failure. A code with no registered reason string gets
  // OpenSSL's formatted code instead. The fallback is used when the queue is empty, as when a null
  // result came from a check in this file rather than from OpenSSL.
  const unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      std::array<char, 256> buffer{};
      ERR_error_string_n(code, buffer.data(), buffer.size());
      text = buffer.data();
    }
  }
  // Clearing the queue keeps stale errors from being reported for a later, unrelated failure on
  // this thread.
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

// The file as text, or its error as the start-up reports it.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  if (!text) {
    return std::unexpected("failed to read from file `" + core::path_text(path) +
                           "`: " + core::os_error_text(text.error()));
  }
  return *std::move(text);
}

std::expected<void, std::string> write_text_file(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 core::FileCreation creation, mode_t mode) {
  // core::write_file gets the creation rule and permission bits unchanged; only its OS error is
  // turned into text here.
  if (auto written = core::write_file(path, bytes, creation, mode); !written) {
    return std::unexpected(core::os_error_text(written.error()));
  }
  return {};
}

std::optional<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  // The memory BIO's bytes are not NUL-terminated, so they are copied by the returned length.
  const long size = BIO_get_mem_data(bio, &data);
  if (size < 0) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// One block as pem_blocks found it. label is the text between "-----BEGIN " and the closing
// dashes, and it is empty for "-----BEGIN -----".
struct PemBlock {
  std::string label;
  std::string text;  // from the BEGIN line through the END line
  bool terminated = false;
};

// Splits PEM text into its blocks; text outside blocks is ignored. A block without its END
// line is returned unterminated so the caller can treat it as malformed.
std::vector<PemBlock> pem_blocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  std::optional<PemBlock> open;
  // Lines are split at LF. A trailing CR is ignored for matching but kept in the block text, which
  // PEM_read_bio reads later.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string_view trimmed = line;
    if (!trimmed.empty() && trimmed.back() == '\r') trimmed.remove_suffix(1);
    if (!open) {
      if (trimmed.starts_with(kBegin) && trimmed.ends_with(kDashes) &&
          trimmed.size() >= kBegin.size() + kDashes.size()) {
        open = PemBlock{std::string(trimmed.substr(
                            kBegin.size(), trimmed.size() - kBegin.size() - kDashes.size())),
                        std::string(line) + "\n", false};
      }
      // Lines outside a block are skipped, along with any line that does not open one.
      continue;
    }
    open->text += line;
    open->text += '\n';
    // Only an END line with the same label closes the block; a nested BEGIN line is kept as
    // content.
    if (trimmed == "-----END " + open->label + "-----") {
      open->terminated = true;
      blocks.push_back(std::move(*open));
      open.reset();
    }
  }
  // A block still open at the end of the text is kept unterminated, so pem_payload rejects it
  // rather than the block going unseen.
  if (open) blocks.push_back(std::move(*open));
  return blocks;
}

// Decodes one PEM block's payload, or nullopt when its encoding is malformed.
std::optional<std::string> pem_payload(const PemBlock& block) {
  // PEM_read_bio decodes the base64 body and any headers of the first block in the buffer, which
  // here is this block alone.
  if (!block.terminated) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return std::nullopt;
  std::unique_ptr<char, OpensslFree> name_owner(name);
  std::unique_ptr<char, OpensslFree> header_owner(header);
  std::unique_ptr<unsigned char, OpensslFree> data_owner(data);
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                const unsigned char* client, unsigned int client_length, void*) {
  // Wire-format list with each name after its length byte: 2 for "h2" and 8 for "http/1.1", 12
  // bytes in all once sizeof drops the literal's NUL. It is static because the pointer handed back
  // to OpenSSL points into it and must outlive the callback.
  static constexpr unsigned char kServerProtocols[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // The server's list comes first so that "h2" wins whatever order the client prefers.
  if (SSL_select_next_proto(&selected, out_length, kServerProtocols, sizeof(kServerProtocols) - 1,
                            client, client_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::expected<GeneratedIdentity, std::string> generate_identity() {
  // EVP_EC_gen makes a key on the named curve; a null result means generation failed.
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("failed to generate the P-256 key"));

  // 133 bytes hold an uncompressed point of the largest standard curve. A P-256 point needs 65:
  // one format byte and two 32-byte coordinates.
  std::array<unsigned char, 133> point{};
  std::size_t point_size = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                      point.size(), &point_size) != 1)
    return std::unexpected(openssl_error("failed to read the public key"));
  // The serial comes from the public point's SHA-256, so the same key always yields the same
  // serial. Clearing the top bit keeps the DER integer positive (a first byte 0xA3 becomes 0x23).
  // Only the first 20 bytes are used, the most a certificate serial may take, and BN_bin2bn drops
  // leading zero bytes.
  auto digest =
      core::sha256(std::string_view(reinterpret_cast<const char*>(point.data()), point_size));
  digest[0] &= 0x7F;
  BnPtr serial_number(BN_bin2bn(digest.data(), 20, nullptr));
  // A null serial from either step is reported with the other allocation failures below.
  Asn1IntPtr serial(serial_number ? BN_to_ASN1_INTEGER(serial_number.get(), nullptr) : nullptr);

  X509Ptr certificate(X509_new());
  NamePtr name(X509_NAME_new());
  Asn1TimePtr not_before(ASN1_TIME_new());
  Asn1TimePtr not_after(ASN1_TIME_new());
  if (!serial || !certificate || !name || !not_before || !not_after)
    return std::unexpected(openssl_error("out of memory"));
  // The name built from this is both subject and issuer, which makes the certificate self-signed.
  // The wide validity window set below keeps a skewed clock from finding it not yet valid or
  // expired.
  const auto* common_name = reinterpret_cast<const unsigned char*>("ostrevo self signed cert");
  // The subjectAltName names localhost; a null extension is caught inside the chain of checks
  // below.
  ExtPtr alt_name(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost"));
  // ASN1_TIME_set_string_X509 picks UTCTime before 2050 and GeneralizedTime after.
  if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(certificate.get(), serial.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, common_name, -1, -1, 0) != 1 ||
      X509_set_subject_name(certificate.get(), name.get()) != 1 ||
      X509_set_issuer_name(certificate.get(), name.get()) != 1 ||
      ASN1_TIME_set_string_X509(not_before.get(), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(not_after.get(), "40960101000000Z") != 1 ||
      X509_set1_notBefore(certificate.get(), not_before.get()) != 1 ||
      X509_set1_notAfter(certificate.get(), not_after.get()) != 1 ||
      X509_set_pubkey(certificate.get(), key.get()) != 1 || !alt_name ||
      X509_add_ext(certificate.get(), alt_name.get(), -1) != 1 ||
      X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected(openssl_error("failed to make the certificate"));

  // Both PEM texts go to memory BIOs. With no cipher the key is written unencrypted, as the
  // "PRIVATE KEY" block that load_tls_context accepts.
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  BioPtr certificate_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || !certificate_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509(certificate_bio.get(), certificate.get()) != 1)
    return std::unexpected(openssl_error("failed to encode the identity"));
  auto key_pem = bio_text(key_bio.get());
  auto certificate_pem = bio_text(certificate_bio.get());
  if (!key_pem || !certificate_pem)
    return std::unexpected(openssl_error("failed to encode the identity"));
  return GeneratedIdentity{std::move(*key_pem), std::move(*certificate_pem)};
}

std::expected<void, std::string> ensure_identity(const std::filesystem::path& state_dir) {
  const auto certificate_file = state_dir / kCertificateFile;
  const auto key_file = state_dir / kKeyFile;
  // exists() follows links: a dangling link counts as missing, a directory as present.
  std::error_code ignored;
  const bool have_certificate = std::filesystem::exists(certificate_file, ignored);
  const bool have_key = std::filesystem::exists(key_file, ignored);
  // When exactly one file is present, nothing is generated. When both are present, the function
  // returns without reading them, because load_tls_context checks their content.
  if (have_certificate != have_key)
    return std::unexpected("incomplete TLS identity; restore the missing certificate/key");
  if (have_certificate) return {};

  auto identity = generate_identity();
  if (!identity) return std::unexpected(identity.error());
  // The key goes first and exclusively: an existing key is never overwritten.
  if (auto written =
          write_text_file(key_file, identity->key_pem, core::FileCreation::exclusive, 0600);
      !written)
    return written;
  // The certificate may replace a file that appeared meanwhile. If this write fails, the key
  // stays, and the next start reports the incomplete identity.
  return write_text_file(certificate_file, identity->certificate_pem, core::FileCreation::replace,
                         0666);
}

std::expected<boost::asio::ssl::context, std::string> load_tls_context(
    const std::filesystem::path& certificate_file, const std::filesystem::path& key_file) {
  // Both files are read before any parsing, so a missing or unreadable file is reported first,
  // with its path.
  const auto certificate_text = read_text_file(certificate_file);
  if (!certificate_text) return std::unexpected(certificate_text.error());
  const auto key_text = read_text_file(key_file);
  if (!key_text) return std::unexpected(key_text.error());

  std::vector<X509Ptr> chain;
  // Blocks with other labels are skipped, but a CERTIFICATE block that fails to decode ends the
  // load. The file's order is kept: the first certificate is served as the leaf and the rest as
  // its chain.
  for (const auto& block : pem_blocks(*certificate_text)) {
    if (block.label != "CERTIFICATE") continue;
    const auto der = pem_payload(block);
    if (!der)
      return std::unexpected("malformed certificate block in " + core::path_text(certificate_file));
    const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
    // d2i_X509 reads one DER certificate; any bytes after it in the payload are ignored.
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
    if (!certificate) return std::unexpected(openssl_error("malformed certificate"));
    chain.push_back(std::move(certificate));
  }

  std::optional<std::pair<int, std::string>> key_der;
  int key_blocks = 0;
  // Unlike certificates, a key block whose PEM fails to decode is skipped silently. Blocks with
  // other labels are ignored too, such as an encrypted key's.
  for (const auto& block : pem_blocks(*key_text)) {
    int type = 0;
    // PKCS#8 blocks carry their algorithm, so EVP_PKEY_NONE marks them for d2i_AutoPrivateKey. The
    // two traditional labels name the type for d2i_PrivateKey.
    if (block.label == "PRIVATE KEY") {
      type = EVP_PKEY_NONE;
    } else if (block.label == "RSA PRIVATE KEY") {
      type = EVP_PKEY_RSA;
    } else if (block.label == "EC PRIVATE KEY") {
      type = EVP_PKEY_EC;
    } else {
      continue;
    }
    auto der = pem_payload(block);
    if (!der) continue;
    ++key_blocks;
    key_der.emplace(type, std::move(*der));
  }
  // Exactly one decodable key is required; none, or two such blocks, gives the same refusal.
  // key_der is therefore always set when this check passes.
  if (key_blocks != 1) return std::unexpected("private key format not supported");

  const auto* cursor = reinterpret_cast<const unsigned char*>(key_der->second.data());
  const long size = static_cast<long>(key_der->second.size());
  PkeyPtr key(key_der->first == EVP_PKEY_NONE
                  ? d2i_AutoPrivateKey(nullptr, &cursor, size)
                  : d2i_PrivateKey(key_der->first, nullptr, &cursor, size));
  if (!key) return std::unexpected(openssl_error("unusable private key"));

  SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) return std::unexpected(openssl_error("failed to create the TLS context"));
  // The server asks for no client certificate.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  // Minimum and maximum are both 1.3, so a client without TLS 1.3 fails the handshake.
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1)
    return std::unexpected(openssl_error("failed to restrict the TLS version"));
  // An empty chain is caught only here, after the key was parsed, so a file with no certificates
  // beside a bad key reports the key.
  if (chain.empty())
    return std::unexpected("no certificate in " + core::path_text(certificate_file));
  // Both calls take their own reference to each certificate, so the chain vector may free its
  // copies when this returns.
  if (SSL_CTX_use_certificate(context.get(), chain.front().get()) != 1)
    return std::unexpected(openssl_error("certificate refused"));
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(context.get(), chain[i].get()) != 1)
      return std::unexpected(openssl_error("certificate chain refused"));
  // check_private_key compares the key with the leaf certificate's public key and refuses a pair
  // that does not match.
  if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1)
    return std::unexpected(openssl_error("private key does not match the certificate"));
  SSL_CTX_set_alpn_select_cb(context.get(), select_alpn, nullptr);
  // The native handle is released to asio's context, which from then on owns and frees it.
  return boost::asio::ssl::context(context.release());
}

std::expected<boost::asio::ssl::context, std::string> tls_identity(
    const std::filesystem::path& state_dir) {
  if (auto made = ensure_identity(state_dir); !made) return std::unexpected(made.error());
  return load_tls_context(state_dir / kCertificateFile, state_dir / kKeyFile);
}

}  // namespace ostrevo::server
