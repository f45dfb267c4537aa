// What the server's per-address counts take a peer's address as: one host holds a whole IPv6
// /64, so an IPv6 peer counts by its /64 prefix, and an IPv4 peer reaching an IPv6 listener
// (an IPv4-mapped address) counts as its IPv4 address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace ostrevo::server {

inline boost::asio::ip::address address_key(const boost::asio::ip::address& address) {
  if (!address.is_v6()) return address;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  // Without the scope: one host reaches the listener through any of its interfaces.
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace ostrevo::server
