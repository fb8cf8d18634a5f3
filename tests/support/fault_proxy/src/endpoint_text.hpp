#pragma once
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace fault_proxy::detail {

// "127.0.0.1:port", or the IPv6 address in brackets.
inline std::string endpoint_text(const boost::asio::ip::address& ip, std::uint16_t port) {
  // Appended piece by piece: g++ 12 warns (-Wrestrict, wrongly) on the chain of operator+.
  std::string out = ip.is_v6() ? "[" : "";
  out += ip.to_string();
  if (ip.is_v6()) out += "]";
  out += ":";
  out += std::to_string(port);
  return out;
}

}  // namespace fault_proxy::detail
