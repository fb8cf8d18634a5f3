// The JSON that reaches the page, byte for byte, and the small text helpers of a connect.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "payloads.hpp"
#include "pumps.hpp"
#include "session.hpp"
#include "unicode_text.hpp"
#include "version.hpp"

namespace quillon_gui {
namespace {

TEST(JsonNumber, ShortestRoundTripWithFractionAndNullForNonFinite) {
  struct Case {
    double value;
    const char* json;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-5.0, "-5.0"},
      {10.5, "10.5"},
      {3.25, "3.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1000000.0, "1000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1e+15"},
      {1.5e300, "1.5e+300"},
      {-2.5e-10, "-2.5e-10"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_number(out, c.value);
    EXPECT_EQ(out, c.json) << c.value;
    if (std::isfinite(c.value)) {
      Json back = Json::parse(out);
      EXPECT_EQ(back.get<double>(), c.value) << out;
    }
  }
}

TEST(JsonString, EscapesAsJsonRequiresAndReplacesBytesThatAreNotUtf8) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"NSDQ", "\"NSDQ\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"bad\xFFtail", "\"bad\xEF\xBF\xBDtail\""},
      {"cut\xE2\x80", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
    EXPECT_FALSE(Json::parse(out, nullptr, false).is_discarded()) << out;
  }
}

quillon::AggregatedLevel level(double price, std::vector<std::pair<std::string, std::int64_t>> rows) {
  quillon::AggregatedLevel l;
  l.price = price;
  for (const auto& r : rows) l.total_size += r.second;
  l.exchanges = std::move(rows);
  return l;
}

TEST(DepthPayload, KeysInFieldOrderWithLevelsAsNestedArrays) {
  DepthUpdatePayload p;
  p.bids = {level(10.5, {{"NSDQ", 500}, {"ARCA", 300}})};
  p.asks = {level(10.75, {{"", 100}})};
  p.best_bid = 10.5;
  p.best_ask = 10.75;
  p.spread = 0.25;
  p.update_count = 42;
  p.pressure = 8.0;
  p.pressure_z = std::nullopt;
  p.cum100 = 0.75;
  p.cum20 = 0.5;
  p.cum5 = -0.25;
  p.upticks = 3;
  p.downticks = 1;
  p.total_volume = 1000.0;
  p.vwap = 10.6;
  EXPECT_EQ(to_json(p.bids[0]), R"({"price":10.5,"total_size":800,"exchanges":[["NSDQ",500],["ARCA",300]]})");
  EXPECT_EQ(to_json(p),
            R"({"bids":[{"price":10.5,"total_size":800,"exchanges":[["NSDQ",500],["ARCA",300]]}],)"
            R"("asks":[{"price":10.75,"total_size":100,"exchanges":[["",100]]}],)"
            R"("spread":0.25,"best_bid":10.5,"best_ask":10.75,"update_count":42,"pressure":8.0,)"
            R"("pressure_z":null,"cum100":0.75,"cum20":0.5,"cum5":-0.25,"upticks":3,"downticks":1,)"
            R"("total_volume":1000.0,"vwap":10.6})");
}

TEST(DepthPayload, EmptyBookAndOneSidedAndCrossedBooks) {
  DepthUpdatePayload empty;
  empty.pressure = 1.0;
  EXPECT_EQ(to_json(empty),
            R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,)"
            R"("pressure":1.0,"pressure_z":null,"cum100":0.0,"cum20":0.0,"cum5":0.0,"upticks":0,)"
            R"("downticks":0,"total_volume":0.0,"vwap":0.0})");

  quillon::L2Book book("ABAT");
  book.apply_update({0, quillon::DepthOperation::Insert, quillon::BookSide::Bid, 10.0, 100, "NSDQ"});
  Json bids_only = Json::parse(to_json(make_depth_payload(view_book(book, 10), {}, 0.0, 0.0)));
  EXPECT_EQ(bids_only["best_bid"], 10.0);
  EXPECT_TRUE(bids_only["best_ask"].is_null());
  EXPECT_TRUE(bids_only["spread"].is_null());

  book.apply_update({0, quillon::DepthOperation::Insert, quillon::BookSide::Ask, 9.5, 100, "ARCA"});
  Json crossed = Json::parse(to_json(make_depth_payload(view_book(book, 10), {}, 0.0, 0.0)));
  EXPECT_EQ(crossed["spread"], -0.5);
  EXPECT_EQ(crossed["update_count"], 2);
}

TEST(DepthPayload, NonFiniteValuesAreNull) {
  DepthUpdatePayload p;
  p.pressure_z = std::numeric_limits<double>::quiet_NaN();
  p.total_volume = std::numeric_limits<double>::infinity();
  Json j = Json::parse(to_json(p));
  EXPECT_TRUE(j["pressure_z"].is_null());
  EXPECT_TRUE(j["total_volume"].is_null());
}

TEST(EventPayloads, ExactJson) {
  EXPECT_EQ(to_json(TradeUpdatePayload{"09:30:01", 3.25, 200, ""}),
            R"({"time":"09:30:01","price":3.25,"size":200,"exchange":""})");
  EXPECT_EQ(to_json(CompanyInfoPayload{"Abat Inc.", "Technology", "Software"}),
            R"({"long_name":"Abat Inc.","industry":"Technology","category":"Software"})");
  EXPECT_EQ(to_json(ConnectionStatusPayload{true, "ABAT", -5, "quic"}),
            R"({"connected":true,"symbol":"ABAT","ibkr_rows":-5,"protocol":"quic"})");
  EXPECT_EQ(to_json(ConnectionStatusPayload{false, std::nullopt, 10, std::nullopt}),
            R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})");
  EXPECT_EQ(to_json(LuldUpdatePayload{"ABAT", 3.5, 3.0, std::nullopt}),
            R"({"symbol":"ABAT","limit_up":3.5,"limit_down":3.0,"indicator":null})");
  EXPECT_EQ(to_json(LuldConnectionStatusPayload{true}), R"({"connected":true})");
  EXPECT_EQ(depth_status_json(""), R"("")");
  EXPECT_EQ(depth_status_json("Depth \"delayed\""), R"("Depth \"delayed\"")");
}

