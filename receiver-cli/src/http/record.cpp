#include "http/record.hpp"

#include "http/headers.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace ostrevo::server {

namespace {

using ErrorCode = boost::system::error_code;
using JsonText = boost::json::string_view;

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
// As deep as a typical JSON reader nests before it gives up; deeper input is a syntax fault.
constexpr std::size_t kMaxDepth = 128;

boost::json::parse_options strict_options() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

// Accepts every well-formed document; the parser reports the syntax faults.
struct SyntaxHandler {
  static constexpr std::size_t max_object_size = kUnlimited;
  static constexpr std::size_t max_array_size = kUnlimited;
  static constexpr std::size_t max_key_size = kUnlimited;
  static constexpr std::size_t max_string_size = kUnlimited;
  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) { return true; }
  bool on_object_end(std::size_t, ErrorCode&) { return true; }
  bool on_array_begin(ErrorCode&) { return true; }
  bool on_array_end(std::size_t, ErrorCode&) { return true; }
  bool on_key_part(JsonText, std::size_t, ErrorCode&) { return true; }
  bool on_key(JsonText, std::size_t, ErrorCode&) { return true; }
  bool on_string_part(JsonText, std::size_t, ErrorCode&) { return true; }
  bool on_string(JsonText, std::size_t, ErrorCode&) { return true; }
  bool on_number_part(JsonText, ErrorCode&) { return true; }
  bool on_int64(std::int64_t, JsonText, ErrorCode&) { return true; }
  bool on_uint64(std::uint64_t, JsonText, ErrorCode&) { return true; }
  bool on_double(double, JsonText, ErrorCode&) { return true; }
  bool on_bool(bool, ErrorCode&) { return true; }
  bool on_null(ErrorCode&) { return true; }
  bool on_comment_part(JsonText, ErrorCode&) { return true; }
  bool on_comment(JsonText, ErrorCode&) { return true; }
};

// What a value turned out to be, for type checks and messages.
struct Found {
  enum class Kind {
    text,
    unsigned_integer,
    negative_integer,
    floating,
    boolean,
    null,
    map,
    sequence
  };
  Kind kind;
  std::string_view text;  // the string's value or the number's source text
  std::uint64_t number = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::text:
        return "string " + json_quote(text);
      case Kind::unsigned_integer:
      case Kind::negative_integer:
        return "integer `" + std::string(text) + "`";
      case Kind::floating:
        return "floating point `" + std::string(text) + "`";
      case Kind::boolean:
        return "boolean `" + std::string(text) + "`";
      case Kind::null:
        return "null";
      case Kind::map:
        return "map";
      case Kind::sequence:
        return "sequence";
    }
    return {};
  }
};

