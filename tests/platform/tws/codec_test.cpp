// The codec against byte vectors: the reference's worked bytes, each request's exact fields, frames
// cut anywhere by TCP, and every kind of bad input a gateway could send.
#include "text/utf8.hpp"
#include "tws/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using tws::wire::Bytes;

// Copies the view's bytes, NULs included when the view's length covers them.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A payload of NUL-terminated fields.
Bytes payload(std::initializer_list<std::string_view> fields) {
  // Every field, the last one too, is followed by its NUL, as the decoder requires.
  Bytes out;
  for (auto f : fields) {
    out.insert(out.end(), f.begin(), f.end());
    out.push_back(0);
  }
  return out;
}

// Prefixes the payload with its length as four big-endian bytes, the header FrameBuffer reads; a
// 6-byte payload gets 00 00 00 06.
Bytes framed(const Bytes& p) {
  Bytes out{static_cast<std::uint8_t>(p.size() >> 24), static_cast<std::uint8_t>(p.size() >> 16),
            static_cast<std::uint8_t>(p.size() >> 8), static_cast<std::uint8_t>(p.size())};
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The frame's fields joined with "|", each one followed by it (as the reference writes examples).
std::string fields_of(const Bytes& frame) {
  EXPECT_GE(frame.size(), 4u);
  // Rebuilds the big-endian length and checks it against the bytes actually present.
  const std::size_t len = (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) |
                          (std::size_t{frame[2]} << 8) | frame[3];
  EXPECT_EQ(len, frame.size() - 4);
  std::string s;
  // Each NUL becomes |, so a trailing | shows that the last field was terminated.
  for (std::size_t i = 4; i < frame.size(); ++i) s += frame[i] == 0 ? '|' : static_cast<char>(frame[i]);
  return s;
}

// Decodes at server version 178 unless told otherwise, and fails the test on any error.
tws::wire::Message decode_ok(const Bytes& p, int version = 178) {
  tws::wire::Message m;
  auto err = tws::wire::decode(p, version, m);
  EXPECT_FALSE(err) << err->message();
  return m;
}

TEST(TwsHandshake, WorkedBytesOfTheReference) {
  EXPECT_EQ(tws::wire::hello(), (Bytes{0x41, 0x50, 0x49, 0x00, 0x00, 0x00, 0x00, 0x09, 'v', '1', '0', '0', '.', '.',
                                       '1', '7', '8'}));

  tws::wire::FrameBuffer buf;
  // A version frame of 0x1A = 26 bytes: "178" with its NUL (4), plus the 21-character time text
  // with its NUL (22).
  buf.append(bytes(std::string_view("\x00\x00\x00\x1A" "178\0" "20240115 10:00:00 EST\0", 30)));
  std::span<const std::uint8_t> frame;
  ASSERT_EQ(buf.next(frame), tws::wire::FrameBuffer::Status::Frame);

  tws::wire::Handshake hs(1);
  Bytes out;
  // On the version frame the handshake writes a start-API frame for client id 1, holding the
  // fields 71, 2, 1 and one empty field, and then waits for readiness.
  EXPECT_EQ(hs.on_frame(frame, out), tws::wire::Handshake::State::AwaitReady);
  EXPECT_EQ(hs.server_version(), 178);
  EXPECT_EQ(out, bytes(std::string_view("\x00\x00\x00\x08" "71\0" "2\0" "1\0" "\0", 12)));
}

TEST(TwsHandshake, ReadyOnceTheNextValidIdArrivesAccountsWheneverTheyCome) {
  tws::wire::Handshake hs(7);
  Bytes out;
  hs.on_frame(payload({"news", "before", "the version"}), out);  // not a two-field frame: not the answer
  EXPECT_EQ(hs.state(), tws::wire::Handshake::State::AwaitVersion);
  hs.on_frame(payload({"176", "20240115 10:00:00 EST"}), out);
  EXPECT_EQ(hs.state(), tws::wire::Handshake::State::AwaitReady);
  // A frame with id 4 and code 2104 does not end the handshake; only the id 9 frame that follows,
  // carrying 42, makes it Ready.
  hs.on_frame(payload({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}), out);
  EXPECT_EQ(hs.state(), tws::wire::Handshake::State::AwaitReady);
  EXPECT_EQ(hs.on_frame(payload({"9", "1", "42"}), out), tws::wire::Handshake::State::Ready);
  EXPECT_EQ(hs.next_valid_id(), 42);
  hs.on_frame(payload({"15", "1", "DU1,DU2"}), out);  // after readiness the session takes it
  EXPECT_EQ(hs.managed_accounts(), "");

  // Accounts (id 15) that arrive before readiness are kept by the handshake itself.
  tws::wire::Handshake early(7);
  early.on_frame(payload({"178", "t"}), out);
  early.on_frame(payload({"15", "1", "DU1"}), out);
  early.on_frame(payload({"9", "1", "1"}), out);
  EXPECT_EQ(early.managed_accounts(), "DU1");
}

TEST(TwsHandshake, FailuresCarryTheTextsTheClientIdRetryLooksFor) {
  const auto contains = [](const std::string& s, const char* part) { return s.find(part) != std::string::npos; };
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    bool eof;
    bool refusal;  // "326" + "already in use"
    bool early_eof;
  };
  const Bytes version = payload({"178", "t"});
  const Bytes refusal = payload({"4", "2", "-1", "326",
                                 "Unable to connect as the client id is already in use. Retry with a unique client id.", ""});
  // Every case ends in Failed. A 326 refusal keeps its own text even when a close follows, and a
  // close before Ready says early eof. Versions 163, 179 and 201 are refused, while 176 and 178
  // were accepted above; a version that is not a number and a -1 redirect fail with other texts.
  const std::vector<Case> cases = {
      {"refusal", {version, refusal}, false, true, false},
      {"refusal before the close wins", {version, refusal}, true, true, false},
      {"close during the handshake", {version}, true, false, true},
      {"close before the version", {}, true, false, true},
      {"version below ours", {payload({"163", "t"})}, false, false, false},
      {"version above ours", {payload({"179", "t"})}, false, false, false},
      {"protobuf-era version", {payload({"201", "t"})}, false, false, false},
      {"version not a number", {payload({"17x", "t"})}, false, false, false},
      {"redirect", {payload({"-1", "10.0.0.1:4001"})}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tws::wire::Handshake hs(1100);
    Bytes out;
    for (const Bytes& f : c.frames) hs.on_frame(f, out);
    // on_eof stands for the connection closing after the frames.
    if (c.eof) hs.on_eof();
    ASSERT_EQ(hs.state(), tws::wire::Handshake::State::Failed);
    const std::string& text = hs.error().message();
    EXPECT_EQ(contains(text, "326"), c.refusal) << text;
    EXPECT_EQ(contains(text, "already in use"), c.refusal) << text;
    EXPECT_EQ(contains(text, "early eof"), c.early_eof) << text;
    EXPECT_FALSE(text.empty());
  }
}

TEST(TwsRequests, ExactFieldsOfEachRequestAndCancel) {
  const tws::Contract aapl = tws::stock_contract("AAPL");
  Bytes f;
  struct Case {
    const char* name;
    Bytes frame;
    const char* fields;
  };
  std::vector<Case> cases;
  // Runs a builder into a fresh buffer and keeps its frame; an ASSERT inside a lambda returns only
  // from the lambda, but still fails the test.
  const auto add = [&](const char* name, auto&& build, const char* expected) {
    Bytes out;
    build(out);
    cases.push_back({name, std::move(out), expected});
  };
  // Writes the same fields as the handshake's answer, here for client id 1100.
  add("start api", [](Bytes& o) { tws::wire::start_api(o, 1100); }, "71|2|1100||");
  add("market depth", [&](Bytes& o) { ASSERT_FALSE(tws::wire::req_mkt_depth(o, 178, 201, aapl, 10, true)); },
      "10|5|201|0|AAPL|STK||0|||SMART||USD|||10|1||");
  add("cancel depth", [](Bytes& o) { tws::wire::cancel_mkt_depth(o, 178, 201, true); }, "11|1|201|1|");
  add("tick by tick",
      [&](Bytes& o) { ASSERT_FALSE(tws::wire::req_tick_by_tick(o, 178, 301, aapl, "AllLast", 0, false)); },
      "97|301|0|AAPL|STK||0|||SMART||USD|||AllLast|0|0|");
  add("cancel tick by tick", [](Bytes& o) { tws::wire::cancel_tick_by_tick(o, 301); }, "98|301|");
  add("market data", [&](Bytes& o) { ASSERT_FALSE(tws::wire::req_mkt_data(o, 178, 101, aapl, "233", false, false)); },
      "1|11|101|0|AAPL|STK||0|||SMART||USD|||0|233|0|0||");
  add("cancel market data", [](Bytes& o) { tws::wire::cancel_mkt_data(o, 101); }, "2|2|101|");
  add("contract details at 178",
      [&](Bytes& o) { ASSERT_FALSE(tws::wire::req_contract_details(o, 178, 401, aapl)); },
      "9|8|401|0|AAPL|STK||0|||SMART||USD|||0||||");
  // At 175 the request has one trailing empty field fewer than at 178, so the fields follow the
  // server version.
  add("contract details before issuer ids (175)",
      [&](Bytes& o) { ASSERT_FALSE(tws::wire::req_contract_details(o, 175, 401, aapl)); },
      "9|8|401|0|AAPL|STK||0|||SMART||USD|||0|||");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fields_of(c.frame), c.fields);
  }

  Bytes cancel;
  tws::wire::cancel_tick_by_tick(cancel, 7);
  // The same request at byte level: length 5, then the text 98 and the text 7, each with its NUL.
  EXPECT_EQ(cancel, (Bytes{0x00, 0x00, 0x00, 0x05, 0x39, 0x38, 0x00, 0x37, 0x00}));
}

