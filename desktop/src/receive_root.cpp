#include "receive_root.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "file_system.hpp"
#include "utf8.hpp"

namespace ostrevo {

std::optional<std::string> parse_receive_root_file(std::string_view text) {
  boost::json::error_code error;
  // Boost.JSON rejects invalid UTF-8 inside strings, and anything but white space after the
  // value, which is what this file may hold.
  const boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_string()) return std::nullopt;
  const boost::json::string& path = value.get_string();
  if (!is_utf8(text)) return std::nullopt;
  return std::string(path.data(), path.size());
}

std::expected<std::string, std::string> receive_root_json(std::string_view path) {
  if (!is_utf8(path)) {
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  return boost::json::serialize(boost::json::string(path));
}

std::filesystem::path resolve_receive_root(const std::filesystem::path& state_dir) {
  const char* from_environment = std::getenv("OSTREVO_RECEIVE_ROOT");
  if (from_environment != nullptr) return std::filesystem::path(from_environment);

  const std::filesystem::path file = state_dir / kReceiveRootFile;
  std::filesystem::path root = state_dir / "received";
  if (auto text = read_file(file)) {
    if (auto stored = parse_receive_root_file(*text)) root = *stored;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // The receiver reports a missing directory itself, so a failure here needs no message.
    (void)create_dir_all(root);
  }
  return root;
}

}  // namespace ostrevo
