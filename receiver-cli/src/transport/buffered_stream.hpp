// The TCP stream under TLS, with a read buffer in front of it. The TLS layer asks for one
// record (at most about 16 KiB) at a time; answering those asks from one large receive saves
// a system call and a wake-up of the connection for every record of an upload. Until the
// handshake ends, what the client sends passes a HandshakeGate on its way in; a connection
// that is cut fails every read and write from then on, whatever is buffered.
//
// A large receive takes bytes the reader has not asked for yet, so its buffer is counted by
// whoever allows it (set_receive_size): an HTTP/1.1 body holds room in the body budget for
// it, while an HTTP/2 connection's bytes in flight are its windows, counted there already.
// Waiting for bytes holds only the small buffer: a peer that stops sending holds no more.
#pragma once

#include "transport/handshake_gate.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace ostrevo::server {

class BufferedTcpStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using lowest_layer_type = next_layer_type::socket_type;
  using executor_type = next_layer_type::executor_type;

  // `opening`: the first bytes, already read from the socket; they are handed out first.
  BufferedTcpStream(next_layer_type next, std::size_t capacity,
                    std::span<const unsigned char> opening = {})
      : next_(std::move(next)), capacity_(capacity), receive_size_(capacity) {
    opening_end_ = std::min(opening.size(), opening_.size());
    if (opening_end_ > 0) std::memcpy(opening_.data(), opening.data(), opening_end_);
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }

  // The most one receive takes from now on, at least the small buffer and at most the
  // capacity given at construction.
  void set_receive_size(std::size_t size) {
    receive_size_ = std::clamp(size, std::min(capacity_, kSmallSize), capacity_);
  }
  // What a large receive may take beyond what the reader asked for.
  static constexpr std::size_t small_size() { return kSmallSize; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, next_);
  }

  // The bytes read from the socket pass `gate` until end_handshake().
  void watch_handshake(HandshakeGate gate) { gate_ = gate; }
  void end_handshake() { gate_.reset(); }

  // Every read and write fails from now on, so that a TLS layer looping on what it already
  // received stops at its next step.
  void cut() { cut_ = true; }

 private:
  static boost::system::error_code cut_error() { return boost::asio::error::connection_aborted; }

  template <class ConstBuffers>
  struct WriteOp {
    BufferedTcpStream& stream;
    ConstBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code error = {}, std::size_t n = 0) {
      if (started) {
        self.complete(error, n);
        return;
      }
      started = true;
      if (stream.cut_) {
        boost::asio::post(stream.next_.get_executor(),
                          boost::asio::append(std::move(self), cut_error(), std::size_t{0}));
        return;
      }
      stream.next_.async_write_some(buffers, std::move(self));
    }
  };

  template <class MutableBuffers>
  struct ReadOp {
    BufferedTcpStream& stream;
    MutableBuffers buffers;
    enum { starting, filling, ready } state = starting;

    template <class Self>
    void operator()(Self& self, boost::system::error_code error = {}, std::size_t n = 0) {
      switch (state) {
        case starting:
          if (stream.cut_) {
            state = ready;
            boost::asio::post(stream.next_.get_executor(),
                              boost::asio::append(std::move(self), cut_error(), std::size_t{0}));
            return;
          }
          if (stream.opening_begin_ != stream.opening_end_) {
            const std::size_t taken = boost::asio::buffer_copy(
                buffers, boost::asio::buffer(stream.opening_.data() + stream.opening_begin_,
                                             stream.opening_end_ - stream.opening_begin_));
            stream.opening_begin_ += taken;
            state = ready;
            boost::asio::post(
                stream.next_.get_executor(),
                boost::asio::append(std::move(self), boost::system::error_code{}, taken));
            return;
          }
          if (stream.begin_ != stream.end_ || boost::asio::buffer_size(buffers) == 0) {
            // The answer is ready now, but a handler never runs inside the call that
            // started its operation.
            const std::size_t taken = stream.take(buffers);
            state = ready;
            boost::asio::post(
                stream.next_.get_executor(),
                boost::asio::append(std::move(self), boost::system::error_code{}, taken));
            return;
          }
          state = filling;
          stream.next_.async_read_some(stream.storage(), std::move(self));
          return;
        case filling:
          if (!error && stream.cut_) error = cut_error();
          if (!error && stream.gate_ &&
              !stream.gate_->admit(
                  {reinterpret_cast<const unsigned char*>(stream.storage_.get()), n}))
            error = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
          stream.begin_ = 0;
          stream.end_ = error ? 0 : n;
          stream.bulk_ = n >= kSmallSize;
          self.complete(error, error ? 0 : stream.take(buffers));
          return;
        case ready:
          self.complete(error, n);
          return;
      }
    }
  };

  // A small buffer while requests are small; the receive size once a receive fills the small
  // one, until one does not any more, and only when that many bytes wait in the socket: a
  // receive that would wait for them holds the small buffer.
  boost::asio::mutable_buffer storage() {
    std::size_t size = std::min(receive_size_, kSmallSize);
    if (bulk_ && receive_size_ > size) {
      boost::system::error_code error;
      const std::size_t waiting = next_.socket().available(error);
      if (!error && waiting >= kSmallSize) size = receive_size_;
    }
    if (storage_size_ != size) {
      storage_ = std::make_unique_for_overwrite<char[]>(size);
      storage_size_ = size;
    }
    return boost::asio::buffer(storage_.get(), size);
  }

  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(storage_.get() + begin_, end_ - begin_));
    begin_ += n;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // A connection whose upload ended, or paused, does not hold the large buffer while it
      // waits.
      if (storage_size_ > kSmallSize) {
        storage_.reset();
        storage_size_ = 0;
      }
    }
    return n;
  }

  // Two TLS records: the buffer of a connection that sends small requests.
  static constexpr std::size_t kSmallSize = 32 * 1024;

  next_layer_type next_;
  std::size_t capacity_;
  std::size_t receive_size_;
  std::unique_ptr<char[]> storage_;
  std::size_t storage_size_ = 0;
  bool bulk_ = false;
  // Kept apart from the read buffer, which is made only when the next bytes are read.
  std::array<unsigned char, HandshakeGate::kOpeningSize> opening_;
  std::size_t opening_begin_ = 0;
  std::size_t opening_end_ = 0;
  std::optional<HandshakeGate> gate_;
  bool cut_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ostrevo::server