TEST(TwsRequests, TextsThatWouldChangeTheFrameAreRefused) {
  // A symbol with a NUL, a control byte or non-ASCII text is refused with an error naming the
  // field, and the buffer is left as it was, with nothing written.
  for (const std::string& symbol : {std::string("AA\0PL", 5), std::string("AAPL\x01"), std::string("\xC3\xA9")}) {
    Bytes out{1, 2, 3};
    auto err = tws::wire::req_mkt_depth(out, 178, 1, tws::stock_contract(symbol), 10, true);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find("symbol"), std::string::npos);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
  }
  Bytes out;
  // A tick list with an embedded NUL is refused in the same way.
  EXPECT_TRUE(tws::wire::req_mkt_data(out, 178, 1, tws::stock_contract("AAPL"), std::string_view("233\0x", 5), false, false));
  EXPECT_TRUE(out.empty());
}

TEST(TwsFraming, FramesSplitAcrossReadsAndMergedInOneRead) {
  const Bytes a = framed(payload({"9", "1", "5"}));
  const Bytes b = framed(payload({"12", "1", "3", "0", "0", "1", "100.5", "200"}));
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());

  // The two frames arrive in chunks of 1, 3 and 5 bytes and all at once; each time next must yield
  // both complete payloads and leave nothing partial.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{5}, stream.size()}) {
    SCOPED_TRACE(chunk);
    tws::wire::FrameBuffer buf;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The last chunk is cut to the bytes that are left.
      const std::size_t n = std::min(chunk, stream.size() - at);
      auto room = buf.prepare(n);
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
      buf.commit(n);
      std::span<const std::uint8_t> p;
      while (buf.next(p) == tws::wire::FrameBuffer::Status::Frame) got.emplace_back(p.begin(), p.end());
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string("9\0" "1\0" "5\0", 6));
    EXPECT_FALSE(buf.has_partial());
  }
}

