// POST /v1/items/:item_id/verify (check, publish by hard link, record) and
// POST /v1/items/:item_id/revalidate (check the published file again, change nothing).
#pragma once

#include "api/service_state.hpp"
#include "http/http.hpp"
#include "ostrevo/core/files.hpp"
#include "ostrevo/core/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ostrevo::api {

struct VerifyResponse {
  std::string item_id;
  std::string verification;  // always "MATCH"
  core::ItemState publication = core::ItemState::published;
  std::string relative_path;
};
BOOST_DESCRIBE_STRUCT(VerifyResponse, (), (item_id, verification, publication, relative_path))

// A file whose bytes matched, still open, and what fstat said of it once they were read.
struct CheckedFile {
  core::UniqueFd fd;
  struct stat hashed {};
};

// Succeeds when the entry `name` of the folder `folder_fd` is a regular file with the item's
// size and SHA-256, and gives that file back open, so that the caller can tell whether a name
// still stands for the file that was read and whether the file was written since: 400 when a
// symbolic link or anything but a regular file stands there (see open_regular), 404 when it
// cannot be opened otherwise, 422 on a mismatch or when the file's size, modification time or
// change time moved while it was read, 500 on a metadata or read failure. `after_read` runs
// after each read of the hash.
std::expected<CheckedFile, unsigned> verify_file(int folder_fd, std::string_view name,
                                                 const core::ReceiveItem& item,
                                                 const std::function<void()>& after_read = {});

boost::asio::awaitable<server::Response> verify_item(const ServiceState& state,
                                                     server::Request& request, std::string item_id);
boost::asio::awaitable<server::Response> revalidate_item(const ServiceState& state,
                                                         server::Request& request,
                                                         std::string item_id);

}  // namespace ostrevo::api
