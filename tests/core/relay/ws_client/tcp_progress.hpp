#pragma once
// How far a TCP connection's sending has got, from the kernel's own count; kept apart from the
// headers that bring in the C library's older view of the same structure.
#include <cstdint>
#include <optional>

namespace quillon::testing {

// Bytes of the socket `fd`'s outgoing stream that the peer has acknowledged so far; none when the
// kernel does not tell.
std::optional<std::uint64_t> bytes_acknowledged(int fd);

}  // namespace quillon::testing
