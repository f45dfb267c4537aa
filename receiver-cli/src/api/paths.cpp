/*
 * Checks item ids and phone-supplied relative paths against a receive root. partial_path builds
 * root/.ostrevo/partial/<id>.part and refuses a symbolic link at any of those three places.
 * safe_relative rejects bad segments twice, once by splitting the string and once through
 * std::filesystem::path components. It then lstat-walks each prefix to refuse links. Both only
 * inspect and report 400 or 500 as plain numbers.
 */
#include "api/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace ostrevo::api {
namespace {

bool item_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Empty pieces are kept: "a//b" gives {"a","","b"}, "a/" gives {"a",""}, and "" gives {""}, so the
// caller sees every empty segment.
std::vector<std::string_view> split_segments(std::string_view relative) {
  std::vector<std::string_view> segments;
  std::size_t begin = 0;
  while (true) {
    const auto slash = relative.find('/', begin);
    if (slash == std::string_view::npos) {
      segments.push_back(relative.substr(begin));
      return segments;
    }
    segments.push_back(relative.substr(begin, slash - begin));
    begin = slash + 1;
  }
}

}  // namespace

bool valid_item_id(std::string_view item_id) {
  if (item_id.empty() || item_id.size() > 128) return false;
  for (const char c : item_id) {
    if (!item_id_byte(c)) return false;
  }
  return true;
}

std::string partial_file_name(std::string_view item_id) {
  return std::string(item_id) + std::string(kPartialSuffix);
}

std::expected<std::filesystem::path, unsigned> partial_path(const std::filesystem::path& root,
                                                            std::string_view item_id) {
  if (!valid_item_id(item_id)) return std::unexpected(400u);
  const std::filesystem::path state_folder = root / kStateFolder;
  const std::filesystem::path partial_folder = root / kPartialFolder;
  const std::filesystem::path partial_file = partial_folder / partial_file_name(item_id);
  // lstat does not follow the link itself; a missing entry passes.
  for (const auto& path : {state_folder, partial_folder, partial_file}) {
    struct stat info {};
    // Entries that cannot be inspected are left to the file operations that follow.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return std::unexpected(400u);
  }
  return partial_file;
}

std::expected<std::filesystem::path, unsigned> safe_relative(const std::filesystem::path& root,
                                                             std::string_view relative) {
  if (relative.empty()) return std::unexpected(400u);
  // The view is built with length 3 so that NUL is searched too; a plain literal would end at it.
  if (relative.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(400u);
  }
  const auto segments = split_segments(relative);
  for (const auto segment : segments) {
    // The state folder is refused only as a whole segment: "x/.ostrevo" fails, while ".ostrevo2"
    // passes.
    if (segment.empty() || segment == "." || segment == ".." || segment == kStateFolder) {
      return std::unexpected(400u);
    }
  }
  const std::filesystem::path as_path(relative);
  // This repeats the check through std::filesystem::path's own parsing.
  if (as_path.is_absolute() || as_path.has_root_path()) return std::unexpected(400u);
  for (const auto& component : as_path) {
    if (component == "..") return std::unexpected(400u);
  }

  auto walked = root;
  for (const auto segment : segments) {
    walked /= segment;
    struct stat info {};
    // If root/a exists and root/a/b is missing, the walk still lstats root/a/b/c, which also ends
    // in ENOENT.
    if (::lstat(walked.c_str(), &info) != 0) {
      // A missing prefix is fine (it is created later); deeper prefixes are still inspected.
      if (errno == ENOENT) continue;
      return std::unexpected(500u);
    }
    if (S_ISLNK(info.st_mode)) return std::unexpected(400u);
  }
  // This is the full joined path, even when its tail does not exist yet.
  return walked;
}

}  // namespace ostrevo::api