TEST(TwsDecode, EachMessageTheSubscriptionsUse) {
  {
    // Fields 3 to 7 are the row's position, operation, a further integer, price and size, the
    // positions the error texts below name.
    auto m = decode_ok(payload({"12", "1", "7", "3", "1", "1", "189.5", "300"}));
    EXPECT_EQ(m.req_id, 7);
    EXPECT_EQ(std::get<tws::DepthRow>(m.body), (tws::DepthRow{3, 1, 1, 189.5, 300.0}));
  }
  {
    auto m = decode_ok(payload({"13", "1", "7", "0", "ARCA", "0", "0", "189.52", "0.25", "1"}));
    EXPECT_EQ(std::get<tws::DepthRowMm>(m.body), (tws::DepthRowMm{0, "ARCA", 0, 0, 189.52, 0.25, true}));
  }
  {
    // Tick-by-tick with req id 8 and tick type 2, then epoch seconds, price, size, another
    // integer, the exchange and an empty field.
    auto m = decode_ok(payload({"99", "8", "2", "1705329000", "189.51", "100", "0", "NYSE", ""}));
    const auto& t = std::get<tws::TradePrint>(m.body);
    EXPECT_EQ(m.req_id, 8);
    EXPECT_EQ(t.time.time_since_epoch().count(), 1705329000);
    EXPECT_EQ(t.price, 189.51);
    EXPECT_EQ(t.size, 100.0);
    EXPECT_EQ(t.exchange, "NYSE");
    EXPECT_EQ(t.tick_type, 2);
  }
  // The same message with tick type 3 decodes as Skipped, not as a trade print.
  EXPECT_TRUE(std::holds_alternative<tws::wire::Skipped>(
      decode_ok(payload({"99", "8", "3", "1705329000", "1", "2", "3", "4", "0"})).body));
  EXPECT_EQ(std::get<tws::SizeTick>(decode_ok(payload({"2", "6", "9", "8", "138951"})).body),
            (tws::SizeTick{8, 138951.0}));
  EXPECT_EQ(std::get<tws::TextTick>(decode_ok(payload({"46", "6", "9", "48", "1;2;3;4;5;true"})).body),
            (tws::TextTick{48, "1;2;3;4;5;true"}));
  // Messages the subscriptions only note come back as OtherMarketData holding their id.
  EXPECT_EQ(std::get<tws::OtherMarketData>(decode_ok(payload({"1", "6", "9", "1", "189.49", "500", "1"})).body),
            (tws::OtherMarketData{1, 1}));
  EXPECT_EQ(std::get<tws::OtherMarketData>(decode_ok(payload({"81", "9", "0.01", "a6", "3"})).body),
            (tws::OtherMarketData{81, -1}));
  {
    auto m = decode_ok(payload({"4", "2", "9", "200", "No security definition has been found for the request", ""}));
    EXPECT_EQ(m.req_id, 9);
    EXPECT_EQ(std::get<tws::wire::ErrMsg>(m.body).message.code, 200);
    // describe joins the code and the text with a colon.
    EXPECT_EQ(std::get<tws::wire::ErrMsg>(m.body).message.describe(),
              "200: No security definition has been found for the request");
    // Before 166 there is no advanced-reject field.
    EXPECT_EQ(decode_ok(payload({"4", "2", "9", "317", "Market depth data has been RESET."}), 165).req_id, 9);
  }
  {
    // Here no version field follows id 10: the 4 that comes next is the req id.
    auto m = decode_ok(payload({"10", "4", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598",
                                "0.01", "", "LMT,MKT", "SMART,NASDAQ", "1", "0", "APPLE INC", "NASDAQ", "",
                                "Technology", "Computers", "Computers", "US/Eastern", "hours", "liquid", "", "",
                                "0", "1", "", "", "26", "", "COMMON", "1", "1", "100"}));
    const auto& d = std::get<tws::ContractDetails>(m.body);
    EXPECT_EQ(m.req_id, 4);
    EXPECT_EQ(d.contract.symbol, "AAPL");
    EXPECT_EQ(d.contract.con_id, 265598);
    EXPECT_EQ(d.contract.primary_exchange, "NASDAQ");
    EXPECT_EQ(d.min_tick, 0.01);
    EXPECT_EQ(d.long_name, "APPLE INC");
    EXPECT_EQ(d.industry, "Technology");
    EXPECT_EQ(d.category, "Computers");
    EXPECT_EQ(d.time_zone_id, "US/Eastern");
  }
  // Id 52 with req id 4 ends the details of that request.
  EXPECT_TRUE(std::holds_alternative<tws::wire::ContractDataEnd>(decode_ok(payload({"52", "1", "4"})).body));
}

