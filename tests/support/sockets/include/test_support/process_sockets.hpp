#pragma once
// This process's sockets, as /proc/self/fd lists them: for tests that check what a client still
// holds of a peer on loopback, or which listeners are still open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quillon::testing {

// Every open socket (a client's, a peer's and listeners alike).
inline std::vector<int> open_sockets() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !link.native().starts_with("socket:")) continue;  // closed meanwhile, or no socket
    try {
      fds.push_back(std::stoi(entry.path().filename().native()));
    } catch (const std::exception&) {
    }
  }
  return fds;
}

// The port of an IPv4 socket's own end (`getsockname`) or its peer's (`getpeername`).
inline std::optional<std::uint16_t> inet_port(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage address{};
  socklen_t len = sizeof address;
  if (name(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0 || address.ss_family != AF_INET) return std::nullopt;
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}
inline std::optional<std::uint16_t> local_port(int fd) { return inet_port(fd, ::getsockname); }

// The client's ends of connections to the peer on `peer_port`: the sockets whose peer is that port
// (the peer's own ends have the client's port as their peer).
inline std::vector<int> client_fds_to(std::uint16_t peer_port) {
  std::vector<int> fds;
  for (const int fd : open_sockets())
    if (inet_port(fd, ::getpeername) == peer_port) fds.push_back(fd);
  return fds;
}

inline std::size_t client_sockets_to(std::uint16_t peer_port) { return client_fds_to(peer_port).size(); }

// Listening TCP sockets, of either family.
inline std::size_t listening_sockets() {
  const auto fds = open_sockets();
  return static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), [](int fd) {
    int listening = 0, domain = 0, protocol = 0;
    socklen_t len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return false;
    len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
    len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) return false;
    return (domain == AF_INET || domain == AF_INET6) && protocol == IPPROTO_TCP;
  }));
}

}  // namespace quillon::testing
