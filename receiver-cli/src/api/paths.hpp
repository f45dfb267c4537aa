// Where files live under a receive root, and the checks that keep phone-supplied names inside it.
// The checks give the answers for what stands there when they run; the file work after them
// reaches every name again through descriptors (receive_root.hpp), since another program may
// change the names in between.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrevo::api {

// Reserved inside every receive root; no path from a phone may name it.
inline constexpr std::string_view kStateFolder = ".ostrevo";
inline constexpr std::string_view kPartialFolder = ".ostrevo/partial";
inline constexpr std::string_view kPartialSuffix = ".part";

// 1 to 128 bytes, each an ASCII letter or digit, "_" or "-".
bool valid_item_id(std::string_view item_id);

// The name of an item's partial file inside the partial folder.
std::string partial_file_name(std::string_view item_id);

// The item's partial file under `root`: 400 for an id outside the item-id rule or a symbolic
// link at the state folder, the partial folder or the partial file. Only inspects.
std::expected<std::filesystem::path, unsigned> partial_path(const std::filesystem::path& root,
                                                            std::string_view item_id);

// `root` joined with every component of `relative`: 400 for a path that is empty, holds NUL,
// ":" or "\", has an empty, ".", ".." or ".ostrevo" segment, or meets a symbolic link on the
// way; 500 when a prefix cannot be inspected for a reason other than not existing. Only
// inspects.
std::expected<std::filesystem::path, unsigned> safe_relative(const std::filesystem::path& root,
                                                             std::string_view relative);

}  // namespace ostrevo::api
