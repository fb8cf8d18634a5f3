// Switching symbols in the real window while the relay streams prints fast: the session being
// replaced forwards prints until the program has stopped it, and none of them may reach the new
// symbol's Time & Sales. The page is driven and read through the probe program (page_probe.cpp).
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

}  // namespace
