// Switching symbols in the real window while the relay streams fast: the session being replaced
// forwards its events until the program has stopped it, and none of them may reach the new
// symbol's view. The page is driven and read through the probe program (page_probe.cpp).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "child.hpp"
#include "desktop.hpp"
#include "probe_client.hpp"
#include "quic_relay/quic_relay.hpp"
#include "test_support/l2_records.hpp"
#include "test_support/test_ca.hpp"
#include "ws_relay/fake_ws_relay.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using gui_test::Child;
using gui_test::ChildOptions;
using gui_test::Probe;
using gui_test::probe_env;

// Each symbol prints in a price range of its own, so that a row tells whose print it is.
struct Symbol {
  const char* name;
  double base;
  const char* shown;  // how the page writes the start of every price of the range
};
constexpr Symbol kSymbols[] = {{"AAA", 11.0, "11."}, {"BBB", 22.0, "22."}};

// A QUIC relay that streams prints to every connection that has subscribed, each of its own
// symbol, about one a millisecond: a symbol busy enough that a switch always finds prints on the
// way to the page.
class PrintStream {
 public:
  PrintStream() : relay_(options()), thread_([this] { run(); }) {}
  ~PrintStream() {
    stop_ = true;
    thread_.join();
  }

  std::string url() const { return relay_.url(); }

 private:
  quic_relay::Options options() {
    quic_relay::Options o;
    o.on_line = [this](quic_relay::ConnectionId id, const std::string& line) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("action", "") != "subscribe") return;
      std::lock_guard lock(mutex_);
      subscribed_[id] = j.value("symbol", "");
    };
    return o;
  }

  void run() {
    std::map<quic_relay::ConnectionId, std::uint64_t> seq;
    for (std::uint64_t n = 0; !stop_; ++n) {
      std::map<quic_relay::ConnectionId, std::string> now;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(subscribed_, [&](const auto& s) { return !relay_.is_open(s.first); });
        now = subscribed_;
      }
      for (const auto& [id, name] : now) {
        double base = 0;
        for (const Symbol& s : kSymbols) base = name == s.name ? s.base : base;
        quillon::L2Message trade{quillon::L2Message::Trade{name, "10:00:00", base + 0.01 * static_cast<double>(n % 50),
                                                           100, "ARCA"}};
        relay_.send_to(id, {quic_relay::Record::datagram(quillon::test_records::encode_envelope(++seq[id], trade))});
      }
      // Never ahead of the relay's one thread, whose backlog would hold up the next handshake.
      relay_.wait_for_sends(5s);
      std::this_thread::sleep_for(1ms);
    }
  }

  std::mutex mutex_;
  std::map<quic_relay::ConnectionId, std::string> subscribed_;
  quic_relay::QuicRelay relay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// From now on every row put into Time & Sales is recorded, in order, as [price text, class];
// the record is emptied by each switch.
constexpr const char* kRecordRows = R"js((() => {
  window.__rows = [];
  new MutationObserver((changes) => {
    for (const c of changes) for (const n of c.addedNodes) window.__rows.push([n.cells[1].textContent, n.className]);
  }).observe(document.getElementById('tas-body'), { childList: true });
  return true;
})())js";

// Enter in the symbol field, as the user switches; in the same turn of the page's script as the
// record is emptied, so that every row the switch lets in is seen.
std::string switch_to(const std::string& symbol) {
  return "(() => { window.__rows.length = 0; const f = document.getElementById('symbol-input'); f.value = '" + symbol +
         "'; f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true; })()";
}