TEST(CommandResults, StateAndSettingsKeepFieldOrder) {
  StatePayload before_connect{std::nullopt, false, 10, 10, std::nullopt, true, false};
  EXPECT_EQ(to_json(before_connect),
            R"({"symbol":null,"connected":false,"depth":10,"ibkr_rows":10,"company_info":null,)"
            R"("stats_visible":true,"always_on_top":false})");
  StatePayload connected{"ABAT", true, 25, -1, CompanyInfoPayload{"A", "B", "C"}, false, true};
  EXPECT_EQ(to_json_value(connected).dump(),
            R"({"symbol":"ABAT","connected":true,"depth":25,"ibkr_rows":-1,)"
            R"("company_info":{"long_name":"A","industry":"B","category":"C"},)"
            R"("stats_visible":false,"always_on_top":true})");
  SettingsPayload s{"wss://r/ws", "", "ws", "quic://r:4433", "quic://t:4433", "gw:4002"};
  EXPECT_EQ(to_json_value(s).dump(),
            R"({"remote":"wss://r/ws","api_key":"","protocol":"ws","quic_url":"quic://r:4433",)"
            R"("tunnel_quic_url":"quic://t:4433","tunnel_ibkr_host":"gw:4002"})");
}

TEST(RelayUrl, KeyAddedPercentEncodedAsOneQueryValue) {
  struct Case {
    const char* remote;
    std::optional<std::string> key;
    const char* url;
  };
  const Case cases[] = {
      {"wss://relay/ws", std::nullopt, "wss://relay/ws"},
      {"wss://relay/ws", "K3y9", "wss://relay/ws?api_key=K3y9"},
      {"wss://relay/ws?x=1", "K3y9", "wss://relay/ws?x=1&api_key=K3y9"},
      {"wss://relay/ws", "", "wss://relay/ws?api_key="},
      {"wss://relay/ws", "a&b#c d", "wss://relay/ws?api_key=a%26b%23c%20d"},
      {"wss://relay/ws", "-._~/+=?", "wss://relay/ws?api_key=-._~%2F%2B%3D%3F"},
      {"wss://relay/ws", "\xC3\xA9", "wss://relay/ws?api_key=%C3%A9"},
      {"wss://relay/ws#live", "K3y9", "wss://relay/ws?api_key=K3y9#live"},
      {"wss://relay/ws?x=1#live", "K3y9", "wss://relay/ws?x=1&api_key=K3y9#live"},
      {"wss://relay/ws#a?b#c", "K3y9", "wss://relay/ws?api_key=K3y9#a?b#c"},
      {"wss://relay/ws#live", std::nullopt, "wss://relay/ws#live"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_relay_url(c.remote, c.key), c.url) << c.remote;
}

TEST(WindowTitles, SymbolThenProductAndVersion) {
  const std::string version = version_text();
  ASSERT_EQ(version.size(), std::string("0.9.114 (12345678)").size());
  EXPECT_EQ(version.substr(0, 9), "0.9.114 (");
  EXPECT_EQ(version.back(), ')');
  EXPECT_EQ(connected_title("ABAT"), "ABAT \xE2\x80\x94 ztL2 v" + version);
  EXPECT_EQ(idle_title(), "ztL2 v" + version);
}

TEST(SymbolText, TrimsUnicodeWhiteSpaceAndUpperCasesFully) {
  struct Case {
    const char* raw;
    const char* normalised;
  };
  const Case cases[] = {
      {"  abat ", "ABAT"},
      {"\t\nmsft\r", "MSFT"},
      {"\xC2\xA0" "brk.b\xE3\x80\x80", "BRK.B"},  // no-break space, ideographic space
      {"\xC2\x85x", "X"},                          // next line (NEL)
      {"stra\xC3\x9F" "e", "STRASSE"},
      {"a b", "A B"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(trim(c.raw)), c.normalised) << c.raw;
}

// The process runs under a real Turkish locale, compiled into a private folder: its case rules
// map "i" to a dotted capital, which a symbol must never get.
class SymbolTextUnderTurkishLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-locale-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::string cmd = "localedef -i tr_TR -f UTF-8 '" + (dir_ / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1";
    built_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    ASSERT_TRUE(built_) << "localedef could not compile tr_TR.UTF-8 (package locales)";
    ::setenv("LOCPATH", dir_.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr);
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }

  static inline std::filesystem::path dir_;
  static inline bool built_ = false;
};

TEST_F(SymbolTextUnderTurkishLocale, UpperCasesWithTheLocaleIndependentFullMapping) {
  struct Case {
    const char* raw;
    const char* upper;
  };
  const Case cases[] = {
      {"ibm", "IBM"},
      {"lin", "LIN"},
      {"stra\xC3\x9F" "e", "STRASSE"},      // ß: one letter becomes two
      {"\xEF\xAC\x81" "t", "FIT"},          // the fi ligature
      {"\xC4\xB1" "bm", "IBM"},               // dotless i has the plain capital I
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},  // one Greek letter becomes three characters
      {"\xC7\x86", "\xC7\x84"},              // the dz digraph
      {"BRK.b 1", "BRK.B 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(c.raw), c.upper) << c.raw;
}

}  // namespace
}  // namespace quillon_gui
