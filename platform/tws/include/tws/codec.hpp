#pragma once
// The TWS socket protocol without sockets: bytes in, decoded messages and "write these bytes" out.
// Frames are a 4-byte big-endian payload length and NUL-terminated text fields. The session layer
// drives this over TCP; tests and the fuzzer drive it with byte vectors.
#include "tws/error.hpp"
#include "tws/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tws::wire {

// We offer v100..178 as the reference clients do, but speak only what 164 and later send: below
// 164 sizes are not decimals and several layouts differ. From 201 on the framing itself changes.
inline constexpr int kAdvertisedMinVersion = 100;
inline constexpr int kMinVersion = 164;
inline constexpr int kMaxVersion = 178;
// Far above any frame our requests bring back; a longer length means the stream is not ours to read.
inline constexpr std::size_t kMaxFrameLength = 4u * 1024u * 1024u;

using Bytes = std::vector<std::uint8_t>;

// --- encoding -----------------------------------------------------------------------------------

// "API\0" and the framed version range (the one frame without a trailing NUL).
Bytes hello();

// Appends one frame of fields to `out`.
class FrameWriter {
 public:
  explicit FrameWriter(Bytes& out);
  FrameWriter& field(std::string_view text);
  FrameWriter& field(std::int64_t value);
  FrameWriter& field(int value) { return field(static_cast<std::int64_t>(value)); }
  FrameWriter& field(bool value) { return field(std::string_view(value ? "1" : "0")); }
  FrameWriter& field(double value);
  FrameWriter& field(const char* text) { return field(std::string_view(text)); }
  // Writes the length header; the writer must not be used afterwards.
  void finish();

 private:
  Bytes& out_;
  std::size_t start_;
};

// The request frames, as the reference's field tables give them for `version`. Texts the gateway
// cannot take (anything but printable ASCII, tab, line feed and carriage return; a NUL would split
// a field in two) make the request an error and leave `out` unchanged.
void start_api(Bytes& out, std::int32_t client_id);
std::optional<Error> req_mkt_depth(Bytes& out, int version, std::int32_t req_id, const Contract& c,
                                   std::int32_t rows, bool smart_depth);
void cancel_mkt_depth(Bytes& out, int version, std::int32_t req_id, bool smart_depth);
std::optional<Error> req_tick_by_tick(Bytes& out, int version, std::int32_t req_id, const Contract& c,
                                      std::string_view tick_type, std::int32_t historical_ticks,
                                      bool ignore_size);
void cancel_tick_by_tick(Bytes& out, std::int32_t req_id);
std::optional<Error> req_mkt_data(Bytes& out, int version, std::int32_t req_id, const Contract& c,
                                  std::string_view generic_ticks, bool snapshot,
                                  bool regulatory_snapshot);
void cancel_mkt_data(Bytes& out, std::int32_t req_id);
std::optional<Error> req_contract_details(Bytes& out, int version, std::int32_t req_id,
                                          const Contract& c);

// --- framing --------------------------------------------------------------------------------------

// Collects received bytes and cuts them into frames. A frame's payload is a view into the buffer,
// valid until the next prepare().
class FrameBuffer {
 public:
  enum class Status { Frame, NeedMore, Bad };

  // Room for a read of up to `n` bytes; commit() what was read.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  void append(std::span<const std::uint8_t> bytes);

  // The next complete frame. Bad (a zero or oversized length) is final: the byte stream cannot be
  // cut into frames any more; error() says why.
  Status next(std::span<const std::uint8_t>& payload);
  const std::string& error() const noexcept { return error_; }
  // Bytes of an incomplete frame are waiting (what an end of stream would cut off).
  bool has_partial() const noexcept { return end_ > begin_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string error_;
};

// The NUL-terminated fields of one payload, as views into it.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> payload) noexcept;
  // False at the end, or when the last field has no terminating NUL (see truncated()).
  // Inline, with a plain scan: fields are a few bytes, too short for memchr to pay off.
  bool next(std::string_view& field) noexcept {
    if (p_ == end_) return false;
    const char* z = p_;
    while (z != end_ && *z != 0) ++z;
    if (z == end_) {
      truncated_ = true;
      p_ = end_;
      return false;
    }
    field = std::string_view(p_, static_cast<std::size_t>(z - p_));
    p_ = z + 1;
    ++index_;
    return true;
  }
  bool truncated() const noexcept { return truncated_; }
  std::size_t consumed() const noexcept { return index_; }

