// The real program on a private desktop (see with_desktop.sh), against the fake relays on loopback,
// and in "quic-tunnel" mode through the fake relay's tunnel to the fake TWS gateway.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child.hpp"
#include "desktop.hpp"
#include "fake_tws/gateway.hpp"
#include "quic_relay/quic_relay.hpp"
#include "test_support/l2_records.hpp"
#include "ws_relay/fake_ws_relay.hpp"
#include "test_support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui_test::Child;
using gui_test::ChildOptions;
using gui_test::Rgb;

// The six level colours of the ladder (the page's price-color-0 to -5).
const Rgb kLevelColours[] = {{0x2f, 0x97, 0x55}, {0x38, 0x5e, 0xc7}, {0xc7, 0xaa, 0x25},
                             {0xa0, 0x38, 0x97}, {0x25, 0xa1, 0xb3}, {0xc7, 0x5e, 0x2f}};

std::vector<std::uint8_t> ladder_record(std::uint64_t seq) {
  return quillon::test_records::encode_envelope(seq, quillon::test_records::snapshot_of(6));
}

// A relay keeps sending while a client is subscribed; the page, which loads after the client has
// subscribed, draws from the first refresh it hears. This resends the book until stopped.
class Feeder {
 public:
  explicit Feeder(std::function<void(std::uint64_t seq)> send)
      : thread_([this, send = std::move(send)] {
          for (std::uint64_t seq = 1; !stop_; ++seq) {
            send(seq);
            std::this_thread::sleep_for(200ms);
          }
        }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The API key in the private keyring for the life of this guard, put there as a user's desktop
// would (secret-tool, the Secret Service's own client), and taken out again so that no other test
// sees it.
class KeyringKey {
 public:
  explicit KeyringKey(const std::string& key) {
    stored_ = run("printf '%s' '" + key + "' | secret-tool store --label='Quillon relay API key' " + kAttributes);
  }
  ~KeyringKey() { run(std::string("secret-tool clear ") + kAttributes); }
  bool stored() const { return stored_; }

 private:
  static constexpr const char* kAttributes = "service zenthra-quillon-gui username api-key";
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
  bool stored_ = false;
};

class Gui : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("gui-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "home");
  }

  ChildOptions options(std::vector<std::string> args) const {
    ChildOptions o;
    o.args = std::move(args);
    o.env = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"HOME", (dir_ / "home").string()},
             {"SSL_CERT_FILE", quillon::test_ca::dir() + "/ca.pem"},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"ASAN_OPTIONS", "detect_leaks=0"},
             {"NO_COLOR", "1"}};
    return o;
  }

  std::unique_ptr<Child> start(ChildOptions o) {
    return std::make_unique<Child>(QUILLON_GUI_EXE, o, dir_.string());
  }

  static std::optional<gui_test::WindowInfo> wait_for_window(Child& child, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && child.running()) {
      if (auto w = gui_test::find_window(child.pid())) return w;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // Waits until the book area of the window shows every level colour; returns how many it found.
  int wait_for_ladder(Child& child, std::chrono::seconds limit = 30s) {
    int best = 0;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && child.running()) {
      auto w = gui_test::find_window(child.pid());
      auto shot = gui_test::screenshot((dir_ / "screen.ppm").string());
      if (w && shot) {
        int found = 0;
        // The ladder is the left part of the window, below the tool bar.
        for (const auto& colour : kLevelColours) found += shot->count(colour, w->x, w->y, w->width * 2 / 3, w->height) > 40;
        best = std::max(best, found);
        if (found == 6) return found;
      }
      std::this_thread::sleep_for(250ms);
    }
    return best;
  }

  void close_and_expect_status_zero(Child& child) {
    auto w = gui_test::find_window(child.pid());
    ASSERT_TRUE(w) << "no window; the program said:\n" << child.out() << child.err();
    ASSERT_TRUE(gui_test::request_close(w->id));
    auto status = child.wait_for(30s);
    ASSERT_TRUE(status) << "the program did not end after its window closed";
    EXPECT_EQ(*status, 0) << child.err();
  }

  void write_settings(const nlohmann::json& settings) {
    fs::create_directories(dir_ / "config" / "quillon-gui");
    std::ofstream(dir_ / "config" / "quillon-gui" / "settings.json") << settings.dump(2);
  }

  fs::path dir_;
};