TEST(TwsDecode, OnlyTheUnsetMarkerTextsBecomeNaN) {
  // Only these exact texts mean unset: empty, the 32- and 64-bit integer limits, and the largest
  // double in this spelling. The match is on the text, since other spellings of the same double
  // are values.
  for (const char* unset : {"", "2147483647", "9223372036854775807", "-9223372036854775808",
                            "1.7976931348623157E308"}) {
    SCOPED_TRACE(unset);
    auto m = decode_ok(payload({"12", "1", "7", "0", "0", "1", unset, unset}));
    EXPECT_TRUE(std::isnan(std::get<tws::DepthRow>(m.body).price));
    EXPECT_TRUE(std::isnan(std::get<tws::DepthRow>(m.body).size));
  }
  // Every other text is a number, with its sign and size even past a double's range: the same
  // double as a marker, or a spelling of it, is a value.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    double value;
  } numbers[] = {
      {"9223372036854775808", 0x1p63},
      {"9223372036854775806", 0x1p63},
      {"9.223372036854775807E18", 0x1p63},
      {"18446744073709551616", 0x1p64},
      {"2147483648", 2147483648.0},
      {"-9223372036854775807", -0x1p63},
      {"-9223372036854775809", -0x1p63},
      {"1.7976931348623157e+308", std::numeric_limits<double>::max()},
      {"Infinity", kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"123456789e9999999999999", kInf},
      {"0.00001e-400", 0.0},
      {"-1e-400", -0.0},
      {"0e99999", 0.0},
  };
  // Each text must parse to the nearest double: ...806 and ...808 both round to 2^63, overflow
  // gives infinity with its sign and underflow gives zero with its sign. signbit checks the sign
  // because -0.0 compares equal to 0.0.
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.text);
    auto m = decode_ok(payload({"12", "1", "7", "0", "0", "1", n.text, n.text}));
    const auto& row = std::get<tws::DepthRow>(m.body);
    EXPECT_EQ(row.price, n.value);
    EXPECT_EQ(row.size, n.value);
    EXPECT_EQ(std::signbit(row.size), std::signbit(n.value));
  }
}

