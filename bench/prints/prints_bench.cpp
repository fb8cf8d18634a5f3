// A busy tape in the real window: a fake relay on loopback plays trade prints at a fixed rate
// (10,000 a second for 60 s by default) over QUIC (one-way streams, so nothing may be lost) or
// secure WebSocket to the viewer, which runs whole (start-up, runtime, pumps, window shell, page) on
// the private desktop that run.sh provides. Every print carries its number and the time it was due
// ("<seq> <due ms>" in its time text); a listener the benchmark adds to the page checks that each
// one arrives once and in order and how late, and once a second the benchmark reads the newest row
// of Time & Sales and the resident memory of the viewer and of its web process.
//
// The viewer is a build of the program with the window tests' probe socket (quillon_gui_page_probe),
// the one way in that lets the benchmark see what the page got. Not a pass/fail test: it prints
// figures, one line per run, for before-and-after comparisons in one run (run.sh).
//   prints_bench --viewer <probe program> --protocol quic|ws [--rate N] [--seconds S] [--label TEXT]
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "quic_relay/quic_relay.hpp"
#include "test_support/l2_records.hpp"
#include "test_support/test_ca.hpp"
#include "ws_relay/fake_ws_relay.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The probe program's socket: one JSON request a line, one answer a line.
class Probe {
 public:
  ~Probe() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(const std::string& path, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
        return true;
      }
      ::close(fd);
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The script's value, or null when it failed.
  Json eval(const std::string& script) {
    std::string line = Json{{"eval", script}}.dump() + "\n";
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n <= 0) return nullptr;
      done += static_cast<std::size_t>(n);
    }
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        Json reply = Json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (!reply.is_object() || !reply.value("ok", false)) return nullptr;
        return reply.value("value", Json());
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Resident kB of a process, and of all its descendants (the web process and its helpers).
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return 0;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

long descendants_rss_kb(pid_t root) {
  long total = 0;
  std::vector<pid_t> todo = children_of(root);
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    total += rss_kb(p);
    auto more = children_of(p);
    todo.insert(todo.end(), more.begin(), more.end());
  }
  return total;
}

// Counts what the page gets: prints out of turn, the latest number, the worst lateness.
constexpr const char* kChecker = R"JS((function () {
  if (window.__printsBench) return true;
  var s = window.__printsBench = { n: 0, outOfTurn: 0, last: 0, maxLag: 0 };
  window.bridge.listen('trade-update', function (e) {
    var parts = String(e.payload.time).split(' ');
    var seq = Number(parts[0]);
    if (seq !== s.last + 1) s.outOfTurn++;
    s.last = seq;
    s.n++;
    var lag = Date.now() - Number(parts[1]);
    if (lag > s.maxLag) s.maxLag = lag;
  });
  return true;
})())JS";

// The newest row of Time & Sales as the page shows it, with the page's clock and counts.
constexpr const char* kSample = R"JS((function () {
  var s = window.__printsBench || {};
  var row = document.querySelector('#tas-body tr');
  return { top: row ? row.cells[0].textContent : '', now: Date.now(), n: s.n || 0, outOfTurn: s.outOfTurn || 0,
           last: s.last || 0, maxLag: s.maxLag || 0 };
})())JS";

struct Options {
  std::string viewer;
  std::string protocol = "quic";
  int rate = 10000;
  int seconds = 60;
  std::string label = "viewer";
};

quillon::L2Message print(std::uint64_t seq, std::int64_t due_ms) {
  quillon::L2Message::Trade t;
  t.symbol = "ABAT";
  t.time = std::to_string(seq) + " " + std::to_string(due_ms);
  t.price = 3.25 + static_cast<double>(seq % 100) / 100.0;
  t.size = 100 + static_cast<std::int64_t>(seq % 900);
  t.exchange = "NSDQ";
  return {t};
}