// Fills the record's fields from the top-level object or array and stops at the first value
// that does not fit, with `message` saying why.
class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = kUnlimited;
  static constexpr std::size_t max_array_size = kUnlimited;
  static constexpr std::size_t max_key_size = kUnlimited;
  static constexpr std::size_t max_string_size = kUnlimited;

  RecordHandler(std::string_view record_name, std::span<const RecordField> fields)
      : record_name_(record_name), fields_(fields), seen_(fields.size(), false) {}

  const std::string& message() const { return message_; }
  // When a callback refuses, the parser reports how far it had read: past a number, but only
  // up to the start of a literal, the opening "{" or "[", the closing quote of a string or key,
  // or the closing "}" or "]". This is what lies between there and the end of the token.
  std::size_t position_adjustment() const { return adjustment_; }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }

  bool on_object_begin(ErrorCode& ec) {
    if (depth_ == 0) {
      top_ = Top::object;
    } else if (!value({Found::Kind::map, {}}, ec)) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool on_object_end(std::size_t, ErrorCode& ec) {
    if (--depth_ != 0) return true;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen_[i]) {
        adjustment_ = 1;
        return fail(ec, "missing field `" + std::string(fields_[i].name) + "`");
      }
    }
    return true;
  }

  bool on_array_begin(ErrorCode& ec) {
    if (depth_ == 0) {
      top_ = Top::array;
    } else if (!value({Found::Kind::sequence, {}}, ec)) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool on_array_end(std::size_t, ErrorCode& ec) {
    if (--depth_ != 0 || element_ == fields_.size()) return true;
    adjustment_ = 1;
    return fail(ec, "invalid length " + std::to_string(element_) + ", expected " + expected());
  }

  bool on_key_part(JsonText part, std::size_t, ErrorCode&) {
    if (depth_ == 1) text_.append(part.data(), part.size());
    return true;
  }

  bool on_key(JsonText part, std::size_t, ErrorCode& ec) {
    if (depth_ != 1) return true;
    text_.append(part.data(), part.size());
    current_.reset();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name != text_) continue;
      if (seen_[i]) {
        adjustment_ = 1;
        return fail(ec, "duplicate field `" + text_ + "`");
      }
      current_ = i;
    }
    text_.clear();
    return true;
  }

  bool on_string_part(JsonText part, std::size_t, ErrorCode&) {
    if (depth_ <= 1) text_.append(part.data(), part.size());
    return true;
  }

  bool on_string(JsonText part, std::size_t, ErrorCode& ec) {
    if (depth_ > 1) return true;
    text_.append(part.data(), part.size());
    const bool ok = value({Found::Kind::text, text_}, ec);
    text_.clear();
    return ok;
  }

  bool on_number_part(JsonText part, ErrorCode&) {
    if (depth_ <= 1) number_.append(part.data(), part.size());
    return true;
  }

  bool on_int64(std::int64_t number, JsonText part, ErrorCode& ec) {
    if (depth_ > 1) return true;
    number_.append(part.data(), part.size());
    // "-0" arrives as zero but is written as a negative number; it is no unsigned integer.
    Found found{Found::Kind::negative_integer, number_};
    if (number_.starts_with('-') && number == 0) {
      found.kind = Found::Kind::floating;
    } else if (number >= 0) {
      found = {Found::Kind::unsigned_integer, number_, static_cast<std::uint64_t>(number)};
    }
    return number_value(found, ec);
  }

  bool on_uint64(std::uint64_t number, JsonText part, ErrorCode& ec) {
    if (depth_ > 1) return true;
    number_.append(part.data(), part.size());
    return number_value({Found::Kind::unsigned_integer, number_, number}, ec);
  }

  // Integers beyond the 64-bit ranges arrive here as well.
  bool on_double(double, JsonText part, ErrorCode& ec) {
    if (depth_ > 1) return true;
    number_.append(part.data(), part.size());
    return number_value({Found::Kind::floating, number_}, ec);
  }

  bool on_bool(bool flag, ErrorCode& ec) {
    return depth_ > 1 || value({Found::Kind::boolean, flag ? "true" : "false"}, ec);
  }
  bool on_null(ErrorCode& ec) { return depth_ > 1 || value({Found::Kind::null, {}}, ec); }
  bool on_comment_part(JsonText, ErrorCode&) { return true; }
  bool on_comment(JsonText, ErrorCode&) { return true; }

 private:
  enum class Top { none, object, array };

  std::string expected() const {
    std::string text = "struct " + std::string(record_name_);
    if (top_ == Top::array) text += " with " + std::to_string(fields_.size()) + " elements";
    return text;
  }

  bool fail(ErrorCode& ec, std::string message) {
    message_ = std::move(message);
    ec = make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  bool number_value(const Found& found, ErrorCode& ec) {
    const bool ok = value(found, ec);
    number_.clear();
    return ok;
  }

  // A value at the top level or directly inside the top-level object or array.
  bool value(const Found& found, ErrorCode& ec) {
    switch (found.kind) {
      case Found::Kind::unsigned_integer:
      case Found::Kind::negative_integer:
      case Found::Kind::floating:
        adjustment_ = 0;
        break;
      case Found::Kind::boolean:
        adjustment_ = found.text.size();
        break;
      case Found::Kind::null:
        adjustment_ = 4;
        break;
      default:
        adjustment_ = 1;
    }
    if (depth_ == 0) {
      return fail(ec, "invalid type: " + found.describe() + ", expected " + expected());
    }
    std::size_t index = 0;
    if (top_ == Top::object) {
      if (!current_) return true;  // a key the record does not declare
      index = *current_;
      current_.reset();
    } else {
      if (element_ == fields_.size()) {
        return fail(ec,
                    "invalid length " + std::to_string(element_ + 1) + ", expected " + expected());
      }
      index = element_++;
    }
    seen_[index] = true;
    const RecordField& field = fields_[index];
    const std::string prefix = std::string(field.name) + ": ";
    if (field.text) {
      if (found.kind != Found::Kind::text) {
        return fail(ec, prefix + "invalid type: " + found.describe() + ", expected a string");
      }
      field.text->assign(found.text);
      return true;
    }
    if (found.kind == Found::Kind::negative_integer) {
      return fail(ec, prefix + "invalid value: " + found.describe() + ", expected u64");
    }
    if (found.kind != Found::Kind::unsigned_integer) {
      return fail(ec, prefix + "invalid type: " + found.describe() + ", expected u64");
    }
    *field.number = found.number;
    return true;
  }

  std::string_view record_name_;
  std::span<const RecordField> fields_;
  std::vector<bool> seen_;
  std::size_t depth_ = 0;
  Top top_ = Top::none;
  std::optional<std::size_t> current_;
  std::size_t element_ = 0;
  std::string text_;
  std::string number_;
  std::string message_;
  std::size_t adjustment_ = 0;
};