TEST(TwsDecode, BadInputGetsAClearErrorAndNothingWorse) {
  struct Case {
    const char* name;
    Bytes stream;          // bytes as received
    bool stream_broken;    // the framing itself fails
    const char* error;     // part of the error text; empty: decodes without error
    int req_id;            // what routing still learns
  };
  // The last field, size, lacks its NUL, so the frame is well formed but field 7 runs to the end
  // of the payload.
  Bytes unterminated = payload({"12", "1", "7", "3", "1", "1", "189.5"});
  unterminated.push_back('3');
  // Length 0 and 0x00400001, just over 4 MiB, break the framing itself. Decode errors keep the req
  // id when it was read before the failure, 7 here, and -1 when the req id itself failed or never
  // came.
  const std::vector<Case> cases = {
      {"zero length", Bytes{0, 0, 0, 0}, true, "length 0", -1},
      {"oversized length", Bytes{0, 0x40, 0, 1}, true, "more than the 4 MiB", -1},
      {"last field without NUL", framed(unterminated), false, "ends inside field 7 (size)", 7},
      {"fields missing", framed(payload({"12", "1", "7", "3"})), false, "ends before field 4 (operation)", 7},
      {"non-numeric integer", framed(payload({"12", "1", "7", "x3", "1", "1", "1", "1"})), false,
       "field 3 (position) is not an integer: \"x3\"", 7},
      {"non-numeric price", framed(payload({"12", "1", "7", "3", "1", "1", "1.2.3", "1"})), false,
       "field 6 (price) is not a number", 7},
      {"integer out of range", framed(payload({"12", "1", "99999999999", "3", "1", "1", "1", "1"})), false,
       "not an integer in range", -1},
      {"non-numeric message id", framed(payload({"abc"})), false, "field 0 (message id)", -1},
      {"unknown message id skipped", framed(payload({"777", "whatever"})), false, "", -1},
      {"control bytes in a bad field are not echoed", framed(payload({"12", "1", "\x1b[31m"})), false,
       "\"?[31m\"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tws::wire::FrameBuffer buf;
    buf.append(c.stream);
    std::span<const std::uint8_t> p;
    const auto status = buf.next(p);
    if (c.stream_broken) {
      ASSERT_EQ(status, tws::wire::FrameBuffer::Status::Bad);
      EXPECT_NE(buf.error().find(c.error), std::string::npos) << buf.error();
      EXPECT_EQ(buf.next(p), tws::wire::FrameBuffer::Status::Bad);  // final
      continue;
    }
    ASSERT_EQ(status, tws::wire::FrameBuffer::Status::Frame);
    tws::wire::Message m;
    auto err = tws::wire::decode(p, 178, m);
    // An empty expected text marks the case that decodes cleanly: an unknown id that becomes
    // Skipped.
    if (*c.error == 0) {
      EXPECT_FALSE(err);
      EXPECT_TRUE(std::holds_alternative<tws::wire::Skipped>(m.body));
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err->message().find(c.error), std::string::npos) << err->message();
      // Error texts stay valid UTF-8 even when they quote bad input, with control bytes shown as
      // ?.
      EXPECT_TRUE(text::is_valid_utf8(err->message()));
      EXPECT_EQ(m.req_id, c.req_id);
    }
  }
}

// A byte that is not UTF-8 in a text field is replaced by the same three bytes repair_utf8 uses,
// and the decode still succeeds.
TEST(TwsDecode, TextThatIsNotUtf8IsReplaced) {
  auto m = decode_ok(payload({"13", "1", "7", "0", "AR\xff" "CA", "0", "0", "1", "1", "1"}));
  EXPECT_EQ(std::get<tws::DepthRowMm>(m.body).market_maker, "AR\xEF\xBF\xBD" "CA");
}

}  // namespace
