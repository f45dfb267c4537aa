/*
 * Chooses where received files go. The environment variable wins when set; otherwise a JSON string
 * in a file in the state directory is used; failing that, a "received" directory under the state
 * directory. The setting file holds only a JSON string, written to a temporary file and then
 * renamed into place.
 */
#include "ostrevo/core/receive_root_setting.hpp"

#include "ostrevo/core/files.hpp"
#include "ostrevo/core/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace ostrevo::core {

std::optional<std::string> parse_receive_root_setting(std::string_view text) {
  // Boost.JSON refuses invalid UTF-8 inside strings and anything but white space after the
  // value, which is all this file may hold besides the string.
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_string()) return std::nullopt;
  return std::string(value.get_string());
}

std::optional<std::string> format_receive_root_setting(std::string_view path) {
  // Paths that are not valid UTF-8 are refused, since parse_receive_root_setting would reject them
  // when read back.
  if (!is_valid_utf8(path)) return std::nullopt;
  return boost::json::serialize(boost::json::string(path));
}

std::expected<void, std::error_code> store_receive_root_setting(
    const std::filesystem::path& state_dir, std::string_view text) {
  const std::filesystem::path temporary = state_dir / "receive-root.json.new";
  if (auto written = write_file(temporary, text); !written) return written;
  const std::filesystem::path target = state_dir / kReceiveRootFile;
  // rename replaces an existing file in one step, so readers see the old setting or the new one,
  // never a half-written file.
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

ReceiveRootChoice choose_receive_root(const std::filesystem::path& state_dir,
                                      const std::optional<std::string>& environment_root) {
  // An environment root is used as given and is not created here.
  if (environment_root) return {std::filesystem::path(*environment_root), {}};
  const std::filesystem::path file = state_dir / kReceiveRootFile;
  struct stat info {};
  // Existence is checked apart from reading, so a present but unreadable or malformed file still
  // counts as a setting; the default path is then returned without being created.
  const bool has_setting = ::stat(file.c_str(), &info) == 0;
  ReceiveRootChoice choice{state_dir / "received", {}};
  if (const auto text = read_file(file)) {
    if (auto stored = parse_receive_root_setting(*text)) choice.path = *std::move(stored);
  }
  if (!has_setting) {
    // The directory is made only when there is no setting file, and a failure is recorded in
    // default_not_created rather than returned as an error.
    if (auto made = make_directories(choice.path); !made) choice.default_not_created = made.error();
  }
  return choice;
}

std::optional<std::string> receive_root_from_environment() {
  if (const char* value = std::getenv("OSTREVO_RECEIVE_ROOT")) return std::string(value);
  return std::nullopt;
}

}  // namespace ostrevo::core
