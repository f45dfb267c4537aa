#include "api/certificate_cache.hpp"

#include "api/health.hpp"
#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/json.hpp"
#include "ostrevo/core/store.hpp"
#include "ostrevo/core/utf8.hpp"
#include "transport/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <tuple>

namespace ostrevo::api {
namespace {

// Whatever may replace, rewrite, remove or re-permission a file in the directory, and the
// directory itself going away.
constexpr std::uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                         IN_DELETE | IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF |
                                         IN_MOVE_SELF;

}  // namespace

CertificateCache::CertificateCache(const std::filesystem::path& state_dir, server::JobLine reader)
    : file_(state_dir / core::kCertificateFile),
      pool_(std::move(reader)),
      reader_([this](std::uint64_t changes) { return read(changes); },
              [pool = pool_](std::unique_ptr<server::QueuedJob> job) {
                boost::asio::post(pool.executor(), [job = std::move(job)] { job->run(); });
              }) {
  // Without inotify (no instances left, say) nothing tells of changes, so every request reads
  // the file as it did before there was a cache.
  watch_ = core::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The watch comes before the first read, so a change during that read is seen.
  if (watch_ && ::inotify_add_watch(watch_.get(), state_dir.c_str(), kWatchedEvents) < 0)
    watch_.reset();
  auto first = read_file();
  answer_ = std::move(first.answer);
  answer_lasts_ = first.lasts;
}

boost::asio::awaitable<server::Response> CertificateCache::answer() {
  std::optional<std::uint64_t> wanted;
  {
    const std::lock_guard lock(mutex_);
    if (take_events()) {
      if (answer_changes_ != changes_) {
        wanted = changes_;
      } else if (answer_lasts_) {
        co_return answer_;
      }
    }
  }
  if (!wanted) co_return co_await read_alone();
  const auto deadline =
      std::chrono::steady_clock::now() + server::scaled(server::kCertificateReadWait);
  auto answer = co_await reader_.await_read(weak_from_this(), *wanted, deadline);
  co_return answer ? std::move(*answer) : server::Response::bare(503);
}

void CertificateCache::drain_in_background(const boost::asio::any_io_executor& executor) {
  core::UniqueFd events;
  {
    const std::lock_guard lock(mutex_);
    if (!watch_) return;
    // A second descriptor of the same instance, owned by the drain, so that the drain's end
    // (with its loop, or the cache's) never closes one that a request is reading.
    events = core::UniqueFd(::fcntl(watch_.get(), F_DUPFD_CLOEXEC, 0));
  }
  // Without it the requests still take the events, only later.
  if (!events) return;
  boost::asio::co_spawn(executor, drain(weak_from_this(), std::move(events)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> CertificateCache::drain(std::weak_ptr<CertificateCache> cache,
                                                     core::UniqueFd events) {
  boost::asio::posix::stream_descriptor readable(co_await boost::asio::this_coro::executor);
  boost::system::error_code error;
  readable.assign(events.get(), error);
  // Not registered with the loop: the requests take the events themselves.
  if (error) co_return;
  events.release();
  for (;;) {
    std::tie(error) =
        co_await readable.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;
    const auto self = cache.lock();
    if (!self) co_return;
    // Under the lock, so a request that comes after an event never finds the queue empty
    // before that event has counted.
    const std::lock_guard lock(self->mutex_);
    if (!self->take_events()) co_return;
  }
}

std::uint64_t CertificateCache::reads() const {
  const std::lock_guard lock(mutex_);
  return reads_;
}

std::size_t CertificateCache::waiting() const {
  return reader_.waiting();
}

bool CertificateCache::take_events() {
  if (!watch_) return false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const auto got = ::read(watch_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) {
      // A watch that cannot be read tells nothing any more: from now on every request reads.
      watch_.reset();
      return false;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += sizeof event + event.len;
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        // The path no longer leads to the watched directory.
        watch_.reset();
        return false;
      }
      // An event without a name is the directory's own (its permissions, say) or an overflow
      // that lost events: either may change what a read finds.
      if (event.len == 0 ||
          std::string_view(name, ::strnlen(name, event.len)) == core::kCertificateFile) {
        ++changes_;
      }
    }
  }
}

server::Response CertificateCache::read(std::uint64_t changes) {
  auto fresh = read_file();
  const std::lock_guard lock(mutex_);
  // Reads run one at a time, each reflecting at least as many changes as the one before.
  answer_ = fresh.answer;
  answer_lasts_ = fresh.lasts;
  answer_changes_ = changes;
  return std::move(fresh.answer);
}

CertificateCache::Read CertificateCache::read_file() {
  {
    const std::lock_guard lock(mutex_);
    ++reads_;
  }
  std::error_code ignored;  // a file that cannot be looked at is no link, and fails below
  const bool lasts = !std::filesystem::is_symlink(file_, ignored);
  const auto text = core::read_file(file_);
  if (!text || !core::is_valid_utf8(*text)) return {server::Response::bare(500), lasts};
  auto fingerprint = core::certificate_fingerprint(*text);
  if (!fingerprint) return {server::Response::bare(500), lasts};
  return {server::Response::json(200, core::to_json(CertificateResponse{std::move(*fingerprint)})),
          lasts};
}

boost::asio::awaitable<server::Response> CertificateCache::read_alone() {
  auto job = [self = shared_from_this()] { return self->read_file().answer; };
  auto answer = co_await server::run_in_line(pool_, std::move(job));
  co_return answer ? std::move(*answer) : server::Response::bare(503);
}

}  // namespace ostrevo::api