TEST_F(Gui, ShowsTheLadderFromTheQuicRelayForTheStartSymbol) {
  quic_relay::QuicRelay relay;
  Feeder feeder([&](std::uint64_t seq) { relay.send({quic_relay::Record::stream(quic_relay::framed(ladder_record(seq)))}); });

  auto child = start(options({"--quic-url", relay.url(), "  abat "}));
  auto window = wait_for_window(*child);
  ASSERT_TRUE(window) << child->out() << child->err();
  EXPECT_EQ(window->width, 760);
  EXPECT_EQ(window->height, 450);
  EXPECT_EQ(window->min_width, 500);
  EXPECT_EQ(window->min_height, 300);

  ASSERT_TRUE(relay.wait_for_lines(2, 30s)) << child->out();
  auto lines = relay.lines();
  EXPECT_EQ(lines[0], R"({"action":"auth","api_key":""})");
  EXPECT_EQ(lines[1], R"({"action":"subscribe","symbol":"ABAT"})") << "the start symbol, trimmed and upper-cased";

  EXPECT_EQ(wait_for_ladder(*child), 6) << "every level colour in the book area";
  auto connected = gui_test::find_window(child->pid());
  ASSERT_TRUE(connected);
  EXPECT_TRUE(connected->title.starts_with("ABAT")) << connected->title;
  EXPECT_NE(connected->title.find("ztL2 v0.9.114 ("), std::string::npos) << connected->title;

  close_and_expect_status_zero(*child);
  EXPECT_NE(child->out().find("Starting Quillon GUI (quillon-shell)"), std::string::npos) << child->out();
}

TEST_F(Gui, ShowsTheLadderFromTheWebSocketRelayChosenInTheSettingsFile) {
  quillon::testing::FakeWsRelay relay;
  write_settings({{"remote", relay.url("/api/ws/l2")}, {"protocol", "ws"}});

  // The relay sends to the newest connection; the book goes out once the client has subscribed.
  Feeder feeder([&](std::uint64_t seq) {
    if (relay.connections() > 0) relay.send_binary(ladder_record(seq));
  });
  auto child = start(options({"ABAT"}));
  ASSERT_TRUE(wait_for_window(*child)) << child->out() << child->err();
  EXPECT_EQ(wait_for_ladder(*child), 6);
  ASSERT_FALSE(relay.texts().empty());
  EXPECT_EQ(relay.texts()[0], R"({"action":"subscribe","symbol":"ABAT"})");
  close_and_expect_status_zero(*child);
}

// "quic-tunnel" from the settings file and the key from the keyring: the viewer tunnels through
// the relay to the gateway, speaks the TWS API there, and the ladder shows the gateway's rows.
TEST_F(Gui, ShowsTheLadderFromTheGatewayThroughTheTunnel) {
  const std::string key = "tunnel-test-key";
  KeyringKey in_keyring(key);
  ASSERT_TRUE(in_keyring.stored());

  fake_tws::Gateway gateway;
  auto relay_options = quic_relay::tunnel_options({{"ibkr", gateway.port()}});
  relay_options.accepted_api_key = key;
  quic_relay::QuicRelay relay(relay_options);
  // The broker host is only ever logged: nothing may try to reach this name.
  write_settings({{"protocol", "quic-tunnel"},
                  {"tunnel_quic_url", relay.url()},
                  {"tunnel_ibkr_host", "gateway.invalid:4002"}});

  // Six price levels a side, two exchanges on the best ones; then the sizes keep changing, so that
  // the page, which loads after the session has started, hears a refresh.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const auto request = gateway.wait_for("10", 0, 60s);
    if (!request) return;
    const std::int32_t req = std::stoi(request->at(2));
    for (int round = 0; !stop; ++round) {
      const int op = round == 0 ? 0 : 1;
      for (int level = 0; level < 6; ++level) {
        const std::string size = std::to_string(100 * (1 + (level + round) % 9));
        gateway.send(gateway.depth_row_mm(req, level, "NSDQ", op, 1, 99.99 - 0.01 * level, size, true));
        gateway.send(gateway.depth_row_mm(req, level, "ARCA", op, 0, 100.01 + 0.01 * level, size, true));
      }
      for (int extra = 6; extra < 8; ++extra) {
        gateway.send(gateway.depth_row(req, extra, op, 1, 99.99 - 0.01 * (extra - 6), "300"));
        gateway.send(gateway.depth_row(req, extra, op, 0, 100.01 + 0.01 * (extra - 6), "300"));
      }
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      thread.join();
    }
  } join{stop, feeder};

  auto child = start(options({"abat"}));
  ASSERT_TRUE(wait_for_window(*child)) << child->out() << child->err();
  EXPECT_EQ(wait_for_ladder(*child), 6) << "every level colour in the book area\n" << child->out();

  ASSERT_TRUE(relay.wait_for_lines(2, 30s)) << child->out();
  const auto lines = relay.lines();
  EXPECT_EQ(lines[0], R"({"action":"auth","api_key":"tunnel-test-key"})") << "the key from the keyring";
  EXPECT_EQ(lines[1], R"({"service":"ibkr"})");
  const auto start_api = gateway.wait_for("71");
  ASSERT_TRUE(start_api);
  EXPECT_EQ(start_api->at(2), "1100") << "the default client id";
  auto connected = gui_test::find_window(child->pid());
  ASSERT_TRUE(connected);
  EXPECT_TRUE(connected->title.starts_with("ABAT")) << connected->title;

  close_and_expect_status_zero(*child);
  const std::string out = child->out();
  EXPECT_NE(out.find("L2 GUI: tunnel started on 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find(" -> " + relay.url() + " -> gateway.invalid:4002"), std::string::npos) << out;
  EXPECT_NE(out.find("Market depth subscription active for ABAT"), std::string::npos) << out;
}

TEST_F(Gui, WindowCarriesTheIconDrawing) {
  quic_relay::QuicRelay relay;
  auto child = start(options({"--quic-url", relay.url()}));
  auto window = wait_for_window(*child);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->icon_width, 32);
  ASSERT_EQ(window->icon_height, 32);
  ASSERT_EQ(window->icon.size(), 32u * 32u);
  auto alpha = [&](int x, int y) { return window->icon[static_cast<std::size_t>(y * 32 + x)] >> 24; };
  EXPECT_EQ(alpha(0, 0), 0u) << "rounded, transparent corners";
  EXPECT_EQ(alpha(31, 31), 0u);
  EXPECT_EQ(window->icon[static_cast<std::size_t>(2 * 32 + 16)], 0xff0e0e0eu) << "near-black ground";
  bool orange = std::any_of(window->icon.begin(), window->icon.end(), [](std::uint32_t p) { return p == 0xfffd7b02u; });
  EXPECT_TRUE(orange) << "the name in orange";
  EXPECT_EQ(relay.connection_count(), 0u) << "no symbol, no connection";
  close_and_expect_status_zero(*child);
}

