/*
 * Turns the listen text into a TCP endpoint and checks the receive directory before the service
 * binds. parse_listen splits at the last colon, so a bracketed IPv6 host may hold colons of its
 * own, and it parses the port before the host. resolve_receive_root takes the choice made in core,
 * then checks that choice and makes it canonical.
 */
#include "app/startup.hpp"

#include "ostrevo/core/errors.hpp"
#include "ostrevo/core/receive_root_setting.hpp"
#include "ostrevo/core/utf8.hpp"

#include <charconv>
#include <system_error>

namespace ostrevo::server {
namespace {

// Accepts one to five ASCII digits and nothing else. Leading zeros pass, so "00080" gives 80, and
// "0" gives port 0. Five digits always fit in unsigned, so from_chars cannot overflow; "99999"
// parses and is then refused by the range check.
std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> parse_listen(std::string_view text) {
  // The last colon is used, so "[::1]:8080" splits before "8080" and the address keeps its own
  // colons.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  boost::system::error_code error;
  // Only a bracketed host is read as IPv6. An unbracketed "::1" keeps its colons, fails the
  // digit-and-dot filter below and is refused; "[]" has size 2 and is refused the same way.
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
  const core::ReceiveRootChoice choice = core::choose_receive_root(state_dir, env_root);
  if (choice.default_not_created) {
    return std::unexpected(core::os_error_text(choice.default_not_created));
  }
  const fs::path& root = choice.path;
  // A NUL byte (possible through a "\u0000" escape in receive-root.json) would cut the path
  // short in every system call, so such a path names no directory at all.
  std::error_code error;
  const bool has_nul = root.native().find('\0') != std::string::npos;
  if (has_nul || !fs::is_directory(root, error))
    return std::unexpected("receive directory unavailable: " + core::path_text(root));
  // canonical resolves links and dot segments, so the result is the directory's real location. An
  // error from either call ends in its OS text.
  fs::path canonical = fs::canonical(fs::absolute(root, error), error);
  if (error) return std::unexpected(core::os_error_text(error));
  return canonical;
}

}  // namespace ostrevo::server
