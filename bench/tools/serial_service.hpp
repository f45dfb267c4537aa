// The reference for the receiver's runtime: the same work per request as the receiver's signed
// routes for items, content upload and verification (signature check with its store calls,
// device lookup, item lookup, file steps with fdatasync, compare-and-set commit), every step in
// the receiver's order, each store call on its own fresh connection, but all of it serially on
// the one thread that also does the TLS and HTTP work. Only what the benchmarks send is served.
#pragma once

#include "api/receive_root.hpp"
#include "http/http.hpp"
#include "ostrevo/core/store.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrevo::bench {

// What a server does with one complete request.
using Handler = std::function<server::Response(server::Request& request, std::string_view body)>;

class SerialService {
 public:
  // A fresh store under `state_dir` with `device_id` paired under `public_key_base64` and its
  // batch "bench" declared; files go under `receive_root`.
  static std::expected<SerialService, std::string> prepare(
      const std::filesystem::path& state_dir, const std::filesystem::path& receive_root,
      const std::string& device_id, const std::string& public_key_base64);

  // POST /v1/items, GET /v1/items/:id, PUT /v1/items/:id/content, POST /v1/items/:id/verify.
  server::Response handle(server::Request& request, std::string_view body) const;

 private:
  SerialService(core::ReceiverStore store, std::filesystem::path receive_root)
      : store_(std::move(store)), receive_root_(std::move(receive_root)) {}
  // The signature check of every signed route; nullopt when the request may go on.
  std::optional<server::Response> check_signature(server::Request& request,
                                                  std::string_view body) const;
  server::Response declare(const server::Request& request, std::string_view body) const;
  server::Response status(const server::Request& request, const std::string& item_id) const;
  server::Response upload(const server::Request& request, const std::string& item_id,
                          std::string_view body) const;
  server::Response verify(const server::Request& request, const std::string& item_id) const;
  std::expected<api::ReceiveRoot, unsigned> root_for(const std::string& batch_id) const;
  // The authenticated device's item, or the status to answer (401, 404 or 500). One thread
  // serves everything, so the item's lock would never wait: none is taken.
  std::expected<core::ReceiveItem, unsigned> owned_item(const server::Request& request,
                                                        const std::string& item_id) const;

  core::ReceiverStore store_;
  std::filesystem::path receive_root_;
};

// A server that reads each request whole and answers 200 without doing anything with it: what
// the client alone can send.
server::Response discard(server::Request& request, std::string_view body);

}  // namespace ostrevo::bench
