#include "server/startup.hpp"

#include "ostrevo/core/errors.hpp"
#include "server/text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace ostrevo::server {
namespace {

std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// The single JSON string of receive-root.json, or nullopt when the file is unreadable or
// holds anything else.
std::optional<std::string> configured_root(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_string()) return std::nullopt;
  return std::string(value.get_string());
}

// Creates the directory and its missing parents (0777 before the umask). Unlike
// std::filesystem::create_directories it reports the error mkdir itself gives, so a file in
// the way reads "File exists" rather than the library's own "Not a directory".
std::error_code make_directory_tree(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  const auto attempt = [&]() -> std::error_code {
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    const int error = errno;
    std::error_code ignored;
    if (std::filesystem::is_directory(dir, ignored)) return {};
    return {error, std::system_category()};
  };
  const std::error_code first = attempt();
  if (first != std::errc::no_such_file_or_directory) return first;
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return first;
  if (const auto parent_error = make_directory_tree(parent)) return parent_error;
  return attempt();
}

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> parse_listen(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  boost::system::error_code error;
  if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) {
    host = host.substr(1, host.size() - 2);
    const auto address = boost::asio::ip::make_address_v6(std::string(host), error);
    if (error) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(address, *port);
  }
  // inet_pton's dotted quad: exactly four decimal parts, no leading zeros, nothing else.
  if (host.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  const auto address = boost::asio::ip::make_address_v4(std::string(host), error);
  if (error) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, *port);
}

std::expected<std::filesystem::path, std::string> resolve_receive_root(
    const std::filesystem::path& state_dir, const std::optional<std::string>& env_root) {
  namespace fs = std::filesystem;
  const fs::path config_file = state_dir / "receive-root.json";
  std::error_code error;
  const bool configured = env_root.has_value() || fs::exists(config_file, error);

  fs::path root;
  if (env_root) {
    root = *env_root;
  } else if (auto from_file = configured_root(config_file)) {
    root = *from_file;
  } else {
    root = state_dir / "received";
  }

  if (!configured) {
    if (const auto made = make_directory_tree(root))
      return std::unexpected(core::os_error_text(made));
  }
  // A NUL byte (possible through a "\u0000" escape in receive-root.json) would cut the path
  // short in every system call, so such a path names no directory at all.
  const bool has_nul = root.native().find('\0') != std::string::npos;
  if (has_nul || !fs::is_directory(root, error))
    return std::unexpected("receive directory unavailable: " + display_path(root));
  fs::path canonical = fs::canonical(fs::absolute(root, error), error);
  if (error) return std::unexpected(core::os_error_text(error));
  return canonical;
}

}  // namespace ostrevo::server
