// In-process fixture for the batch, item, upload and verification handlers: a temporary
// state directory and receive root, two paired devices, and requests carrying the headers
// that the signature check sets.
#pragma once

#include "api/batches.hpp"
#include "api/items.hpp"
#include "api/service_state.hpp"
#include "api/upload.hpp"
#include "api/verify.hpp"
#include "http/http.hpp"
#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/store.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace ostrevo::test {

namespace fs = std::filesystem;

// Owns a fresh directory under the system temporary directory and removes it, with everything in
// it, on destruction. Copying is deleted so that only one owner ever removes it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // handed over through data().
    std::string pattern = (fs::temp_directory_path() / "ostrevo-upload-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // canonical turns the created path into an absolute path with every symbolic link in it
    // resolved.
    path_ = fs::canonical(pattern);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;  // best effort: a leftover temp dir fails nothing
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's contents with exactly these bytes, creating the file if needed.
inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A paired device as requests present it: its id, plus the public key sent in the headers.
struct Phone {
  std::string id;
  std::string key;
};

inline const Phone kPhoneA{"phone-a", "a2V5LWE="};
inline const Phone kPhoneB{"phone-b", "a2V5LWI="};

// Each test gets its own temporary tree: a state directory holding the store, and a receive root
// where batches land. Members are built in declaration order, so temp_ exists before the
// constructor body uses it. For the same reason state_ is destroyed before io_, whose executors it
// holds.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    fs::create_directories(root_dir());
    // Each phone is paired through its own one-time invitation, all at the fixed time kNow. Any
    // failure aborts construction of the test.
    auto opened = core::ReceiverStore::open(temp_.path() / "state");
    if (!opened) throw std::runtime_error("store: " + opened.error().text());
    for (const auto& phone : {kPhoneA, kPhoneB}) {
      auto invitation = opened->create_pairing(kNow);
      if (!invitation) throw std::runtime_error("pairing: " + invitation.error().text());
      auto paired = opened->pair_device(invitation->pairing_id, invitation->one_time_secret,
                                        {phone.id, phone.id + " name", "android", phone.key}, kNow);
      // pair_device can report failure either as an error or as a false value, and both abort.
      if (!paired || !*paired) throw std::runtime_error("pair_device failed");
    }
    // Blocking steps run on the test's own loop, so running the loop runs them too.
    state_ = api::ServiceState::make(*opened, root_dir(), io_.get_executor(), io_.get_executor(),
                                     io_.get_executor());
  }

  static constexpr std::int64_t kNow = 1'700'000'000;

  fs::path root_dir() const { return temp_.path() / "received"; }
  const core::ReceiverStore& store() const { return *state_.store; }
  // Where an item's bytes collect before verification: <root>/.ostrevo/partial/<item id>.part.
  fs::path partial_file(std::string_view item_id) const {
    return root_dir() / ".ostrevo" / "partial" / (std::string(item_id) + ".part");
  }

  // Every helper starts from this POST and then changes the method, headers or body it needs.
  static server::Request request(const Phone& phone) {
    server::Request r;
    r.method = "POST";
    r.path = "/";
    r.headers = {{"x-device-id", phone.id}, {"x-device-public-key", phone.key}};
    return r;
  }

  // Runs the handler until it finishes or can make no more progress; an unfinished request
  // (one waiting for a lock that nobody releases) fails the test instead of hanging it.
  server::Response run(boost::asio::awaitable<server::Response> handler) {
    auto done = boost::asio::co_spawn(io_, std::move(handler), boost::asio::use_future);
    drain();
    // wait_for with zero only looks. The loop runs on this thread, so blocking in get() on an
    // unfinished handler would never return.
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "request did not finish";
      // Status 0 matches no expected code, so the caller's own status check fails as well.
      return server::Response::bare(0);
    }
    return done.get();
  }

  void drain() {
    // poll leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing. restart lets each drain run whatever has become ready since the last one.
    io_.restart();
    // poll runs only handlers that are ready and never waits, so a request blocked on a lock stays
    // queued.
    io_.poll();
  }

  unsigned create_batch(const Phone& phone, std::string batch_id,
                        std::string directory = "Photos") {
    auto r = request(phone);
    // The source id is "src-" plus the batch id. Only the HTTP status is returned.
    return run(api::create_batch(state_, r,
                                 {batch_id, "src-" + batch_id, phone.id, std::move(directory)}))
        .status;
  }

  server::Response create_item(const Phone& phone, const api::ItemRequest& body) {
    auto r = request(phone);
    return run(api::create_item(state_, r, body));
  }

  static api::ItemRequest item_request(std::string item_id, std::string batch_id,
                                       std::string_view content, std::string relative_path) {
    // The declared size and SHA-256 both come from content, so uploads and verification are judged
    // against exactly these bytes.
    return {item_id,
            batch_id,
            "src-" + item_id,
            content.size(),
            core::sha256_hex(content),
            std::move(relative_path)};
  }

  server::Response upload(const Phone& phone, const std::string& item_id,
                          std::optional<std::string> range, std::string body) {
    auto r = request(phone);
    r.method = "PUT";
    // Without a range, the request carries no content-range header at all.
    if (range) r.headers.emplace_back("content-range", *range);
    r.body = std::make_shared<const std::string>(std::move(body));
    return run(api::upload_item(state_, r, item_id));
  }

  // Sends `content[start, end]` as one range of an item of `total` bytes.
  server::Response upload_range(const Phone& phone, const std::string& item_id,
                                std::string_view content, std::size_t start, std::size_t end) {
    // The end is inclusive. For example, start 100 and end 199 of a 1000-byte item send "bytes
    // 100-199/1000" with 100 body bytes.
    return upload(phone, item_id,
                  "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                      std::to_string(content.size()),
                  std::string(content.substr(start, end - start + 1)));
  }

  server::Response verify(const Phone& phone, const std::string& item_id) {
    auto r = request(phone);
    return run(api::verify_item(state_, r, item_id));
  }

  server::Response revalidate(const Phone& phone, const std::string& item_id) {
    auto r = request(phone);
    return run(api::revalidate_item(state_, r, item_id));
  }

  server::Response status(const Phone& phone, const std::string& item_id) {
    auto r = request(phone);
    r.method = "GET";
    return run(api::item_status(state_, r, item_id));
  }

  core::ReceiveItem stored_item(const std::string& item_id, const Phone& phone = kPhoneA) const {
    // Throws on a store error, or when the phone owns no such item, so a test never reads a
    // missing row.
    auto item = store().item_owned_by_device(item_id, phone.id);
    if (!item || !*item) throw std::runtime_error("item not stored: " + item_id);
    return **item;
  }

  // A batch "b1" of phone A with one item "it1" holding `content` at `relative_path`.
  void declare_item(std::string_view content, std::string relative_path = "DCIM/a.jpg",
                    std::string item_id = "it1") {
    // Expects 201 for the batch and 200 for the item; anything else throws and ends the test.
    if (create_batch(kPhoneA, "b1") != 201) throw std::runtime_error("batch not created");
    const auto answer = create_item(kPhoneA, item_request(item_id, "b1", content, relative_path));
    if (answer.status != 200) throw std::runtime_error("item not created");
  }

  TempDir temp_;
  boost::asio::io_context io_;
  api::ServiceState state_;
};

}  // namespace ostrevo::test