TEST(SymbolSwitch, TheNewListStartsWithTheNewSymbolsOwnFlatPrintAtEverySwitch) {
  const fs::path dir = fs::path(testing::TempDir()) / "gui-switch";
  fs::remove_all(dir);
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "home");
  PrintStream stream;

  ChildOptions o;
  const std::string socket = (dir / "probe.sock").string();
  o.args = {"--quic-url", stream.url(), kSymbols[0].name};
  o.env = probe_env(dir, socket);
  o.env["SSL_CERT_FILE"] = quillon::test_ca::dir() + "/ca.pem";
  Child child(QUILLON_GUI_PAGE_PROBE_EXE, o, dir.string());
  Probe probe;
  ASSERT_TRUE(probe.connect(socket, child, 60s)) << child.out() << child.err();
  ASSERT_TRUE(probe.wait_for_page()) << child.out() << child.err();
  ASSERT_TRUE(probe.wait_for("document.getElementById('tas-body').rows.length > 0", 60s))
      << "the start symbol's prints\n" << child.out() << child.err();
  ASSERT_EQ(probe.eval(kRecordRows), Json(true));

  constexpr int kSwitches = 20;
  int with_old = 0;
  int first_not_flat = 0;
  std::string first_bad;
  for (int i = 0; i < kSwitches; ++i) {
    const Symbol& from = kSymbols[i % 2];
    const Symbol& to = kSymbols[(i + 1) % 2];
    probe.eval(switch_to(to.name));
    // Connected again, and a few of the new symbol's prints are in.
    const std::string shown = std::string("'") + to.shown + "'";
    ASSERT_TRUE(probe.wait_for("document.getElementById('status-text').textContent === 'QUIC' && "
                               "window.__rows.filter((r) => r[0].startsWith(" + shown + ")).length >= 3"))
        << "switch " << i + 1 << " to " << to.name << ": " << probe.eval("window.__rows.slice(0, 10)").dump() << "\n"
        << child.out();
    const Json rows = probe.eval("window.__rows");
    bool old = false;
    std::optional<bool> flat;  // of the new symbol's first print
    for (const Json& r : rows) {
      const std::string price = r[0].get<std::string>();
      old = old || price.starts_with(from.shown);
      if (!flat && price.starts_with(to.shown)) flat = r[1] == "tas-flat";
    }
    with_old += old;
    first_not_flat += !*flat;
    if ((old || !*flat) && first_bad.empty()) {
      Json head = Json::array();
      for (std::size_t k = 0; k < rows.size() && k < 10; ++k) head.push_back(rows[k]);
      first_bad = "switch " + std::to_string(i + 1) + " to " + to.name + ", its first rows: " + head.dump();
    }
  }
  EXPECT_EQ(with_old, 0) << "of " << kSwitches << " switches had a print of the symbol left behind; first: " << first_bad;
  EXPECT_EQ(first_not_flat, 0) << "of " << kSwitches << " switches coloured the new symbol's first print; first: "
                               << first_bad;

  auto w = gui_test::find_window(child.pid());
  ASSERT_TRUE(w);
  ASSERT_TRUE(gui_test::request_close(w->id));
  auto status = child.wait_for(30s);
  ASSERT_TRUE(status) << "the program did not end after its window closed";
  EXPECT_EQ(*status, 0) << child.err();
}

// A wss relay with a whole session's data for AAA (a book of ten levels a side, the company, the
// LULD band, a depth status, volume) and a stream of book changes and prints on top, to every
// connection subscribed to it; a connection subscribed to anything else gets nothing at all.
class OneSymbolRelay {
 public:
  OneSymbolRelay() {
    relay_.on_text([this](std::size_t connection, const std::string& text) {
      Json j = Json::parse(text, nullptr, false);
      if (!j.is_object() || j.value("action", "") != "subscribe" || j.value("symbol", "") != "AAA") return;
      std::lock_guard lock(mutex_);
      fresh_.push_back(connection);
    });
    thread_ = std::thread([this] { run(); });
  }
  ~OneSymbolRelay() {
    stop_ = true;
    thread_.join();
  }

  std::string url() const { return relay_.url("/api/ws/l2"); }

 private:
  using L2Message = quillon::L2Message;
  static std::vector<std::uint8_t> rec(std::uint64_t seq, L2Message m) {
    return quillon::test_records::encode_envelope(seq, m);
  }

  void run() {
    std::vector<std::pair<std::size_t, std::uint64_t>> fed;  // connection, last sequence number
    for (std::uint64_t n = 0; !stop_; ++n) {
      {
        std::lock_guard lock(mutex_);
        for (std::size_t c : fresh_) fed.emplace_back(c, 0);
        fresh_.clear();
      }
      std::erase_if(fed, [&](const auto& f) { return !relay_.is_open(f.first); });
      for (auto& [connection, seq] : fed) {
        std::vector<std::vector<std::uint8_t>> out;
        if (seq == 0) {
          out.push_back(rec(++seq, L2Message{L2Message::ContractInfo{"AAA", "Alpha Corp", "Tech", "Chips"}}));
          out.push_back(rec(++seq, quillon::test_records::snapshot_of(10)));
          out.push_back(rec(++seq, L2Message{L2Message::Luld{"AAA", 12.0, 10.0, std::nullopt}}));
          out.push_back(rec(++seq, L2Message{L2Message::DepthStatus{"AAA", "Depth delayed"}}));
        }
        const double price = 11.0 + 0.01 * static_cast<double>(n % 50);
        out.push_back(rec(++seq, L2Message{L2Message::Depth{"AAA", static_cast<std::int32_t>(n % 10), 1, "bid", price,
                                                            100 + static_cast<std::int64_t>(n % 7), "ARCA"}}));
        out.push_back(rec(++seq, L2Message{L2Message::Trade{"AAA", "10:00:00", price, 100, "ARCA"}}));
        out.push_back(rec(++seq, L2Message{L2Message::RtVolume{"AAA", 1.0e6 + static_cast<double>(n), 11.2}}));
        relay_.send_binaries_to(connection, std::move(out));
      }
      relay_.wait_until_sent(5s);
      std::this_thread::sleep_for(2ms);
    }
  }

