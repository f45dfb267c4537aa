// In-process fixture for the router, the signature check and the public handlers: a temporary
// state directory, an RSA key that signs like a phone, requests with a body source that
// honours the read limit, and a test-controlled clock.
#pragma once

#include "api/auth.hpp"
#include "api/clock.hpp"
#include "api/routes.hpp"
#include "api/service_state.hpp"
#include "http/http.hpp"
#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ostrevo::router_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ostrevo-router-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;  // a leftover temporary directory fails nothing
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An RSA key pair as a phone holds it.
class RsaKey {
 public:
  explicit RsaKey(unsigned bits = 2048) : key_(EVP_RSA_gen(bits), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("RSA key generation failed");
  }

  // Padded standard Base64 of the DER SubjectPublicKeyInfo.
  std::string public_key() const {
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key_.get(), &der);
    if (size <= 0) throw std::runtime_error("i2d_PUBKEY failed");
    std::string text = core::base64_encode(der, static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return text;
  }

  // Base64 of the RSASSA-PKCS1-v1_5 SHA-256 signature.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, data, message.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    std::vector<unsigned char> signature(size);
    if (EVP_DigestSign(context.get(), signature.data(), &size, data, message.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    return core::base64_encode(signature.data(), size);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Keys are slow to make; every test shares these two.
inline const RsaKey& phone_key() {
  static const RsaKey key;
  return key;
}
inline const RsaKey& other_key() {
  static const RsaKey key;
  return key;
}

// The clock the signature check reads in these tests.
inline std::int64_t test_now = 1'700'000'000;
inline std::int64_t test_clock() {
  return test_now;
}

struct BodyReads {
  int count = 0;
};

// A request whose body source hands out `body` unless it exceeds the read limit.
inline server::Request make_request(std::string method, std::string path,
                                    server::Headers headers = {},
                                    std::optional<std::string> body = std::nullopt,
                                    std::shared_ptr<BodyReads> reads = nullptr) {
  server::Request request;
  request.method = std::move(method);
  const auto question = path.find('?');
  if (question != std::string::npos) {
    request.query = path.substr(question + 1);
    path.resize(question);
  }
  request.path = std::move(path);
  request.headers = std::move(headers);
  if (body) {
    auto shared = std::make_shared<const std::string>(std::move(*body));
    request.body_source = [shared, reads](std::size_t limit, server::BodyTerms)
        -> boost::asio::awaitable<std::expected<server::ReceivedBody, server::BodyError>> {
      if (reads) ++reads->count;
      if (shared->size() > limit) co_return std::unexpected(server::BodyError::too_large);
      co_return server::ReceivedBody{shared, std::nullopt};
    };
  }
  return request;
}

inline std::string header_value(const server::Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kDeviceId = "phone-1";

  ServiceTest() {
    fs::create_directories(temp_.path() / "received");
    auto opened = core::ReceiverStore::open(state_dir());
    if (!opened) throw std::runtime_error("store: " + opened.error().text());
    // Blocking steps run on the test's own loop, so running the loop runs them too.
    state_ = api::ServiceState::make(*opened, temp_.path() / "received", io_.get_executor(),
                                     io_.get_executor(), io_.get_executor());
    router_ = api::make_router(state_);
    // Requests through the router are checked against the wall clock.
    test_now = api::now();
  }

  fs::path state_dir() const { return temp_.path() / "state"; }
  const core::ReceiverStore& store() const { return *state_.store; }

  core::PairingInvitation invitation() {
    auto made = store().create_pairing(test_now);
    if (!made) throw std::runtime_error("pairing: " + made.error().text());
    return *made;
  }

  // Pairs `id` with `key` directly through the store.
  void pair(std::string_view id, const RsaKey& key = phone_key()) {
    const auto session = invitation();
    auto paired =
        store().pair_device(session.pairing_id, session.one_time_secret,
                            {std::string(id), "Phone", "android", key.public_key()}, test_now);
    if (!paired || !*paired) throw std::runtime_error("pair_device failed");
  }

  // The four signature headers for a request, signed at test_now unless told otherwise.
  static server::Headers signed_headers(std::string_view method, std::string_view path,
                                        std::string_view body, std::string nonce,
                                        std::string device_id = std::string(kDeviceId),
                                        const RsaKey& key = phone_key()) {
    const std::string message =
        api::signed_string(method, path, test_now, nonce, core::sha256_hex(body));
    return {{"x-device-id", std::move(device_id)},
            {"x-timestamp", std::to_string(test_now)},
            {"x-nonce", std::move(nonce)},
            {"x-signature", key.sign(message)}};
  }

  std::string fresh_nonce() { return "nonce-" + std::to_string(++nonce_counter_); }

  // A signed request through the whole router.
  server::Response send_signed(std::string method, std::string path, std::string body = {},
                               server::Headers extra = {}) {
    auto headers = signed_headers(method, path.substr(0, path.find('?')), body, fresh_nonce());
    headers.insert(headers.end(), extra.begin(), extra.end());
    auto request =
        make_request(std::move(method), std::move(path), std::move(headers), std::move(body));
    return run(router_(request));
  }

  server::Response run(boost::asio::awaitable<server::Response> task) {
    auto done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return done.get();
  }

  server::Response send(server::Request& request) { return run(router_(request)); }

  TempDir temp_;
  boost::asio::io_context io_;
  api::ServiceState state_;
  server::RequestHandler router_;
  int nonce_counter_ = 0;
};

}  // namespace ostrevo::router_test
