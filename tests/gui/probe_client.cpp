/*
 * Talks to the probe program over its Unix socket in newline-ended JSON: each request is written
 * whole as one line, and its answer is the next line read back. Bytes read past that newline stay
 * in buffer_ for the next call. eval and emit wrap request and turn a reply without "ok": true
 * into a test failure. wait_for polls eval until a script gives true or the limit passes, and
 * wait_for_page and wait_for_paint are conditions built on it. connect must succeed first; until
 * then fd_ is -1, the write fails and request returns the "went away" reply.
 */
#include "probe_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace gui_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

Probe::~Probe() {
  if (fd_ >= 0) ::close(fd_);
}

bool Probe::connect(const std::string& path, Child& child, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Retries every 100 ms until the limit passes or the child has exited, so a child that dies in
  // start-up ends the wait early.
  while (std::chrono::steady_clock::now() < end && child.running()) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most size - 1 bytes, so an overlong path is cut short but still ends in the zero
    // left by addr{}.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

Json Probe::request(const Json& req) {
  std::string line = req.dump() + "\n";
  // write may take only part of the line, so the loop goes on from where the last call stopped.
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    // The failure is shaped like a probe reply, so eval and emit report it through their "ok"
    // check.
    if (n <= 0) return {{"ok", false}, {"error", "the probe went away"}};
    done += static_cast<std::size_t>(n);
  }
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      // Parsing without exceptions turns a malformed line into a discarded value instead of a
      // throw.
      Json reply = Json::parse(buffer_.substr(0, nl), nullptr, false);
      // Only this line and its newline go; anything after it belongs to a later reply.
      buffer_.erase(0, nl + 1);
      return reply;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return {{"ok", false}, {"error", "the probe went away"}};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

Json Probe::eval(const std::string& script) {
  Json reply = request({{"eval", script}});
  EXPECT_TRUE(reply.value("ok", false)) << reply.dump() << "\nscript: " << script.substr(0, 200);
  // A reply with no "value" gives a null json.
  return reply.value("value", Json());
}

void Probe::emit(const std::string& event, const Json& payload) {
  Json reply = request({{"emit", event}, {"payload", payload}});
  EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
}

bool Probe::wait_for(const std::string& condition, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Only a script that gives exactly the boolean true ends the wait, not another truthy value;
    // each failing poll also records an eval failure.
    if (eval(condition) == Json(true)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::map<std::string, std::string> probe_env(const std::filesystem::path& dir, const std::string& socket) {
  return {{"XDG_CONFIG_HOME", (dir / "config").string()},
          {"HOME", (dir / "home").string()},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"ASAN_OPTIONS", "detect_leaks=0"},
          {"NO_COLOR", "1"},
          {"QUILLON_PAGE_PROBE", socket}};
}

bool Probe::wait_for_page() {
  return wait_for("document.readyState === 'complete' && !!document.getElementById('version-badge')"
                  " && document.getElementById('version-badge').textContent.startsWith('v')");
}

bool Probe::wait_for_paint() {
  // The flag is reset first, so a true left from an earlier call cannot count. The outer callback
  // runs before the next frame is drawn, and the inner one a frame later, after that frame.
  eval("window.__probePainted = false;"
       "requestAnimationFrame(() => requestAnimationFrame(() => { window.__probePainted = true; })); true");
  return wait_for("window.__probePainted === true");
}

}  // namespace gui_test