TEST_F(Gui, HelpAndVersionPrintAndEndWithoutTouchingTheSettings) {
  // A legacy file with a key: any settings load would migrate it and write the new file.
  fs::create_directories(dir_ / "home" / ".config" / "zenthra");
  const std::string legacy = R"({"api_key": "legacy-key", "protocol": "ws"})";
  std::ofstream(dir_ / "home" / ".config" / "zenthra" / "quillon-gui.json") << legacy;

  struct Case {
    const char* arg;
    const char* expected;
  };
  for (auto [arg, expected] : {Case{"--help", "Usage:"}, Case{"-h", "Usage:"}, Case{"--version", "quillon 0.9.108 ("},
                               Case{"-V", "quillon 0.9.108 ("}}) {
    auto child = start(options({arg}));
    auto status = child->wait_for(30s);
    ASSERT_TRUE(status) << arg;
    EXPECT_EQ(*status, 0) << arg;
    EXPECT_NE(child->out().find(expected), std::string::npos) << arg << ": " << child->out();
    EXPECT_EQ(child->out().find("Starting Quillon GUI"), std::string::npos) << arg;
    EXPECT_EQ(child->err(), "") << arg;
  }
  EXPECT_FALSE(fs::exists(dir_ / "config" / "quillon-gui"));
  std::ifstream in(dir_ / "home" / ".config" / "zenthra" / "quillon-gui.json");
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), legacy);
}

TEST_F(Gui, WithoutADisplayItEndsWithStatus101) {
  auto o = options({"ABAT"});
  o.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto child = start(o);
  auto status = child->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 101);
  EXPECT_NE(child->err().find("error while running the application: cannot open the display"), std::string::npos)
      << child->err();
}

TEST_F(Gui, AnUndeclaredOptionFallsBackToEveryDefaultSilently) {
  quic_relay::QuicRelay relay;
  // Without the unknown option this would connect to the relay for ABAT.
  auto child = start(options({"--no-such-option", "--quic-url", relay.url(), "ABAT"}));
  ASSERT_TRUE(wait_for_window(*child)) << child->out() << child->err();
  EXPECT_FALSE(relay.wait_for_connections(1, 3s)) << "the symbol and the URL fell back to their defaults";
  close_and_expect_status_zero(*child);
  EXPECT_EQ(child->err().find("no-such-option"), std::string::npos) << child->err();
  EXPECT_EQ(child->out().find("no-such-option"), std::string::npos) << child->out();
}

}  // namespace
