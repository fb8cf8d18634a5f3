/*
 * Checks L2Envelope::decode, which reads one MessagePack map into a sequence number, one of seven
 * message kinds and a flag saying an exchange text was cut. Record holds a map's entries as writer
 * callbacks, so a case can replace, drop, append or prepend entries, including keys that are not
 * text, before serializing them with a chosen map header; depth(), luld() and snapshot() give
 * valid starting records. Canonical records from test_records drive the round-trip, cut-text and
 * truncation checks. Accepted cases cover the lenient encodings: any integer width that fits,
 * binary keys and texts, field indexes as keys, skipped unknown keys and ignored trailing bytes.
 * Rejected cases fix the exact error text and which problem is reported first when there are
 * several.
 */
#include "quillon/l2_types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "msgpack/writer.hpp"
#include "test_support/l2_records.hpp"

namespace {

using msgpack::Format;
using msgpack::Writer;
using quillon::L2Envelope;
using quillon::L2Message;
using quillon::SnapshotEntry;
using Bytes = std::vector<std::uint8_t>;
using Write = std::function<void(Writer&)>;

// Each helper captures a value and returns a callback that writes it later, so a Record entry can
// be built before any Writer exists and replaced freely.
Write str(std::string s) {
  return [s](Writer& w) { w.str(s); };
}
Write bin(std::string s) {
  return [s](Writer& w) { w.bin(s); };
}
// The explicit Format picks the wire width, e.g. 200 written as Uint64 instead of its shortest
// form, to test that decode accepts each width.
Write uint(std::uint64_t v, Format f) {
  return [v, f](Writer& w) { w.uint(v, f); };
}
Write integer(std::int64_t v) {
  return [v](Writer& w) { w.integer(v); };
}
Write integer(std::int64_t v, Format f) {
  return [v, f](Writer& w) { w.integer(v, f); };
}
Write f64(double v) {
  return [v](Writer& w) { w.f64(v); };
}
Write f32(float v) {
  return [v](Writer& w) { w.f32(v); };
}
Write nil() {
  return [](Writer& w) { w.nil(); };
}

// A record as a list of map entries that a case can change before it is written.
struct Record {
  struct Entry {
    std::string label;  // the key's text, for set() and drop(); empty for hand-made keys
    Write key;
    Write value;
  };
  // Entries are written in vector order, which becomes the entry order on the wire.
  std::vector<Entry> entries;