 private:
  const char* p_;
  const char* end_;
  std::size_t index_ = 0;
  bool truncated_ = false;
};

// --- decoding -------------------------------------------------------------------------------------

// Incoming message ids this client reads.
namespace in {
inline constexpr int kTickPrice = 1, kTickSize = 2, kErrMsg = 4, kNextValidId = 9, kContractData = 10,
                     kMarketDepth = 12, kMarketDepthL2 = 13, kManagedAccts = 15, kTickGeneric = 45,
                     kTickString = 46, kContractDataEnd = 52, kTickSnapshotEnd = 57,
                     kMarketDataType = 58, kTickReqParams = 81, kTickByTick = 99;
}

struct ErrMsg {
  std::int32_t id = -1;  // the request it is about, or -1 for the session
  GatewayMessage message;
  bool operator==(const ErrMsg&) const = default;
};
struct NextValidId {
  std::int32_t order_id = 0;
  bool operator==(const NextValidId&) const = default;
};
struct ManagedAccounts {
  std::string accounts;
  bool operator==(const ManagedAccounts&) const = default;
};
struct ContractDataEnd {
  bool operator==(const ContractDataEnd&) const = default;
};
// TICK_SNAPSHOT_END: the gateway has ended a snapshot request.
struct SnapshotEnd {
  bool operator==(const SnapshotEnd&) const = default;
};
// A message we skip: an unknown id, or a known one of no interest (BidAsk or MidPoint ticks).
struct Skipped {
  bool operator==(const Skipped&) const = default;
};

using Body = std::variant<Skipped, ErrMsg, NextValidId, ManagedAccounts, DepthRow, DepthRowMm,
                          TradePrint, SizeTick, TextTick, OtherMarketData, ContractDetails,
                          ContractDataEnd, SnapshotEnd>;

struct Message {
  std::int32_t message_id = 0;
  std::int32_t req_id = -1;  // for request-bound messages, once read (also when decoding failed later)
  Body body;
};

// Decodes one frame payload at the negotiated `version` into `out`. An error names the message
// and the field; `out.message_id` and `out.req_id` keep what was read before it.
std::optional<Error> decode(std::span<const std::uint8_t> payload, int version, Message& out);

// --- handshake ----------------------------------------------------------------------------------

// The client's side of the connection start: hello(), the version reply, START_API, then frames
// until NEXT_VALID_ID arrives (MANAGED_ACCTS and notices are taken whenever they come).
class Handshake {
 public:
  enum class State { AwaitVersion, AwaitReady, Ready, Failed };

  explicit Handshake(std::int32_t client_id) noexcept : client_id_(client_id) {}

  // Feeds one frame; bytes to send (START_API) are appended to `out`.
  State on_frame(std::span<const std::uint8_t> payload, Bytes& out);
  // The gateway closed the connection before readiness.
  State on_eof();
  // The byte stream broke (see FrameBuffer::Bad).
  State on_bad_stream(const std::string& why);

  State state() const noexcept { return state_; }
  const Error& error() const noexcept { return *error_; }
  int server_version() const noexcept { return version_; }
  const std::string& managed_accounts() const noexcept { return accounts_; }
  std::int32_t next_valid_id() const noexcept { return next_id_; }

 private:
  State fail(std::string message);

  std::int32_t client_id_;
  State state_ = State::AwaitVersion;
  int version_ = 0;
  std::int32_t next_id_ = 0;
  std::string accounts_;
  std::optional<Error> error_;
};

}  // namespace tws::wire
