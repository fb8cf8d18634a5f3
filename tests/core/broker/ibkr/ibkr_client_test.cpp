// The broker session as the connect sequence uses it: one call that connects and starts everything,
// the release watcher on the shutdown watch, and the life of the session's shares.
#include <gtest/gtest.h>

#include <algorithm>

#include "broker.hpp"
#include "quillon/ibkr_client.hpp"
#include "rt/watch.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::info;
using spdlog::level::warn;

constexpr std::string_view kClientTarget = "quillon::ibkr_client";

struct Session : Broker {
  std::optional<rt::WatchSender<bool>> shutdown;
  std::optional<ibkr_client::BrokerFeeds> feeds;

  explicit Session(fake_tws::Options options = {}) : Broker(std::move(options)) {}

  Status start(const std::string& symbol) {
    auto [tx, rx] = rt::watch(false);
    shutdown.emplace(std::move(tx));
    Result<ibkr_client::BrokerFeeds> got = rt::block_on(ex(), ibkr_client::subscribe(ex(), args, symbol, std::move(rx)));
    if (!got) return std::move(got).error();
    feeds.emplace(std::move(got).value());
    return ok_status();
  }

  // The frames of one connection with the given message id.
  std::vector<fake_tws::Fields> frames(int connection, std::string_view id) const {
    std::vector<fake_tws::Fields> out;
    for (const fake_tws::Received& r : gateway.received())
      if (r.connection == connection && !r.fields.empty() && r.fields[0] == id) out.push_back(r.fields);
    return out;
  }
};

fake_tws::Options with_company() {
  fake_tws::Options o;
  o.companies = {{"ABAT", "American Battery Technology Co", "Industrial", "Environmental Control"}};
  return o;
}

