// The receive-directory setting: receive-root.json in the state directory, written by the
// desktop and read at the start of both programs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrevo::core {

inline constexpr std::string_view kReceiveRootFile = "receive-root.json";

// The path the setting's text holds when the text is exactly one JSON string (white space
// around it allowed) of valid UTF-8; nullopt for anything else.
std::optional<std::string> parse_receive_root_setting(std::string_view text);

// The setting's text for a path: a compact JSON string; nullopt when the path is not valid
// UTF-8.
std::optional<std::string> format_receive_root_setting(std::string_view path);

// Replaces the setting in `state_dir` with `text` (from format_receive_root_setting) through
// a temporary file and a rename, so that a reader finds the old setting or the new one whole.
std::expected<void, std::error_code> store_receive_root_setting(
    const std::filesystem::path& state_dir, std::string_view text);

// The receive directory a program starts with, before it checks anything.
struct ReceiveRootChoice {
  std::filesystem::path path;
  // The error of creating the default directory; empty when it was made or nothing had to be.
  std::error_code default_not_created;
};

// `environment_root` (OSTREVO_RECEIVE_ROOT when set) as given, even empty; else the path of
// the setting in `state_dir`; else "received" in `state_dir`, which is created with its parents
// only when neither the variable nor the setting's file exists (an unreadable or malformed
// setting still counts as chosen).
ReceiveRootChoice choose_receive_root(const std::filesystem::path& state_dir,
                                      const std::optional<std::string>& environment_root);

// OSTREVO_RECEIVE_ROOT, when set.
std::optional<std::string> receive_root_from_environment();

}  // namespace ostrevo::core
