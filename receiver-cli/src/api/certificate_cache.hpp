// The answer of GET /v1/receiver/certificate kept in memory, so that a flood of that public
// route costs neither a disk read nor a job on the blocking pool per request.
//
// An inotify watch on the state directory tells when receiver-cert.pem may have changed. Each
// request first takes the events that arrived (non-blocking reads of the watch, no disk); when
// one names the certificate, or the kernel dropped events, the answer is read again before it
// is given, so a request that comes after the file was replaced or deleted sees that. The
// events of the other files there (the database and its journal change all the time) are taken
// and ignored. Only a local user can change the file, so reads are rare.
//
// One read runs at a time, on the blocking pool; the requests that need it share it. Without a
// watch (inotify unavailable, or the directory itself moved or deleted) every request reads the
// file as a job of its own, as it would without the cache. Thread-safe.
#pragma once

#include "http/http.hpp"
#include "ostrevo/core/files.hpp"
#include "runtime/blocking.hpp"
#include "runtime/coalesced_read.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrevo::api {

class CertificateCache : public std::enable_shared_from_this<CertificateCache> {
 public:
  // Watches `state_dir`, then reads the certificate there at once, on the calling thread
  // (start-up). Later reads run on `reader`'s executor; without a watch, each in a place of
  // `reader`.
  CertificateCache(const std::filesystem::path& state_dir, server::JobLine reader);

  // 200 with the fingerprint, or a bare 500 when the file is unreadable, not UTF-8 or not valid
  // Base64; 503 when a read that the answer needs did not end within kCertificateReadWait, or
  // (without a watch) the blocking pool's line is full.
  boost::asio::awaitable<server::Response> answer();

  // Takes the watch's events as they come, on `executor`, so that those of the other files do
  // not pile up in the kernel between certificate requests. Ends with the cache or the watch.
  void drain_in_background(const boost::asio::any_io_executor& executor);

  // Reads of the file so far, the first included.
  std::uint64_t reads() const;
  // Requests waiting for a read.
  std::size_t waiting() const;

 private:
  struct Read {
    server::Response answer;
    // False when the file is a symbolic link: the watch sees the link, not what it points to.
    bool lasts;
  };

  static boost::asio::awaitable<void> drain(std::weak_ptr<CertificateCache> cache,
                                            core::UniqueFd events);
  // Under mutex_: takes the events that arrived. False once there is no watch.
  bool take_events();
  // Reads the file for the answer kept, which then reflects `changes` changes at least.
  server::Response read(std::uint64_t changes);
  Read read_file();
  // One job on the pool for this request alone: without a watch, or for an answer that is not
  // kept.
  boost::asio::awaitable<server::Response> read_alone();

  const std::filesystem::path file_;
  const server::JobLine pool_;
  // Reads through the watch, one at a time; a running read serves every request that came after
  // the change it began after.
  server::CoalescedRead<server::Response> reader_;

  mutable std::mutex mutex_;
  core::UniqueFd watch_;  // the inotify instance; empty without a watch
  server::Response answer_;
  bool answer_lasts_ = false;
  std::uint64_t changes_ = 0;         // events so far that may have changed the file
  std::uint64_t answer_changes_ = 0;  // changes that the read behind answer_ reflects
  std::uint64_t reads_ = 0;           // reads of the file, with or without the watch
};

}  // namespace ostrevo::api