  // Replaces the value of the first entry with that label while keeping its position; otherwise it
  // appends a new text-keyed entry. Dropping a key and then setting it again therefore moves that
  // entry to the end.
  Record& set(const std::string& key, Write value) {
    for (auto& e : entries)
      if (e.label == key) return e.value = std::move(value), *this;
    entries.push_back({key, str(key), std::move(value)});
    return *this;
  }
  // Removes every entry with that label; entries from add() and front() carry an empty label, so
  // dropping a named key never removes them.
  Record& drop(const std::string& key) {
    std::erase_if(entries, [&](const Entry& e) { return e.label == key; });
    return *this;
  }
  // Appends under an empty label, so a later set() of the same name cannot replace this entry;
  // this is how cases build duplicate fields and odd key types.
  Record& add(Write key, Write value) {
    entries.push_back({"", std::move(key), std::move(value)});
    return *this;
  }
  // Like add() but at the start, so decode reads this entry before seq and type.
  Record& front(Write key, Write value) {
    entries.insert(entries.begin(), {"", std::move(key), std::move(value)});
    return *this;
  }
  // A FixMap header holds at most 15 entries, so a bigger record is raised to Map16 automatically;
  // an explicit Map16 or Map32 is kept, which lets cases test the wider headers.
  Bytes bytes(Format map_format = Format::FixMap) const {
    Writer w;
    const auto n = static_cast<std::uint32_t>(entries.size());
    if (n > 15 && map_format == Format::FixMap) map_format = Format::Map16;
    w.map(n, map_format);
    for (const auto& e : entries) e.key(w), e.value(w);
    return w.take();
  }
};

// Nine entries in the canonical encoder's order, so bytes() equals encode_envelope(1234,
// typical_depth()), as the first test checks.
Record depth() {
  Record r;
  r.set("seq", integer(1234))
      .set("type", str("depth"))
      .set("symbol", str("ABAT"))
      .set("position", integer(0))
      .set("operation", integer(1))
      .set("side", str("bid"))
      .set("price", f64(3.25))
      .set("size", integer(500))
      .set("exchange", str("NSDQ"));
  return r;
}

// Has no indicator entry; cases add one to test nil, text and integer indicators.
Record luld() {
  Record r;
  r.set("seq", integer(7))
      .set("type", str("luld"))
      .set("symbol", str("ABAT"))
      .set("limit_up", f64(3.58))
      .set("limit_down", f64(2.93));
  return r;
}

// Writes an array header with the element count, then each element; used both for snapshot rows
// and for the bids and asks lists.
Write entry_array(std::vector<Write> elements) {
  return [elements](Writer& w) {
    w.array(static_cast<std::uint32_t>(elements.size()));
    for (const auto& e : elements) e(w);
  };
}
Write entries(std::vector<Write> list) { return entry_array(std::move(list)); }
// A four-element row with no exchange, which decode accepts with an empty exchange.
Write bid_row() { return entry_array({integer(0), str("bid"), f64(3.25), integer(500)}); }

// Bids and asks are passed as writers, so a case can supply a malformed list such as a map.
Record snapshot(Write bids, Write asks) {
  Record r;
  r.set("seq", integer(9)).set("type", str("snapshot")).set("symbol", str("ABAT")).set("bids", bids).set("asks", asks);
  return r;
}

// std::get throws if the decoded kind differs, and the test framework reports that as a failure.
const L2Message::Depth& as_depth(const L2Envelope& e) { return std::get<L2Message::Depth>(e.message.kind); }
const L2Message::Snapshot& as_snapshot(const L2Envelope& e) { return std::get<L2Message::Snapshot>(e.message.kind); }
const L2Message::Luld& as_luld(const L2Envelope& e) { return std::get<L2Message::Luld>(e.message.kind); }

// On failure it records a non-fatal expectation and returns a placeholder envelope with seq 0, so
// the test reaches its remaining checks.
L2Envelope decode_ok(const Bytes& bytes) {
  auto r = L2Envelope::decode(bytes);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return L2Envelope{0, L2Message{L2Message::DepthStatus{}}};
  return std::move(r).value();
}

TEST(L2EnvelopeDecode, TheTypicalDepthRecordDecodesEveryField) {
  const auto bytes = quillon::test_records::encode_envelope(1234, quillon::test_records::typical_depth());
  const auto env = decode_ok(bytes);
  EXPECT_EQ(env.seq, 1234u);
  const auto& d = as_depth(env);
  EXPECT_EQ(d.symbol, "ABAT");
  EXPECT_EQ(d.position, 0);
  EXPECT_EQ(d.operation, 1);
  EXPECT_EQ(d.side, "bid");
  EXPECT_EQ(d.price, 3.25);
  EXPECT_EQ(d.size, 500);
  EXPECT_EQ(d.exchange, "NSDQ");
  // The record built by hand entry by entry is the same bytes as the canonical encoder's.
  EXPECT_EQ(depth().bytes(), bytes);
}

TEST(L2EnvelopeDecode, EveryKindSurvivesARoundTrip) {
  const auto all = quillon::test_records::one_of_each_kind();
  ASSERT_EQ(all.size(), 7u);
  // The loop index is also the expected variant index, so one_of_each_kind must list the kinds in
  // variant order; seq 100 + k keeps each case distinct.
  for (std::size_t k = 0; k < all.size(); ++k) {
    SCOPED_TRACE(quillon::test_records::kind_name(all[k]));
    const auto bytes = quillon::test_records::encode_envelope(100 + k, all[k]);
    const auto env = decode_ok(bytes);
    EXPECT_EQ(env.seq, 100 + k);
    EXPECT_EQ(env.message.kind.index(), k);
    // Every field is written by the canonical encoder, so equal bytes mean equal messages.
    EXPECT_EQ(quillon::test_records::encode_envelope(env.seq, env.message), bytes);
  }
}

// An exchange text past the bound keeps its first characters that fit whole, in a depth row, a
// snapshot row and a trade alike; the rest of the record is kept as it came, and the envelope says
// a text was cut. A text within the bound is kept as it is.
TEST(L2EnvelopeDecode, AnExchangeTextPastTheBoundIsCutBetweenCharacters) {
  constexpr std::size_t kMax = quillon::kMaxExchangeBytes;
  const std::string a(kMax, 'A');
  struct Case {
    const char* name;
    std::string exchange;
    std::string kept;
  };
  // Worked cuts: kMax - 2 letters followed by a three-byte character would end at kMax + 1, so the
  // character is dropped and kMax - 2 bytes are kept; a four-byte character after kMax - 4 letters
  // ends exactly at kMax, so it is kept and only the trailing Z goes.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"at_the_bound", a, a},
      {"one_byte_over", a + "B", a},
      {"a_megabyte", std::string(1 << 20, 'X'), std::string(kMax, 'X')},
      // Two- and three-byte characters across the bound are left out whole.
      {"two_byte_character_across", a.substr(0, kMax - 1) + "\xC3\xA9", a.substr(0, kMax - 1)},
      {"three_byte_character_across", a.substr(0, kMax - 2) + "\xE2\x82\xAC" + "Z", a.substr(0, kMax - 2)},
      {"four_byte_character_ending_at_the_bound", a.substr(0, kMax - 4) + "\xF0\x9F\x98\x80" + "Z",
       a.substr(0, kMax - 4) + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cut happened exactly when the kept text is shorter than the input, so the empty and
    // at-the-bound cases must leave exchange_cut false.
    const bool cut = c.kept.size() < c.exchange.size();

    const auto depth_env = decode_ok(quillon::test_records::encode_envelope(
        7, L2Message{L2Message::Depth{"ABAT", 3, 0, "bid", 3.25, 500, c.exchange}}));
    const auto& d = as_depth(depth_env);
    EXPECT_EQ(d.exchange, c.kept);
    EXPECT_EQ(depth_env.exchange_cut, cut);
    EXPECT_EQ(depth_env.seq, 7u);
    EXPECT_EQ(d.position, 3);
    EXPECT_EQ(d.price, 3.25);
    EXPECT_EQ(d.size, 500);

    // The first bid's exchange is short, so a cut in another row still sets the envelope flag
    // while the short text and every other field come through unchanged.
    L2Message::Snapshot snapshot{"ABAT", {SnapshotEntry{1, "bid", 3.2, 100, "NSDQ"}, SnapshotEntry{2, "bid", 3.1, 200, c.exchange}},
                                 {SnapshotEntry{9, "ask", 3.3, 300, c.exchange}}};
    const auto snap_env = decode_ok(quillon::test_records::encode_envelope(8, L2Message{snapshot}));
    const auto& s = std::get<L2Message::Snapshot>(snap_env.message.kind);
    ASSERT_EQ(s.bids.size(), 2u);
    ASSERT_EQ(s.asks.size(), 1u);
    EXPECT_EQ(s.bids[0].exchange, "NSDQ");
    EXPECT_EQ(s.bids[1].exchange, c.kept);
    EXPECT_EQ(s.bids[1].size, 200);
    EXPECT_EQ(s.asks[0].exchange, c.kept);
    EXPECT_EQ(snap_env.exchange_cut, cut);

    const auto trade_env = decode_ok(quillon::test_records::encode_envelope(
        9, L2Message{L2Message::Trade{"ABAT", "09:30:00", 3.25, 10, c.exchange}}));
    const auto& t = std::get<L2Message::Trade>(trade_env.message.kind);
    EXPECT_EQ(t.exchange, c.kept);
    EXPECT_EQ(t.size, 10);
    EXPECT_EQ(trade_env.exchange_cut, cut);
  }
  // Other texts have no such bound: a symbol or a status text is kept whole.
  const std::string long_text(4096, 'S');
  const auto status = decode_ok(
      quillon::test_records::encode_envelope(10, L2Message{L2Message::DepthStatus{"ABAT", long_text}}));
  EXPECT_EQ(std::get<L2Message::DepthStatus>(status.message.kind).message, long_text);
  EXPECT_FALSE(status.exchange_cut);
}

// An accepted case: a name for the trace, the bytes to decode and the checks to run on the result.
struct Accepted {
  const char* name;
  Bytes bytes;
  std::function<void(const L2Envelope&)> check;
};

TEST(L2EnvelopeDecode, AcceptsEveryAllowedEncoding) {
  const auto depth_price = [](double want) {
    return [want](const L2Envelope& e) { EXPECT_EQ(as_depth(e).price, want); };
  };
  // Also checks the symbol, which shows the record was read as a depth message.
  const auto seq_is = [](std::uint64_t want) {
    return [want](const L2Envelope& e) {
      EXPECT_EQ(e.seq, want);
      EXPECT_EQ(as_depth(e).symbol, "ABAT");
    };
  };
  const auto kind_is = [](std::size_t want) {
    return [want](const L2Envelope& e) { EXPECT_EQ(e.message.kind.index(), want); };
  };
  // A numeric field takes any integer encoding whose value fits, whatever its width; price also
  // turns integers and float 32 into a double, and UINT64_MAX becomes the nearest double,
  // 18446744073709551616. Type may be a name, binary or text, or a variant index written as
  // positive fixint, uint 8 or uint 64.
  std::vector<Accepted> cases = {
      {"exchange missing gives the empty text", depth().drop("exchange").bytes(),
       [](auto& e) { EXPECT_EQ(as_depth(e).exchange, ""); }},
      {"seq as uint 8", depth().set("seq", uint(200, Format::Uint8)).bytes(), seq_is(200)},
      {"seq as uint 16", depth().set("seq", uint(200, Format::Uint16)).bytes(), seq_is(200)},
      {"seq as uint 32", depth().set("seq", uint(200, Format::Uint32)).bytes(), seq_is(200)},
      {"seq as uint 64", depth().set("seq", uint(200, Format::Uint64)).bytes(), seq_is(200)},
      {"seq as int 16 holding a positive value", depth().set("seq", integer(200, Format::Int16)).bytes(), seq_is(200)},
      {"seq at the top of the range", depth().set("seq", uint(UINT64_MAX, Format::Uint64)).bytes(), seq_is(UINT64_MAX)},
      {"seq 0", depth().set("seq", integer(0)).bytes(), seq_is(0)},
      {"type as index 0", depth().set("type", uint(0, Format::PositiveFixint)).bytes(), kind_is(0)},
      {"type as uint 8 index", depth().set("type", uint(0, Format::Uint8)).bytes(), kind_is(0)},
      {"type as uint 64 index", luld().set("type", uint(6, Format::Uint64)).bytes(), kind_is(6)},
      {"type as binary", depth().set("type", bin("depth")).bytes(), kind_is(0)},
      {"price as an integer", depth().set("price", integer(3)).bytes(), depth_price(3.0)},
      {"price as a negative integer", depth().set("price", integer(-70000, Format::Int32)).bytes(), depth_price(-70000.0)},
      {"price as float 32", depth().set("price", f32(1.5f)).bytes(), depth_price(1.5)},
      {"price as uint 64 rounds to the nearest float", depth().set("price", uint(UINT64_MAX, Format::Uint64)).bytes(),
       depth_price(18446744073709551616.0)},
      {"price NaN passes as it is", depth().set("price", f64(std::nan(""))).bytes(),
       [](auto& e) { EXPECT_TRUE(std::isnan(as_depth(e).price)); }},
      {"integers at the edges of their ranges",
       depth()
           .set("position", integer(INT32_MIN, Format::Int64))
           .set("operation", uint(INT32_MAX, Format::Uint64))
           .set("size", integer(INT64_MIN))
           .bytes(),
       [](auto& e) {
         // INT32_MIN written as Int64 and INT32_MAX written as Uint64 both fit the 32-bit fields,
         // so the value's range decides and not its wire width.
         EXPECT_EQ(as_depth(e).position, INT32_MIN);
         EXPECT_EQ(as_depth(e).operation, INT32_MAX);
         EXPECT_EQ(as_depth(e).size, INT64_MIN);
       }},
      {"entries in any order, type and seq last",
       [] {
         // Reversing puts exchange first and seq and type last, so decode cannot depend on seq or
         // type arriving before the fields.
         auto r = depth();
         std::reverse(r.entries.begin(), r.entries.end());
         return r.bytes();
       }(),
       seq_is(1234)},
      {"binary keys and binary texts",
       [] {
         // Binary keys and binary texts decode like text; exchange is left out and defaults to the
         // empty text.
         Record r;
         r.add(bin("seq"), integer(5)).add(bin("type"), str("depth")).add(bin("symbol"), bin("ABAT"));
         r.add(bin("position"), integer(0)).add(bin("operation"), integer(1)).add(bin("side"), bin("bid"));
         r.add(bin("price"), f64(3.25)).add(bin("size"), integer(500));
         return r.bytes();
       }(),
       [](auto& e) {
         EXPECT_EQ(e.seq, 5u);
         EXPECT_EQ(as_depth(e).side, "bid");
       }},
      {"fields by index in each allowed encoding",
       [] {
         // Index keys select depth fields in declaration order: 0 symbol, 1 position, 2 operation,
         // 3 side, 4 price, 5 size, 6 exchange. The index itself may be written as positive
         // fixint, uint 8 or uint 64.
         Record r;
         r.set("seq", integer(5)).set("type", str("depth"));
         r.add(uint(0, Format::PositiveFixint), str("ABAT")).add(uint(1, Format::Uint8), integer(4));
         r.add(uint(2, Format::Uint64), integer(2)).add(uint(3, Format::PositiveFixint), str("ask"));
         r.add(uint(4, Format::PositiveFixint), f64(1.0)).add(uint(5, Format::PositiveFixint), integer(9));
         r.add(uint(6, Format::PositiveFixint), str("EDGX"));
         return r.bytes();
       }(),
       [](auto& e) {
         const auto& d = as_depth(e);
         EXPECT_EQ(d.symbol, "ABAT");
         EXPECT_EQ(d.position, 4);
         EXPECT_EQ(d.operation, 2);
         EXPECT_EQ(d.side, "ask");
         EXPECT_EQ(d.exchange, "EDGX");
       }},
      {"unknown keys are skipped whatever their value",
       depth()
           .set("venue_extra", [](Writer& w) { w.map(2).str("a").array(2).map(1).nil().ext(3, "xyz").str("b").bin("q").nil(); })
           .set("flags", [](Writer& w) { w.array(3).boolean(true).f32(1.0f).integer(-5); })
           .set("Symbol", integer(-1))
           .set("note", nil())
           .add(uint(7, Format::PositiveFixint), [](Writer& w) { w.array(1).array(0); })
           .add(uint(99, Format::Uint64), str("past the last field"))
           .bytes(Format::Map16),
       seq_is(1234)},
      {"map 32 at the top", depth().bytes(Format::Map32), seq_is(1234)},
      {"trailing bytes are ignored",
       [] {
         // Bytes after the complete map are never read, even ones that would not form a valid
         // value.
         auto b = depth().bytes();
         b.insert(b.end(), {0xc1, 0xff, 0x00, 0xdd});
         return b;
       }(),
       seq_is(1234)},
      {"luld without indicator", luld().bytes(), [](auto& e) { EXPECT_FALSE(as_luld(e).indicator); }},
      {"luld with indicator nil", luld().set("indicator", nil()).bytes(),
       [](auto& e) { EXPECT_FALSE(as_luld(e).indicator); }},
      {"luld with a one-letter indicator", luld().set("indicator", str("A")).bytes(),
       [](auto& e) { EXPECT_EQ(as_luld(e).indicator, "A"); }},
      {"snapshot entry as a four-element array", snapshot(entries({bid_row()}), entries({})).bytes(),
       [](auto& e) {
         // The four elements are position, side, price and size; the exchange is left empty.
         const auto& s = as_snapshot(e);
         ASSERT_EQ(s.bids.size(), 1u);
         EXPECT_EQ(s.bids[0].position, 0);
         EXPECT_EQ(s.bids[0].side, "bid");
         EXPECT_EQ(s.bids[0].price, 3.25);
         EXPECT_EQ(s.bids[0].size, 500);
         EXPECT_EQ(s.bids[0].exchange, "");
         EXPECT_TRUE(s.asks.empty());
       }},
      {"snapshot entries as a five-element array and as a map with name and index keys",
       snapshot(entries({entry_array({integer(1), str("bid"), f64(3.2), integer(7), str("ARCA")})}),
                entries({[](Writer& w) {
                  // An entry map may mix name and index keys: index 0 is position and index 2 is
                  // price, and an unknown name is skipped together with its value.
                  w.map(5).str("size").integer(8).uint(0).integer(2).str("side").str("ask");
                  w.uint(2, Format::Uint8).f64(3.3).str("unknown").array(0);
                }}))
           .bytes(),
       [](auto& e) {
         const auto& s = as_snapshot(e);
         ASSERT_EQ(s.bids.size(), 1u);
         ASSERT_EQ(s.asks.size(), 1u);
         EXPECT_EQ(s.bids[0].exchange, "ARCA");
         EXPECT_EQ(s.asks[0].position, 2);
         EXPECT_EQ(s.asks[0].side, "ask");
         EXPECT_EQ(s.asks[0].price, 3.3);
         EXPECT_EQ(s.asks[0].size, 8);
         EXPECT_EQ(s.asks[0].exchange, "");
       }},
      {"snapshot with empty lists", snapshot(entries({}), entries({})).bytes(), [](auto& e) {
         EXPECT_TRUE(as_snapshot(e).bids.empty());
         EXPECT_TRUE(as_snapshot(e).asks.empty());
       }},
  };
  // ASSERT stops the case before check dereferences a failed result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = L2Envelope::decode(c.bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    c.check(*r);
  }
}

