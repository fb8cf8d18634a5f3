#pragma once
// What the kernel knows of a TCP socket's outgoing stream: how far the peer has acknowledged it,
// and what it holds that the peer has not. Kept apart from the headers that bring in the C
// library's older view of the kernel's TCP structures.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillon::ws_client::detail {

// Bytes of the stream the peer has acknowledged so far; none when the kernel does not tell.
std::optional<std::uint64_t> bytes_acknowledged(int fd) noexcept;

// Bytes the kernel holds for the peer and the peer has not acknowledged: not sent yet, or sent
// and not taken (a peer whose buffer is full drops what comes and acknowledges nothing).
std::size_t bytes_unacknowledged(int fd) noexcept;

}  // namespace quillon::ws_client::detail