  quillon::testing::FakeWsRelay relay_;
  std::mutex mutex_;
  std::vector<std::size_t> fresh_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the page shows of a session beyond Time & Sales, as one line to compare and print.
constexpr const char* kSessionView = R"js((() => {
  const t = (id) => document.getElementById(id).textContent;
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  return 'rows=' + document.getElementById('book-body').rows.length + ' bid=' + t('tob-bid') + ' ask=' + t('tob-ask') +
    ' spread=' + t('tob-spread') + ' ' + t('spread-display') + ' ' + t('update-count') + ' vol=' + t('stat-vol') +
    ' vwap=' + t('stat-vwap') + ' pressure=' + t('stat-pressure') + ' company=' + t('company-info') +
    ' luld=' + (shown('luld-bar') ? t('luld-up') + '/' + t('luld-down') : 'hidden') +
    ' status=' + (shown('depth-status-bar') ? t('depth-status-bar') : 'hidden');
})())js";
constexpr const char* kEmptyView =
    "rows=0 bid=-- ask=-- spread=-- Spread: -- Updates: 0 vol=-- vwap=-- pressure=-- company= luld=hidden status=hidden";

// The relay accepts the subscription of BBB and never sends anything for it: once the window shows
// the new session live, nothing of AAA's may be left on it, and nothing of AAA's may come later.
TEST(SymbolSwitch, ASymbolTheRelayHasNoDataForShowsNothingOfTheOneBefore) {
  const fs::path dir = fs::path(testing::TempDir()) / "gui-switch-empty";
  fs::remove_all(dir);
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "home");
  OneSymbolRelay relay;

  ChildOptions o;
  const std::string socket = (dir / "probe.sock").string();
  o.args = {"--protocol", "ws", "--remote", relay.url(), "AAA"};
  o.env = probe_env(dir, socket);
  o.env["SSL_CERT_FILE"] = quillon::test_ca::dir() + "/ca.pem";
  Child child(QUILLON_GUI_PAGE_PROBE_EXE, o, dir.string());
  Probe probe;
  ASSERT_TRUE(probe.connect(socket, child, 60s)) << child.out() << child.err();
  ASSERT_TRUE(probe.wait_for_page()) << child.out() << child.err();

  // AAA's whole view is on screen: its book, company, band, status and volume.
  const std::string aaa_shown =
      "document.getElementById('book-body').rows.length >= 10 && "
      "document.getElementById('company-info').textContent.startsWith('Alpha Corp') && "
      "document.getElementById('stat-vol').textContent !== '--' && "
      "getComputedStyle(document.getElementById('luld-bar')).display !== 'none' && "
      "!document.getElementById('depth-status-bar').classList.contains('hidden')";
  const std::string live = "document.getElementById('status-text').textContent === 'WebSocket'";
  // The start symbol's session may have been connected before the page asked for the state: the
  // line then names the symbol instead of the protocol.
  ASSERT_TRUE(probe.wait_for(aaa_shown, 60s)) << probe.eval(kSessionView).dump() << "\n" << child.out() << child.err();
  ASSERT_EQ(probe.eval(kRecordRows), Json(true));

  constexpr int kRounds = 3;
  for (int round = 1; round <= kRounds; ++round) {
    probe.eval(switch_to("BBB"));
    ASSERT_TRUE(probe.wait_for(live)) << "round " << round << ": " << child.out();
    EXPECT_EQ(probe.eval(kSessionView), Json(kEmptyView)) << "round " << round << ", right after the switch";
    // Whatever of AAA's is still on its way would be drawn within this time; nothing else will be.
    EXPECT_FALSE(probe.wait_for("document.getElementById('book-body').rows.length > 0 || "
                                "document.getElementById('company-info').textContent !== '' || "
                                "document.getElementById('stat-vol').textContent !== '--' || "
                                "document.getElementById('update-count').textContent !== 'Updates: 0' || "
                                "window.__rows.length > 0",
                                3s))
        << "round " << round << ": " << probe.eval(kSessionView).dump();
    EXPECT_EQ(probe.eval(kSessionView), Json(kEmptyView)) << "round " << round << ", three seconds on";
    EXPECT_EQ(probe.eval("document.getElementById('symbol-input').value"), Json("BBB"));

    probe.eval(switch_to("AAA"));
    ASSERT_TRUE(probe.wait_for(live + " && " + aaa_shown)) << "round " << round << ": "
                                                            << probe.eval(kSessionView).dump();
  }

  auto w = gui_test::find_window(child.pid());
  ASSERT_TRUE(w);
  ASSERT_TRUE(gui_test::request_close(w->id));
  auto status = child.wait_for(30s);
  ASSERT_TRUE(status) << "the program did not end after its window closed";
  EXPECT_EQ(*status, 0) << child.err();
}

}  // namespace
