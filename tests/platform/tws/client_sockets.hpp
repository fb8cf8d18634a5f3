#pragma once
// The client's ends of connections to a gateway on loopback, found among this process's sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tws_test {

// This process's sockets whose peer is `port` (the gateway's own ends have the client's port as
// their peer).
inline std::vector<int> client_fds_to(std::uint16_t port) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !link.native().starts_with("socket:")) continue;  // closed meanwhile, or no socket
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().native());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port) == port) fds.push_back(fd);
  }
  return fds;
}

inline std::size_t client_sockets_to(std::uint16_t port) { return client_fds_to(port).size(); }

}  // namespace tws_test
