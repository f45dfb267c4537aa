// Start-up steps of the service that need no network: the listen address and the receive
// directory.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrevo::server {

// "a.b.c.d:port" or "[v6]:port"; host names are not accepted.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen(std::string_view text);

// The receive directory from `env_root` (OSTREVO_RECEIVE_ROOT, when set), else the one JSON
// string of receive-root.json, else "received" in the state directory, which is created only
// when neither is configured. Returns the canonical absolute path.
std::expected<std::filesystem::path, std::string> resolve_receive_root(
    const std::filesystem::path& state_dir, const std::optional<std::string>& env_root);

}  // namespace ostrevo::server