// " at line L column C" for the point the reader had reached: lines count from 1, the column
// is the number of bytes read on the current line.
std::string position(std::string_view body, std::size_t consumed) {
  const std::string_view read = body.substr(0, std::min(consumed, body.size()));
  const auto line = 1 + std::count(read.begin(), read.end(), '\n');
  const auto last_newline = read.rfind('\n');
  const auto column =
      last_newline == std::string_view::npos ? read.size() : read.size() - last_newline - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string syntax_detail(const ErrorCode& ec) {
  if (ec == boost::json::error::incomplete) return "EOF while parsing a value";
  if (ec == boost::json::error::extra_data) return "trailing characters";
  return ec.message();
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::ranges::all_of(text, [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

bool has_json_content_type(const Request& request) {
  // A value that is not text cannot be read as a media type at all.
  const std::string* value = text_header(request.headers, "content-type");
  if (!value) return false;
  const std::string_view essence = trim(std::string_view(*value).substr(0, value->find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  const auto plus = subtype.rfind('+');
  return iequals(subtype, "json") ||
         (plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json"));
}

Response unsupported_media_type() {
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response body_read_refusal(BodyError error) {
  if (error == BodyError::too_large) {
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  return Response::text(400, "Failed to buffer the request body: " + std::string(to_string(error)));
}

std::expected<void, Response> read_record_fields(const Request& request, std::string_view body,
                                                 std::string_view record_name,
                                                 std::span<const RecordField> fields) {
  if (!has_json_content_type(request)) return std::unexpected(unsupported_media_type());

  // Well-formedness is settled over the whole body first, so a syntax fault anywhere wins over
  // a value that does not fit the record.
  {
    boost::json::basic_parser<SyntaxHandler> parser(strict_options());
    ErrorCode ec;
    const std::size_t consumed = parser.write_some(false, body.data(), body.size(), ec);
    if (!ec && body.substr(consumed).find_first_not_of(" \t\r\n") != std::string_view::npos) {
      // The parser stops after one complete value; anything but white space may not follow.
      ec = boost::json::error::extra_data;
    }
    if (ec) {
      // The column names the offending byte itself, or the end of the body.
      return std::unexpected(Response::text(
          400, "Failed to parse the request body as JSON: " + syntax_detail(ec) +
                   position(body, consumed < body.size() ? consumed + 1 : consumed)));
    }
  }

  boost::json::basic_parser<RecordHandler> parser(strict_options(), record_name, fields);
  ErrorCode ec;
  const std::size_t consumed = parser.write_some(false, body.data(), body.size(), ec);
  if (ec) {
    const std::string& message = parser.handler().message();
    return std::unexpected(
        Response::text(422, "Failed to deserialize the JSON body into the target type: " +
                                (message.empty() ? ec.message() : message) +
                                position(body, consumed + parser.handler().position_adjustment())));
  }
  return {};
}

std::string json_quote(std::string_view text) {
  return boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

}  // namespace ostrevo::server
