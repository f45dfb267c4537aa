// Feeds arbitrary bodies to the JSON record reader and checks its verdict against Boost.JSON's
// own document parser: syntax faults are 400, records that read back hold the document's values.
#include "http/record.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Described below in the order name, size, path; an accepted JSON array has to hold its values in
// this same order.
struct FuzzRecord {
  std::string name;
  std::uint64_t size = 0;
  std::string path;
  static constexpr std::string_view record_name = "FuzzRecord";
};
BOOST_DESCRIBE_STRUCT(FuzzRecord, (), (name, size, path))

void check(bool condition) {
  // Aborting makes the fuzzer record the input as a crash.
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  ostrevo::server::Request request;
  request.method = "POST";
  request.path = "/";
  request.headers = {{"content-type", "application/json"}};
  const auto read = ostrevo::server::read_json_record<FuzzRecord>(request, body);

  boost::json::parse_options options;
  // Boost.JSON's own parse, limited to depth 128, is the reference that the reader's verdict is
  // checked against.
  options.max_depth = 128;
  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(body, ec, {}, options);

  if (!read) {
    const auto& refusal = read.error();
    // 400 exactly when the reference parser rejects the text, 422 when it is valid JSON that does
    // not fit the record; either way the body names a line.
    check(refusal.status == (ec ? 400u : 422u));
    check(refusal.body.find(" at line ") != std::string::npos);
    return 0;
  }
  check(!ec);
  if (document.is_array()) {
    const auto& array = document.get_array();
    check(array.size() == 3);
    check(array[0].as_string() == read->name);
    check(array[1].to_number<std::uint64_t>() == read->size);
    check(array[2].as_string() == read->path);
  } else {
    const auto& object = document.as_object();
    check(object.at("name").as_string() == read->name);
    check(object.at("size").to_number<std::uint64_t>() == read->size);
    check(object.at("path").as_string() == read->path);
  }
  return 0;
}
