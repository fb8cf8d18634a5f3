// The connect with its client-id retry, against the fake gateway over loopback TCP.
#include <gtest/gtest.h>

#include <limits>

#include "broker.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::info;
using spdlog::level::warn;

// The largest 32-bit client id; the "no id past the 32-bit limit" case starts one below it, so a
// second retry would have to pass it.
constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max();

// Collects the id in field 2 of each recorded frame whose first field is "71", in the order the
// gateway got them, with repeats kept. The result is the sequence of ids the connect tried; frames
// with no fields are skipped.
std::vector<std::int32_t> started_ids(const fake_tws::Gateway& gw) {
  std::vector<std::int32_t> ids;
  for (const fake_tws::Received& r : gw.received())
    if (!r.fields.empty() && r.fields[0] == "71") ids.push_back(std::stoi(r.fields.at(2)));
  return ids;
}

// Gives count consecutive ids from first, so range(1100, 10) is 1100 through 1109; a count of zero
// gives an empty list.
std::vector<std::int32_t> range(std::int32_t first, std::int32_t count) {
  std::vector<std::int32_t> ids;
  for (std::int32_t i = 0; i < count; ++i) ids.push_back(first + i);
  return ids;
}

TEST(BrokerConnect, RetriesTheNextClientIdOnlyWhileTheGatewaySaysItIsTaken) {
  struct Case {
    const char* name;
    fake_tws::Options options;
    std::int32_t base;
    std::optional<std::int32_t> connected_as;  // nullopt: the connect fails
    const char* error_part;                    // in the returned error's text
    // The ids expected in the "71" frames; an empty list means the check at the end is skipped.
    std::vector<std::int32_t> tried;
    // The lines, with "A" standing for the address text.
    std::vector<LogLine> lines;
  };
  // Refusing 1100 through 1109 makes each of the ten attempts fail, so the expected tries are
  // exactly range(1100, 10).
  fake_tws::Options none_free;
  for (std::int32_t id : range(1100, 10)) none_free.refused_client_ids.insert(id);
  none_free.refused_client_ids.insert(1110);  // never asked for: ten attempts at most
  fake_tws::Options first_taken;
  first_taken.refused_client_ids = {1100};
  // An early close is expected to act like a taken id: this case reuses ten_busy and all ten ids.
  fake_tws::Options early_eof;
  early_eof.close_in_handshake = true;
  fake_tws::Options too_old;
  too_old.forced_version = 150;  // an API version we do not speak: an error in our own words
  // Both ids at the top are refused, and the case expects two tries and a failure with "326", so
  // the retry stops at kTop rather than going past it.
  fake_tws::Options top_taken;
  top_taken.refused_client_ids = {kTop - 1, kTop};

  // The log of ten refused attempts. Attempt a logs client_id 1100 + a, and from the second on
  // adds ", retry a+1/10"; for a = 1 that is "client_id=1101, retry 2/10". A warn naming the next
  // id follows each of the first nine only, since after the tenth no id is tried.
  std::vector<LogLine> ten_busy;
  for (std::int32_t a = 0; a < 10; ++a) {
    const std::string suffix = a == 0 ? "" : ", retry " + std::to_string(a + 1) + "/10";
    ten_busy.push_back({info, "Connecting to IBKR at A (client_id=" + std::to_string(1100 + a) + suffix + ")"});
    if (a < 9)
      ten_busy.push_back(
          {warn, "Client ID " + std::to_string(1100 + a) + " in use, trying " + std::to_string(1101 + a)});
  }

  std::vector<Case> cases;
  cases.push_back({"first id free", {}, 1100, 1100, "", {1100},
                   {{info, "Connecting to IBKR at A (client_id=1100)"}, {info, "Connected to IBKR at A"}}});
  cases.push_back({"1100 taken, 1101 free", first_taken, 1100, 1101, "", {1100, 1101},
                   {{info, "Connecting to IBKR at A (client_id=1100)"},
                    {warn, "Client ID 1100 in use, trying 1101"},
                    {info, "Connecting to IBKR at A (client_id=1101, retry 2/10)"},
                    {warn, "Connected with alternate client_id=1101 (original 1100 was in use)"}}});
  cases.push_back({"all ten taken", none_free, 1100, std::nullopt, "326", range(1100, 10), ten_busy});
  cases.push_back({"closed during the handshake", early_eof, 1100, std::nullopt, "early eof", range(1100, 10),
                   ten_busy});
  cases.push_back({"an unrelated error", too_old, 1100, std::nullopt, "", {},
                   {{info, "Connecting to IBKR at A (client_id=1100)"}}});
  cases.push_back({"no id past the 32-bit limit", top_taken, kTop - 1, std::nullopt, "326", {kTop - 1, kTop},
                   {{info, "Connecting to IBKR at A (client_id=2147483646)"},
                    {warn, "Client ID 2147483646 in use, trying 2147483647"},
                    {info, "Connecting to IBKR at A (client_id=2147483647, retry 2/10)"}}});

  // Each case gets a fresh Broker built on its own gateway options, with the starting id set from
  // base.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broker b(c.options);
    b.args.client_id = c.base;
    Result<tws::Session> got = b.connect();
    if (c.connected_as) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->client_id(), *c.connected_as);
      EXPECT_TRUE(got->is_connected());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.error_part), std::string::npos) << got.error().message();
      // An empty error_part matches any message, since find("") is 0. In that case the test checks
      // instead that worth_next_client_id rejects the message, so the connect stopped without
      // trying another id.
      if (!*c.error_part) {
        EXPECT_FALSE(ibkr::worth_next_client_id(got.error().message())) << got.error().message();
      }
      EXPECT_EQ(got.error().cause(), nullptr);  // the client's error, nothing wrapped around it
      // A failed connect must leave no connection open at the fake gateway.
      EXPECT_TRUE(b.gateway.wait_closed());
    }
    // Replaces the "A" placeholder, four characters past the match of " at A", with the gateway's
    // real address text; each line holds at most one.
    std::vector<LogLine> expected = c.lines;
    for (LogLine& l : expected)
      if (auto at = l.message.find(" at A"); at != std::string::npos)
        l.message.replace(at + 4, 1, b.gateway.address());
    EXPECT_EQ(b.lines(), expected);
    if (!c.tried.empty()) {
      EXPECT_EQ(started_ids(b.gateway), c.tried);
    }
  }
}

// The gateway closes when the inner block ends, leaving a port it no longer serves. The expected
// single connecting line, with no warn, shows a refused TCP connect is one attempt with no retry
// of the client id.
TEST(BrokerConnect, AnUnreachableGatewayIsOneAttempt) {
  std::uint16_t port;
  {
    fake_tws::Gateway gone;
    port = gone.port();
  }
  Broker b;
  b.args.port = port;
  Result<tws::Session> got = b.connect();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(b.lines(), (std::vector<LogLine>{
                           {info, "Connecting to IBKR at 127.0.0.1:" + std::to_string(port) + " (client_id=1100)"}}));
}

}  // namespace
}  // namespace quillon::testing