bool in_order(const std::vector<LogLine>& lines, const std::vector<LogLine>& wanted) {
  auto at = lines.begin();
  for (const LogLine& w : wanted) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

TEST(BrokerSession, AFailedConnectStartsNothing) {
  fake_tws::Options refused;
  for (std::int32_t id = 1100; id < 1110; ++id) refused.refused_client_ids.insert(id);
  Session s(refused);
  Status got = s.start("ABAT");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(s.gateway.wait_closed());
  EXPECT_NE(got.error().message().find("326"), std::string::npos);
  for (const LogLine& l : s.lines()) EXPECT_FALSE(l.message.starts_with("Subscribing")) << l.message;
  EXPECT_TRUE(s.lines(kClientTarget).empty());
  for (const fake_tws::Received& r : s.gateway.received()) EXPECT_EQ(r.fields.at(0), "71");  // no request at all
}

TEST(BrokerSession, StartsFourFeedsInOrderAndReleasesAtStop) {
  Session s(with_company());
  ASSERT_TRUE(s.start("ABAT").ok());
  const std::string address = s.gateway.address();
  EXPECT_TRUE(in_order(s.lines(), {{info, "Connecting to IBKR at " + address + " (client_id=1100)"},
                                   {info, "Connected to IBKR at " + address},
                                   {info, "Subscribing to market depth for ABAT (10 rows, smart_depth=true)"},
                                   {info, "Subscribing to tick-by-tick trades for ABAT"},
                                   {info, "Subscribing to RT Volume for ABAT"}}));

  // One company value, then the channel is closed.
  CompanyInfo company = s.next(s.feeds->company);
  ASSERT_TRUE(company.has_value());
  EXPECT_EQ(company->long_name, "American Battery Technology Co");
  EXPECT_TRUE(s.closes(s.feeds->company));

  // Each feed is live on the one connection.
  const std::int32_t depth_req = s.request_id("10");
  const std::int32_t trades_req = s.request_id("97");
  const std::int32_t volume_req = s.request_id("1");
  s.gateway.send(s.gateway.depth_row(depth_req, 0, 0, 1, 10.0, "100"));
  s.gateway.send(s.gateway.trade_print(trades_req, 1'704'965'400, 10.0, "5", "NYSE"));
  s.gateway.send(s.gateway.tick_size(volume_req, 8, "5000"));
  EXPECT_EQ(s.next(s.feeds->depth).size, 100);
  EXPECT_EQ(s.next(s.feeds->trades).time, "09:30:00");
  EXPECT_EQ(s.next(s.feeds->volume).total_volume, 5000.0);
  EXPECT_EQ(s.gateway.received().back().connection, 1);

  // A change to false is no stop.
  s.shutdown->send(false);
  EXPECT_FALSE(s.gateway.wait_closed(300ms));
  s.shutdown->send(true);
  ASSERT_TRUE(s.wait_line(info, "IBKR direct connection released for ABAT", kClientTarget));
  EXPECT_EQ(s.capture.count("IBKR direct connection released for ABAT"), 1u);

  // The tasks still hold their shares: the connection stays until each has found its pump gone.
  EXPECT_TRUE(s.frames(1, "11").empty());
  s.feeds.reset();
  s.gateway.send(s.gateway.depth_row(depth_req, 1, 0, 1, 10.0, "100"));
  s.gateway.send(s.gateway.trade_print(trades_req, 1'704'965'401, 10.0, "5", "NYSE"));
  s.gateway.send(s.gateway.tick_size(volume_req, 8, "5100"));
  ASSERT_TRUE(s.gateway.wait_closed());
  EXPECT_EQ(s.frames(1, "11"), (std::vector<fake_tws::Fields>{{"11", "1", std::to_string(depth_req), "1"}}));
  EXPECT_EQ(s.frames(1, "98"), (std::vector<fake_tws::Fields>{{"98", std::to_string(trades_req)}}));
  EXPECT_EQ(s.frames(1, "2"), (std::vector<fake_tws::Fields>{{"2", "2", std::to_string(volume_req)}}));
  for (const char* line : {"Market depth stream ended for ABAT", "Trade tick stream ended for ABAT",
                           "RT Volume stream ended for ABAT"})
    EXPECT_TRUE(s.has(warn, line)) << line;
}

TEST(BrokerSession, AGoneShutdownSenderCountsAsStop) {
  Session s(with_company());
  ASSERT_TRUE(s.start("ABAT").ok());
  s.shutdown.reset();
  EXPECT_TRUE(s.wait_line(info, "IBKR direct connection released for ABAT", kClientTarget));
}

TEST(BrokerSession, AReconnectReleasesTheOldSessionAndOpensAFreshOne) {
  Session s(with_company());
  ASSERT_TRUE(s.start("ABAT").ok());
  for (const char* request : {"10", "97", "1", "9"}) ASSERT_TRUE(s.gateway.wait_for(request)) << request;

  // What a disconnect does: stop, the pumps go, the tunnel closes the connection.
  s.shutdown->send(true);
  s.feeds.reset();
  ASSERT_TRUE(s.wait_line(info, "IBKR direct connection released for ABAT", kClientTarget));
  s.gateway.drop();
  for (const char* line : {"Market depth stream ended for ABAT", "Trade tick stream ended for ABAT",
                           "RT Volume stream ended for ABAT"})
    EXPECT_TRUE(s.wait_line(warn, line)) << line;

  s.capture.clear();
  ASSERT_TRUE(s.start("MSFT").ok());
  ASSERT_TRUE(s.gateway.wait_ready(2));
  EXPECT_EQ(s.frames(2, "71").size(), 1u);  // a fresh handshake on a new connection
  const std::int32_t depth_req = s.request_id("10", 1);
  EXPECT_EQ(s.gateway.wait_for("10", 1)->at(4), "MSFT");
  // The new session's lists start empty: the row the gateway puts at 3 is the first of its side.
  s.gateway.send(s.gateway.depth_row(depth_req, 3, 0, 0, 20.0, "7"));
  DepthUpdate row = s.next(s.feeds->depth);
  EXPECT_EQ(row.position, 0);
  EXPECT_EQ(row.size, 7);
  EXPECT_EQ(s.next(s.feeds->company)->long_name, "American Battery Technology Co");
  for (const char* request : {"10", "97", "1", "9"}) {
    ASSERT_EQ(s.frames(2, request).size(), 1u) << request;
    EXPECT_EQ(s.frames(1, request).size(), 1u) << request;  // nothing more went to the old connection
  }
  EXPECT_EQ(s.capture.count("IBKR direct connection released for ABAT"), 0u);

  s.shutdown->send(true);
  EXPECT_TRUE(s.wait_line(info, "IBKR direct connection released for MSFT", kClientTarget));
}

}  // namespace
}  // namespace quillon::testing
