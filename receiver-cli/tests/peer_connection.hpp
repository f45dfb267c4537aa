// A connection from one address as the server's bounds see it: its peer, and whether it was
// closed to make room for a newcomer.
#pragma once

#include "http/peer.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>

namespace ostrevo::server {

struct PeerConnection {
  explicit PeerConnection(const char* address)
      : peer(std::make_shared<Peer>(boost::asio::ip::make_address(address))) {
    peer->on_evict([this] { closed = true; });
  }
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  std::shared_ptr<Peer> peer;
  bool closed = false;
};

}  // namespace ostrevo::server