int run(const Options& o) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("quillon-prints-" + std::to_string(::getpid()));
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "home");
  const std::string socket = (dir / "probe.sock").string();

  std::mutex mu;
  bool subscribed = false;
  auto on_control = [&](const std::string& text) {
    if (text.find("\"subscribe\"") == std::string::npos) return;
    std::lock_guard lock(mu);
    subscribed = true;
  };
  std::unique_ptr<quic_relay::QuicRelay> quic;
  std::unique_ptr<quillon::testing::FakeWsRelay> ws;
  std::vector<std::string> feed;
  if (o.protocol == "quic") {
    quic_relay::Options qo;
    qo.on_line = [&](quic_relay::ConnectionId, const std::string& line) { on_control(line); };
    quic = std::make_unique<quic_relay::QuicRelay>(qo);
    feed = {"--quic-url", quic->url()};
  } else {
    ws = std::make_unique<quillon::testing::FakeWsRelay>();
    ws->on_text([&](std::size_t, const std::string& text) { on_control(text); });
    feed = {"--protocol", "ws", "--remote", ws->url("/")};
  }

  gui_test::ChildOptions co;
  co.args = feed;
  co.args.push_back("ABAT");
  co.env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
            {"HOME", (dir / "home").string()},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"NO_AT_BRIDGE", "1"},
            {"NO_COLOR", "1"},
            {"SSL_CERT_FILE", quillon::test_ca::dir() + "/ca.pem"},
            {"QUILLON_PAGE_PROBE", socket}};
  gui_test::Child viewer(o.viewer, co, dir.string());

  Probe probe;
  if (!probe.connect(socket, 30s)) {
    std::cerr << "prints_bench: the viewer's probe never opened\n" << viewer.err();
    return 1;
  }
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (subscribed) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  while (Clock::now() < deadline && probe.eval("document.getElementById('tas-body') !== null") != Json(true))
    std::this_thread::sleep_for(100ms);
  if (probe.eval(kChecker) != Json(true) || !subscribed) {
    std::cerr << "prints_bench: the viewer did not subscribe or its page did not load\n" << viewer.err();
    return 1;
  }
  std::this_thread::sleep_for(3s);  // the page and the web process settle after the first load
  const long viewer_start = rss_kb(viewer.pid());
  const long web_start = descendants_rss_kb(viewer.pid());
  long viewer_max = viewer_start, web_max = web_start;
  std::int64_t tas_max_lag = 0;

  // Sends are paced to an absolute schedule and held up by whatever the carrier holds up; a print's
  // due time is the schedule's, so a relay that falls behind shows as lateness too.
  const auto start = Clock::now();
  const std::int64_t start_ms = wall_ms();
  const std::uint64_t total = static_cast<std::uint64_t>(o.rate) * static_cast<std::uint64_t>(o.seconds);
  std::uint64_t sent = 0;
  auto next_sample = start + 1s;
  int samples = 0;
  while (sent < total) {
    auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(elapsed * o.rate));
    if (due > sent) {
      if (quic) {
        std::vector<quic_relay::Record> records;
        for (std::uint64_t seq = sent + 1; seq <= due; ++seq) {
          auto due_ms = start_ms + static_cast<std::int64_t>((seq - 1) * 1000 / static_cast<std::uint64_t>(o.rate));
          records.push_back(quic_relay::Record::stream(quic_relay::framed(quillon::test_records::encode_envelope(seq, print(seq, due_ms)))));
        }
        quic->send(std::move(records));
        quic->wait_for_sends(120s);
      } else {
        std::vector<std::vector<std::uint8_t>> records;
        for (std::uint64_t seq = sent + 1; seq <= due; ++seq) {
          auto due_ms = start_ms + static_cast<std::int64_t>((seq - 1) * 1000 / static_cast<std::uint64_t>(o.rate));
          records.push_back(quillon::test_records::encode_envelope(seq, print(seq, due_ms)));
        }
        ws->send_bulk(quillon::testing::FakeWsRelay::in_bulk(records));
        ws->wait_until_sent(120s);
      }
      sent = due;
    }
    if (Clock::now() >= next_sample) {
      next_sample += 1s;
      viewer_max = std::max(viewer_max, rss_kb(viewer.pid()));
      web_max = std::max(web_max, descendants_rss_kb(viewer.pid()));
      Json s = probe.eval(kSample);
      if (++samples % 10 == 0 && s.is_object()) {
        std::printf("  %-6s %-4s %3d s: page has %lld, print lateness max so far %lld ms; viewer %.0f MB, web %.0f MB\n",
                    o.label.c_str(), o.protocol.c_str(), samples, static_cast<long long>(s.value("n", 0)),
                    static_cast<long long>(s.value("maxLag", 0)), static_cast<double>(rss_kb(viewer.pid())) / 1024.0,
                    static_cast<double>(descendants_rss_kb(viewer.pid())) / 1024.0);
        std::fflush(stdout);
      }
      if (s.is_object()) {
        auto top = s.value("top", std::string());
        auto space = top.find(' ');
        if (space != std::string::npos) {
          tas_max_lag = std::max<std::int64_t>(tas_max_lag, s.value("now", std::int64_t{0}) -
                                                                std::stoll(top.substr(space + 1)));
        }
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  const double send_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Until the page has every print, or it stops coming.
  Json last;
  std::int64_t prev_n = -1;
  auto quiet_since = Clock::now();
  for (;;) {
    last = probe.eval(kSample);
    viewer_max = std::max(viewer_max, rss_kb(viewer.pid()));
    web_max = std::max(web_max, descendants_rss_kb(viewer.pid()));
    std::int64_t n = last.is_object() ? last.value("n", std::int64_t{0}) : 0;
    if (n >= static_cast<std::int64_t>(total)) break;
    if (n != prev_n) {
      prev_n = n;
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since > 20s) {
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  const double page_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long viewer_end = rss_kb(viewer.pid());
  const long web_end = descendants_rss_kb(viewer.pid());
  ::kill(viewer.pid(), SIGTERM);
  viewer.wait_for(10s);

  auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
  std::printf(
      "%-10s %-4s sent %llu in %.1f s; page got %lld (out of turn %lld) by %.1f s; print lateness max %lld ms, "
      "Time & Sales max %lld ms behind; viewer RSS %.0f -> max %.0f, end %.0f MB (+%.0f); web RSS %.0f -> max %.0f, "
      "end %.0f MB (+%.0f)\n",
      o.label.c_str(), o.protocol.c_str(), static_cast<unsigned long long>(total), send_seconds,
      static_cast<long long>(last.value("n", 0)), static_cast<long long>(last.value("outOfTurn", 0)), page_seconds,
      static_cast<long long>(last.value("maxLag", 0)), static_cast<long long>(tas_max_lag), mb(viewer_start),
      mb(viewer_max), mb(viewer_end), mb(viewer_max - viewer_start), mb(web_start), mb(web_max), mb(web_end),
      mb(web_max - web_start));
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--viewer") o.viewer = value;
    else if (key == "--protocol") o.protocol = value;
    else if (key == "--rate") o.rate = std::stoi(value);
    else if (key == "--seconds") o.seconds = std::stoi(value);
    else if (key == "--label") o.label = value;
  }
  if (o.viewer.empty() || (o.protocol != "quic" && o.protocol != "ws") || o.rate <= 0 || o.seconds <= 0) {
    std::cerr << "usage: prints_bench --viewer <probe program> --protocol quic|ws [--rate N] [--seconds S] "
                 "[--label TEXT]\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return run(o);
}
