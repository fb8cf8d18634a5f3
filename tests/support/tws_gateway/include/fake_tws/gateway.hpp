#pragma once
// A fake TWS gateway on 127.0.0.1 with a port chosen by the system. It speaks the server side of
// the socket protocol (version 178 at most, never 201 or more), records every frame a client sends
// after its hello, and answers what the tests script: rows, ticks, prints, gateway messages,
// contract details (or an answer that never ends), a client-id refusal, a close during the
// handshake, a dropped connection or a byte stream that breaks the framing.
// It runs on a thread of its own; every member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fake_tws {

using Fields = std::vector<std::string>;

// The company texts of one CONTRACT_DATA record.
struct Company {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
  std::int32_t con_id = 265598;
};

struct Options {
  int max_version = 178;      // the highest version it agrees to
  int forced_version = 0;     // when set, answers the hello with exactly this version
  bool silent = false;        // never answers the hello
  bool close_in_handshake = false;  // closes right after START_API, before any id
  std::set<std::int32_t> refused_client_ids;  // answered with 326, then closed
  // Answer to REQ_CONTRACT_DATA: these records then the end marker, or the error code instead.
  std::vector<Company> companies;
  std::int32_t contract_error = 0;
  bool answer_contract_details = true;  // false: leaves REQ_CONTRACT_DATA unanswered
  // Answers REQ_CONTRACT_DATA with records as long as the connection lasts and never the end
  // marker (ahead of companies and contract_error), each long name padded to this many bytes. It
  // writes as fast as the client reads, keeping little queued here.
  bool endless_contract_data = false;
  std::size_t endless_long_name = 0;
  // After the handshake, answers every request with a small live market of its own (see simulate()).
  bool simulate = false;
  // Answers each request once with the fixed frames of scripted_answers() (the npm client test).
  bool scripted = false;
  // Answers each depth request with the rows of depth_list_feed() (ahead of scripted).
  bool depth_list_feed = false;
  std::string accounts = "DU1234567";
  // Reads nothing after the handshake, with a receive buffer of a few KiB: what a client writes
  // then soon waits in its own socket for good.
  bool stops_reading = false;
};

struct Received {
  int connection = 0;  // 1 for the first connection, and so on
  Fields fields;       // without the trailing empty element
};

// Ways to break the framing of the byte stream.
enum class BadFraming {
  Oversize,       // a length header past the client's 4 MiB cap, a few bytes of it, then nothing
  ZeroLength,     // a length header of 0, then a well-formed depth row
  CloseMidFrame,  // the first half of a depth row, then the connection closed
};

// Called on the gateway's thread for every frame received, before it is answered.
using FrameHook = std::function<void(const Received&)>;

class Gateway {
 public:
  explicit Gateway(Options options = {}, FrameHook hook = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // Every frame received so far (START_API included), in order.
  std::vector<Received> received() const;
  // Waits for the `nth` (0-based) frame whose message id is `id`; nullopt when the deadline passes.
  std::optional<Fields> wait_for(std::string_view id, std::size_t nth = 0,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // Waits until `n` connections have finished the handshake.
  bool wait_ready(int n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // Waits until the latest connection has been closed by either side.
  bool wait_closed(std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  int version() const;  // the version agreed with the latest connection

  // Sends to the latest connection.
  void send(const Fields& fields);
  void send_raw(std::vector<std::uint8_t> bytes);
  // Closes the latest connection once what was sent before has gone out.
  void drop();
  // Sends to the latest connection, after what was sent before, bytes that break the framing.
  void break_framing(BadFraming how);
  // Records of endless contract-details answers queued on the latest connection so far.
  std::uint64_t contract_records_sent() const;
  // Waits until that count has reached `n`.
  bool wait_contract_records(std::uint64_t n, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  // Bytes the kernel has taken from us on the latest connection, and bytes still queued here.
  std::uint64_t written_bytes() const;
  std::uint64_t queued_bytes() const;

  // Frames in the layouts of the agreed version.
  Fields depth_row(std::int32_t req, int position, int operation, int side, double price, std::string size) const;
  Fields depth_row_mm(std::int32_t req, int position, std::string market_maker, int operation, int side,
                      double price, std::string size, bool smart_depth) const;
  Fields tick_price(std::int32_t req, int tick_type, double price, std::string size) const;
  Fields tick_size(std::int32_t req, int tick_type, std::string size) const;
  Fields tick_string(std::int32_t req, int tick_type, std::string text) const;
  Fields tick_generic(std::int32_t req, int tick_type, double value) const;
  Fields trade_print(std::int32_t req, std::int64_t unix_time, double price, std::string size,
                     std::string exchange) const;
  Fields error(std::int32_t id, std::int32_t code, std::string text) const;
  Fields contract_data(std::int32_t req, const Company& company) const;
  Fields contract_data_end(std::int32_t req) const;

  // One frame's bytes: length header and NUL-terminated fields.
  static std::vector<std::uint8_t> encode(const Fields& fields);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What a scripted gateway sends for a request (message id of the request, its request id), in the
// agreed version's layouts: depth "10" gets an L2 row with market maker and a plain row, "97" an
// AllLast print, "1" a volume tick 8, an RT Volume tick 48 and a bid price tick.
std::vector<Fields> scripted_answers(const std::string& request, std::int32_t req);

// A depth feed of ten rows a side that moves rows the way a gateway's list does: inserts and
// deletes at the top, in the middle and past the end, an update past the end, a full side with an
// insert at its top. L2 rows with their exchange and plain rows, in the agreed version's layouts.
std::vector<Fields> depth_list_feed(std::int32_t req);

// The simulator's market: a book of ten levels a side around 100 that moves, trades printed on
// several exchanges, the day's volume and VWAP, and a company. What the demo shows.
Company simulated_company(const std::string& symbol);

}  // namespace fake_tws
