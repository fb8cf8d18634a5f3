// The TWS framing, message decoder and handshake on arbitrary bytes, under ASan and UBSan. The first
// byte picks the API version and how the rest is cut into reads. Besides "no crash, no leak, no
// undefined behaviour": every error has a text, and every text that comes out is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "text/utf8.hpp"
#include "tws/codec.hpp"

namespace {

void require_utf8(const std::string& s) {
  if (!text::is_valid_utf8(s)) std::abort();
}

void check(const tws::wire::Message& m) {
  std::visit(
      [](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, tws::DepthRowMm>) require_utf8(b.market_maker);
        if constexpr (std::is_same_v<B, tws::TextTick>) require_utf8(b.text);
        if constexpr (std::is_same_v<B, tws::TradePrint>) require_utf8(b.exchange);
        if constexpr (std::is_same_v<B, tws::wire::ErrMsg>) require_utf8(b.message.text);
        if constexpr (std::is_same_v<B, tws::ContractDetails>) {
          require_utf8(b.long_name);
          require_utf8(b.industry);
          require_utf8(b.category);
        }
      },
      m.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int version = tws::wire::kMinVersion + data[0] % (tws::wire::kMaxVersion - tws::wire::kMinVersion + 1);
  const std::size_t chunk = 1 + data[0] / 16;
  std::span<const std::uint8_t> input(data + 1, size - 1);

  tws::wire::FrameBuffer buf;
  tws::wire::Handshake hs(1);
  tws::wire::Message msg;
  tws::wire::Bytes out;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    buf.append(input.subspan(at, std::min(chunk, input.size() - at)));
    std::span<const std::uint8_t> payload;
    tws::wire::FrameBuffer::Status st;
    while ((st = buf.next(payload)) == tws::wire::FrameBuffer::Status::Frame) {
      if (hs.state() != tws::wire::Handshake::State::Failed) hs.on_frame(payload, out);
      if (auto err = tws::wire::decode(payload, version, msg)) {
        if (err->message().empty()) std::abort();
        require_utf8(err->message());
      } else {
        check(msg);
      }
    }
    if (st == tws::wire::FrameBuffer::Status::Bad) {
      if (buf.error().empty()) std::abort();
      break;
    }
  }
  hs.on_eof();
  if (hs.state() == tws::wire::Handshake::State::Failed && hs.error().message().empty()) std::abort();
  return 0;
}
