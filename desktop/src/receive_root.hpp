// The receive directory: where start-up finds it and how receive-root.json stores it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrevo {

inline constexpr std::string_view kReceiveRootFile = "receive-root.json";

// OSTREVO_RECEIVE_ROOT as given (even empty); else the string stored in receive-root.json;
// else "received" in the state directory, created (with parents) only when neither the
// variable nor the file exists.
std::filesystem::path resolve_receive_root(const std::filesystem::path& state_dir);

// The contents of receive-root.json when it is exactly one JSON string (white space around it
// allowed) of valid UTF-8.
std::optional<std::string> parse_receive_root_file(std::string_view text);

// The compact JSON string for a path, or "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> receive_root_json(std::string_view path);

}  // namespace ostrevo
