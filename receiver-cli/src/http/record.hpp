// Strict reading of JSON request bodies into flat records. A record is a struct of std::string
// and std::uint64_t members described with BOOST_DESCRIBE_STRUCT and naming itself in
// `static constexpr std::string_view record_name`.
#pragma once

#include "http/http.hpp"
#include "ostrevo/core/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ostrevo::server {

// The body limit of a public JSON route (2 MiB).
inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

// One member of a record as the reader fills it.
struct RecordField {
  std::string_view name;
  std::string* text = nullptr;      // set for a text member
  std::uint64_t* number = nullptr;  // set for an unsigned member
};

// True when `content-type` names application/json or an application/...+json type.
bool has_json_content_type(const Request& request);

// The refusal texts of the JSON reading, each as a text/plain response.
Response unsupported_media_type();            // 415
Response body_read_refusal(BodyError error);  // 413 for too_large, else 400

// Checks the content type, then parses `body` strictly into `fields` (every field required,
// given once, of its type; other keys ignored; an array of exactly the fields' values in order
// accepted). The refusal is the router's answer: 415, 400 or 422 with its text.
std::expected<void, Response> read_record_fields(const Request& request, std::string_view body,
                                                 std::string_view record_name,
                                                 std::span<const RecordField> fields);

template <class Record>
std::expected<Record, Response> read_json_record(const Request& request, std::string_view body) {
  Record record{};
  std::vector<RecordField> fields;
  boost::mp11::mp_for_each<boost::describe::describe_members<Record, boost::describe::mod_public>>(
      [&](auto member) {
        auto& value = record.*member.pointer;
        using Value = std::remove_cvref_t<decltype(value)>;
        static_assert(std::same_as<Value, std::string> || std::same_as<Value, std::uint64_t>,
                      "record members are std::string or std::uint64_t");
        if constexpr (std::same_as<Value, std::string>) {
          fields.push_back(RecordField{member.name, &value, nullptr});
        } else {
          fields.push_back(RecordField{member.name, nullptr, &value});
        }
      });
  if (auto read = read_record_fields(request, body, Record::record_name, fields); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return record;
}

// The whole JSON reading of a route: content type, body within `limit` (unless the body was
// read already, as the signature check does), then the record.
template <class Record>
boost::asio::awaitable<std::expected<Record, Response>> extract_json_record(Request& request,
                                                                            std::size_t limit) {
  if (!has_json_content_type(request)) co_return std::unexpected(unsupported_media_type());
  if (!request.body) {
    auto body = co_await request.read_body(limit);
    if (!body) co_return std::unexpected(body_read_refusal(body.error()));
  }
  co_return read_json_record<Record>(
      request, request.body ? std::string_view(*request.body) : std::string_view());
}

// JSON string literal of `text` (quotes and escapes).
std::string json_quote(std::string_view text);

}  // namespace ostrevo::server