struct Rejected {
  const char* name;
  Bytes bytes;
  std::string error;  // the whole text, or a part of it when `partial`
  bool partial = false;
};

TEST(L2EnvelopeDecode, RejectsWithATextNamingTheProblem) {
  // The unknown-variant message lists the seven kind names in variant-index order, the same order
  // the round-trip test relies on.
  const std::string kinds = R"("depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld")";
  // Messages take the form field "NAME": invalid type or invalid value, then what was expected.
  // Snapshot rows add "entry N:" after the list's field, and key errors name the key's wire format
  // in parentheses, e.g. (uint 16).
  const std::vector<Rejected> cases = {
      {"a top-level array of the right values",
       [] {
         Writer w;
         // The right values in the right order, but as an array; the top level must be a map, so
         // the error reports the element count.
         w.array(9).uint(1234).str("depth").str("ABAT").uint(0).uint(1).str("bid").f64(3.25).uint(500).str("NSDQ");
         return w.take();
       }(),
       "invalid type: array of 9 elements, expected struct L2Envelope"},
      {"nil", Bytes{0xc0}, "invalid type: nil, expected struct L2Envelope"},
      {"a text", Bytes{0xa1, 'x'}, R"(invalid type: text "x", expected struct L2Envelope)"},
      {"an extension", Bytes{0xd4, 0x01, 0x00}, "invalid type: extension of type 1, expected struct L2Envelope"},
      {"empty input", Bytes{}, "unexpected end of input in the value at byte 0"},
      {"seq missing", depth().drop("seq").bytes(), R"(missing field "seq")"},
      {"seq -1", depth().set("seq", integer(-1)).bytes(),
       R"(field "seq": invalid value: integer -1, expected an unsigned 64-bit integer)"},
      {"seq 1.5", depth().set("seq", f64(1.5)).bytes(),
       R"(field "seq": invalid type: float 1.5 (float 64), expected an unsigned 64-bit integer)"},
      {"seq twice", depth().add(bin("seq"), integer(1)).bytes(), R"(duplicate field "seq")"},
      {"type missing", depth().drop("type").bytes(), R"(missing field "type")"},
      {"type twice", depth().add(bin("type"), str("depth")).bytes(), R"(duplicate field "type")"},
      {"type with a capital", depth().set("type", str("Depth")).bytes(),
       R"(field "type": unknown variant "Depth", expected one of )" + kinds},
      {"type 7", depth().set("type", integer(7)).bytes(),
       R"(field "type": invalid value: integer 7, expected variant index 0 <= i < 7)"},
      {"type 255 as uint 8", depth().set("type", uint(255, Format::Uint8)).bytes(), "variant index 0 <= i < 7", true},
      {"type index as uint 16", depth().set("type", uint(0, Format::Uint16)).bytes(),
       R"(field "type": invalid type: integer 0 (uint 16), expected a message kind name or variant index)"},
      {"type index as uint 32", depth().set("type", uint(0, Format::Uint32)).bytes(), "(uint 32)", true},
      {"type index as int 8", depth().set("type", integer(0, Format::Int8)).bytes(), "(int 8)", true},
      {"type nil", depth().set("type", nil()).bytes(), R"(field "type": invalid type: nil)", true},
      {"exchange nil", depth().set("exchange", nil()).bytes(), R"(field "exchange": invalid type: nil, expected a text)"},
      {"size as a float", depth().set("size", f64(500.0)).bytes(),
       R"(field "size": invalid type: float 500 (float 64), expected a 64-bit signed integer)"},
      {"size past the signed range", depth().set("size", uint(1ULL << 63, Format::Uint64)).bytes(),
       R"(field "size": invalid value: integer 9223372036854775808, expected a 64-bit signed integer)"},
      {"position 2147483648", depth().set("position", integer(2147483648LL)).bytes(),
       R"(field "position": invalid value: integer 2147483648, expected a 32-bit signed integer)"},
      {"position -2147483649", depth().set("position", integer(-2147483649LL)).bytes(),
       "expected a 32-bit signed integer", true},
      {"operation as a text", depth().set("operation", str("1")).bytes(),
       R"(field "operation": invalid type: text "1", expected a 32-bit signed integer)"},
      {"price as a text", depth().set("price", str("3.25")).bytes(), "expected a 64-bit float", true},
      {"price as a boolean", depth().set("price", [](Writer& w) { w.boolean(true); }).bytes(),
       R"(field "price": invalid type: boolean true, expected a 64-bit float)"},
      {"side as an integer", depth().set("side", integer(0)).bytes(), R"(field "side": invalid type: integer 0)", true},
      {"symbol that is not UTF-8", depth().set("symbol", str("\xc3\x28")).bytes(),
       R"(field "symbol": invalid value: text "\xc3(" is not valid UTF-8, expected a text)"},
      {"binary text that is not UTF-8", depth().set("exchange", bin("\xed\xa0\x80")).bytes(), "is not valid UTF-8", true},
      {"overlong UTF-8", depth().set("exchange", str("\xc0\xaf")).bytes(), "is not valid UTF-8", true},
      {"side missing", depth().drop("side").bytes(), R"(missing field "side")"},
      {"price given twice, by name and by index", depth().add(uint(4, Format::PositiveFixint), f64(1.0)).bytes(),
       R"(duplicate field "price")"},
      {"key index as uint 16", depth().add(uint(3, Format::Uint16), str("bid")).bytes(),
       "invalid key: integer 3 (uint 16), expected a field name or a field index (positive fixint, uint 8 or uint 64)"},
      {"key index as uint 32", depth().add(uint(30, Format::Uint32), nil()).bytes(), "invalid key: integer 30 (uint 32)",
       true},
      {"negative key", depth().add(integer(-1), nil()).bytes(), "invalid key: integer -1 (negative fixint)", true},
      {"float key", depth().add(f64(1.0), nil()).bytes(), "invalid key: float 1 (float 64)", true},
      {"nil key", depth().add(nil(), nil()).bytes(), "invalid key: nil", true},
      {"boolean key", depth().add([](Writer& w) { w.boolean(false); }, nil()).bytes(), "invalid key: boolean false", true},
      {"array key", depth().add([](Writer& w) { w.array(1).str("side"); }, nil()).bytes(),
       "invalid key: array of 1 elements", true},
      {"map key", depth().front([](Writer& w) { w.map(1).nil().nil(); }, nil()).bytes(), "invalid key: map of 1 entries",
       true},
      {"snapshot entry without its size", snapshot(entries({entry_array({integer(0), str("bid"), f64(3.25)})}), entries({})).bytes(),
       R"(field "bids": entry 0: invalid length 3, expected struct SnapshotEntry with 5 elements)"},
      {"snapshot entry of six elements",
       snapshot(entries({}), entries({bid_row(), entry_array({integer(0), str("bid"), f64(3.25), integer(500), str("X"), nil()})}))
           .bytes(),
       R"(field "asks": entry 1: invalid length 6, expected struct SnapshotEntry with 5 elements)"},
      {"snapshot entry as a text", snapshot(entries({str("row")}), entries({})).bytes(),
       R"(field "bids": entry 0: invalid type: text "row", expected struct SnapshotEntry)"},
      {"snapshot entry map without a price",
       snapshot(entries({[](Writer& w) { w.map(3).str("position").uint(0).str("side").str("bid").str("size").uint(1); }}),
                entries({}))
           .bytes(),
       R"(field "bids": entry 0: missing field "price")"},
      {"snapshot entry with a bad element", snapshot(entries({entry_array({integer(0), nil(), f64(1), integer(1)})}), entries({})).bytes(),
       R"(field "bids": entry 0: field "side": invalid type: nil, expected a text)"},
      {"snapshot without asks", snapshot(entries({}), entries({})).drop("asks").bytes(), R"(missing field "asks")"},
      {"snapshot bids as a map", snapshot([](Writer& w) { w.map(0); }, entries({})).bytes(),
       R"(field "bids": invalid type: map of 0 entries, expected an array of struct SnapshotEntry)"},
      {"luld indicator as an integer", luld().set("indicator", integer(1)).bytes(), R"(field "indicator": invalid type)",
       true},
      {"map claiming four billion entries",
       [] {
         // The header claims 0xffffffff entries, counted as 8589934590 keys and values, but only
         // the 4-byte key and 1-byte value follow; the claim is compared with the bytes that
         // remain.
         Writer w;
         w.map(0xffffffffu, Format::Map32).str("seq").uint(1);
         return w.take();
       }(),
       "claims 8589934590 elements but only 5 bytes remain", true},
      {"unknown key whose value is cut short",
       [] {
         // The extra entry is last, and its array claims three elements but holds one; an ignored
         // key's value must still be skipped in full, so the shortfall is reported.
         auto b = depth().set("extra", [](Writer& w) { w.array(3).nil(); }).bytes();
         return b;
       }(),
       "claims", true},
      // The rules apply in order whatever the order of the entries: the map and "seq" first, then
      // "type", then the fields in arrival order, then the missing ones.
      {"a bad seq after a bad field", depth().set("price", str("x")).drop("seq").set("seq", integer(-1)).bytes(),
       R"(field "seq": invalid value: integer -1, expected an unsigned 64-bit integer)"},
      {"a cut-short value after a bad field",
       depth().set("price", str("x")).set("extra", [](Writer& w) { w.array(3).nil(); }).bytes(), "claims", true},
      {"seq missing after a bad field", depth().set("price", str("x")).drop("seq").bytes(), R"(missing field "seq")"},
      {"a second type after a bad field", depth().set("price", str("x")).add(bin("type"), str("depth")).bytes(),
       R"(duplicate field "type")"},
      {"a bad type after a bad field placed before it",
       [] {
         // Dropping and setting again moves type after the bad price, yet the type error is
         // reported, because type is checked before the other fields.
         auto r = depth().set("price", str("x")).drop("type");
         r.set("type", str("nope"));
         return r.bytes();
       }(),
       R"(field "type": unknown variant "nope")", true},
      {"the first of two bad fields", depth().set("side", nil()).set("price", str("x")).bytes(),
       R"(field "side": invalid type: nil, expected a text)"},
      {"the first of two bad fields, both before type",
       [] {
         // Both bad fields come before type, and the first by arrival order, side, is the one
         // reported.
         auto r = depth().set("side", nil()).set("price", str("x")).drop("type");
         r.set("type", str("depth"));
         return r.bytes();
       }(),
       R"(field "side": invalid type: nil, expected a text)"},
      {"a bad field before a missing one", depth().set("side", nil()).drop("size").bytes(), R"(field "side")", true},
      {"an invalid key before a bad field", depth().add(nil(), nil()).add(str("size"), str("x")).drop("size").bytes(),
       "invalid key: nil", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = L2Envelope::decode(c.bytes);
    ASSERT_FALSE(r.ok());
    // Partial cases only need their text somewhere in the message; whole cases must match it
    // exactly.
    if (c.partial) {
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Every strict prefix, from empty up to one byte short, must fail. Since trailing bytes are
// ignored, this shows that no kind's record can also be read as a shorter valid envelope.
TEST(L2EnvelopeDecode, EveryTruncationOfEveryKindIsRejected) {
  for (const auto& m : quillon::test_records::one_of_each_kind()) {
    SCOPED_TRACE(quillon::test_records::kind_name(m));
    const auto bytes = quillon::test_records::encode_envelope(42, m);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      // The span views only the first cut bytes of the encoded record, without copying them.
      auto r = L2Envelope::decode(std::span(bytes.data(), cut));
      EXPECT_FALSE(r.ok()) << "cut at " << cut;
    }
  }
}

}  // namespace
