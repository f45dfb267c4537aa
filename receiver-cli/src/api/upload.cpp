#include "api/upload.hpp"

#include "api/items.hpp"
#include "api/paths.hpp"
#include "api/receive_root.hpp"
#include "http/headers.hpp"
#include "ostrevo/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace ostrevo::api {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The checks of one range against the item; all must hold.
bool range_fits(const ContentRange& range, const core::ReceiveItem& item, std::size_t body_size) {
  const auto size = static_cast<std::uint64_t>(item.source_size);
  const auto received = static_cast<std::uint64_t>(item.received_bytes);
  return range.end < size && range.start <= range.end && range.start == received &&
         range.total == size && range.end - range.start + 1 == body_size && body_size > 0 &&
         received + body_size <= size;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.empty() || !server::is_text(value) || !value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto range = value.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_number(range.substr(0, dash));
  const auto end = parse_number(range.substr(dash + 1));
  const auto total = parse_number(value.substr(slash + 1));
  if (!start || !end || !total) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

namespace {

// Everything after the item's lock is taken, as one blocking job: the checks, the file work
// and the commit run to the end, so a client that goes away cannot stop it between write and
// commit.
server::Response store_range(const ServiceState& state, const server::Request& request,
                             const std::string& item_id, const core::ReceiveItem& item) {
  const auto* header = server::text_header(request.headers, "content-range");
  const auto range = header != nullptr ? parse_content_range(*header) : std::nullopt;
  if (!range) return server::Response::bare(416);
  const std::string_view body = request.body ? std::string_view(*request.body) : "";
  if (!range_fits(*range, item, body.size())) return server::Response::bare(416);
  if (item.state == core::ItemState::published) return server::Response::bare(409);

  const auto root = state.root_for(item.batch_id);
  if (!root) return server::Response::bare(root.error());
  const auto partial = partial_path(root->path(), item_id);
  if (!partial) return server::Response::bare(partial.error());
  // The check above answers for what stood there a moment ago; the folders and the file are
  // reached again through descriptors, so a name swapped for a link since then is refused here
  // and nothing outside the root is ever written.
  const auto folder = Folder::open(*root, kPartialFolder, true);
  if (!folder) return server::Response::bare(status_for(folder.error(), 500));
  const auto fd =
      open_regular(folder->fd(), partial_file_name(item_id), O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return server::Response::bare(status_for(fd.error(), 500));

  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return server::Response::bare(500);
  if (info.st_size < item.received_bytes) return server::Response::bare(409);
  // Whatever an uncommitted upload left after the committed bytes is dropped first.
  if (::ftruncate(fd->get(), item.received_bytes) != 0) return server::Response::bare(500);
  if (::lseek(fd->get(), 0, SEEK_END) < 0) return server::Response::bare(500);
  if (!core::write_all(fd->get(), body)) return server::Response::bare(500);
  if (::fdatasync(fd->get()) != 0) return server::Response::bare(500);
  // The first commit must not point at bytes whose file name could still vanish in a crash:
  // the partial file and the folders above it may have been created just now, or by an
  // earlier attempt that died before making them durable.
  if (item.received_bytes == 0 && !folder->sync()) return server::Response::bare(500);

  const auto received = item.received_bytes + static_cast<std::int64_t>(body.size());
  const core::ItemState new_state =
      received == item.source_size ? core::ItemState::received : core::ItemState::receiving;
  const auto advanced =
      state.store->advance_item(item.id, item.received_bytes, received, new_state);
  if (!advanced || !*advanced) return server::Response::bare(409);
  return item_response({item_id, static_cast<std::uint64_t>(received), new_state});
}

}  // namespace

boost::asio::awaitable<server::Response> upload_item(const ServiceState& state,
                                                     server::Request& request,
                                                     std::string item_id) {
  // The job's own copy of what it reads: the range and the body, not the whole head.
  server::Request range;
  if (const auto* header = server::text_header(request.headers, "content-range"))
    range.headers.emplace_back("content-range", *header);
  range.body = request.body;
  ItemStep step = [state, request = std::move(range), item_id](const core::ReceiveItem& item) {
    return store_range(state, request, item_id, item);
  };
  co_return co_await with_owned_item(state, request, item_id, state.blocking_pool, std::move(step));
}

}  // namespace ostrevo::api
