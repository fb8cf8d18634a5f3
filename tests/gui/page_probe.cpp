// The real program, start-up and all, plus one way in for the window tests: a local socket (its
// path in QUILLON_PAGE_PROBE) over which a test runs scripts in the page and sends it events, as
// the native side would. One JSON request a line, one JSON answer a line, in order:
//   {"eval": "<script>"}                 -> {"ok": true, "value": <the script's value>} or {"ok": false, "error": "..."}
//   {"emit": "<event>", "payload": <v>}  -> {"ok": true} or {"ok": false, "error": "..."}
// Built for the tests only: the program itself has no such door.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "run.hpp"
#include "shell/shell.hpp"

namespace {

using Json = nlohmann::json;

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }

  // Answers come from the main thread (scripts) and from the reader (events).
  void answer(const Json& reply) {
    std::string line = reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  bool read_line(std::string& line) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::string buffer_;
};

void serve(shell::App app, std::shared_ptr<Connection> conn) {
  std::string line;
  while (conn->read_line(line)) {
    Json request = Json::parse(line, nullptr, false);
    if (request.is_object() && request.contains("eval") && request["eval"].is_string()) {
      auto window = app.window("main");
      if (!window) {
        conn->answer({{"ok", false}, {"error", "the window is not open"}});
        continue;
      }
      window->evaluate(request["eval"].get<std::string>(), [conn](shell::Evaluated outcome) {
        if (!outcome.ok) return conn->answer({{"ok", false}, {"error", outcome.text}});
        conn->answer({{"ok", true}, {"value", Json::parse(outcome.text, nullptr, false)}});
      });
    } else if (request.is_object() && request.contains("emit") && request["emit"].is_string()) {
      auto error = app.emit(request["emit"].get<std::string>(), request.value("payload", Json()).dump());
      if (error) {
        conn->answer({{"ok", false}, {"error", *error}});
      } else {
        conn->answer({{"ok", true}});
      }
    } else {
      conn->answer({{"ok", false}, {"error", "not a request"}});
    }
  }
}

void open_probe(shell::App& app) {
  const char* path = std::getenv("QUILLON_PAGE_PROBE");
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "page probe: socket path too long\n");
    return;
  }
  std::strcpy(addr.sun_path, path);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0) {
    std::fprintf(stderr, "page probe: cannot listen on %s\n", path);
    return;
  }
  // Serves one test connection for the life of the process, which ends with the window.
  std::thread([app, listener] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (fd >= 0) serve(app, std::make_shared<Connection>(fd));
  }).detach();
}

}  // namespace

int main(int argc, char** argv) { quillon_gui::run(argc, argv, open_probe); }
