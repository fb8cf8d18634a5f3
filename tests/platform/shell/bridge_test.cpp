// The shell with real windows on a private X server: the page in pages/ drives the bridge from
// inside (driver.js) and reports what it saw; the native side here answers its commands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "shell/shell.hpp"

namespace shell_test {
// The embedded page files the Builder serves to the windows; the page scripts drive all the
// reports checked below.
const shell::EmbeddedAssets& pages();
}

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Both windows share the same minimum size. Only `second` is granted `window.set_size`, which the
// grant test checks: `main` is refused, while `second` shrinks down to its 500×300 minimum.
shell::AppConfig test_config() {
  shell::AppConfig c;
  c.product_name = "bridge check";
  c.version = "1.2.3";
  c.identifier = "com.example.bridge-check";
  c.package_name = "bridge-check";
  c.csp = "default-src 'self'; style-src 'self' 'unsafe-inline';";
  shell::WindowConfig main;
  main.label = "main";
  main.title = "first";
  main.width = 760;
  main.height = 450;
  main.min_width = 500;
  main.min_height = 300;
  shell::WindowConfig second = main;
  second.label = "second";
  second.title = "other";
  second.width = 640;
  second.height = 400;
  c.windows = {main, second};
  c.grants = {{{"main"}, {"default", "window.set_title"}}, {{"second"}, {"default", "window.set_title", "window.set_size"}}};
  // Each rule keeps the last N emits. Emits 0..2 on `early:latest` keep [2], and emits 0..4 on
  // `early:list` keep [2,3,4].
  c.held_events = {{"early:latest", 1}, {"early:list", 3}};
  return c;
}

// A loopback listener that must never be connected to: the page tries to navigate there.
struct ForeignServer {
  int fd = -1;
  std::string url;
  // `a` is zeroed, so port 0 lets the kernel pick a free port, and `getsockname` reads it back
  // into the URL.
  ForeignServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  }
  ~ForeignServer() { ::close(fd); }
  bool was_contacted() const {
    // With a timeout of 0 the poll does not block; POLLIN on a listening socket means a connection
    // is waiting.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

// Collects everything the single shell run observes, so each test only reads it afterwards.
struct Outcome {
  std::string build_error;
  int exit_code = -1;
  std::map<std::string, Json> reports;
  int stolen = 0;
  std::optional<std::string> bad_emit;
  bool first_manage = false, second_manage = false;
  int managed_value = 0;
  // Starts non-empty so a callback that never ran differs from one that answered success
  // (nullopt).
  std::optional<std::string> title_from_thread = "not called";
  bool window_gone_after_close = false;
  std::optional<std::string> op_after_end;
  int op_after_end_calls = 0;
  bool foreign_contacted = false;
};

Outcome run_shell() {
  Outcome out;
  ForeignServer foreign;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::vector<std::thread> threads;
  std::optional<shell::App> app;
  std::optional<shell::Window> kept;

  // Returning false for an unhandled command makes the shell answer "command … not found", as the
  // invoke test expects.
  auto handler = [&](shell::Invocation& inv) -> bool {
    const auto& c = inv.command;
    if (c == "role") {
      inv.responder.resolve(Json(inv.window.label()));
    } else if (c == "echo") {
      inv.responder.resolve(inv.args);
    } else if (c == "fail") {
      inv.responder.reject("boom");
    } else if (c == "foreign_url") {
      inv.responder.resolve(Json(foreign.url));
    } else if (c == "steal") {
      // Only the sandboxed frame would call this, and the frame test expects it to stay at 0.
      std::lock_guard lock(m);
      ++out.stolen;
      inv.responder.resolve(Json(nullptr));
    } else if (c == "start_ticks") {
      // Events come from another thread, then the answer: the page must see all of them first.
      int count = inv.args.value("count", 0);
      // `inv` belongs to this call, so the thread keeps a copy of the responder. It is joined only
      // after `run()` returns.
      threads.emplace_back([&app, count, event = "tick:" + inv.window.label(), responder = inv.responder] {
        // The U+2028 in the text must come back unchanged in the page's `ticks` report.
        for (int i = 0; i < count; ++i) app->emit(event, Json{{"n", i}, {"text", "a\u2028b"}}.dump());
        responder.resolve(Json(nullptr));
      });
    } else if (c == "report") {
      std::lock_guard lock(m);
      out.reports[inv.window.label()] = inv.args;
      inv.responder.resolve(Json(nullptr));
      // Once both windows have reported, a thread sets the title from off the loop, waits for its
      // answer, then closes both windows, which ends `run()`.
      if (out.reports.size() == 2) {
        threads.emplace_back([&] {
          auto main = app->window("main");
          std::mutex dm;
          std::condition_variable dcv;
          bool done = false;
          main->set_title("from a thread", [&](std::optional<std::string> e) {
            std::lock_guard l(dm);
            out.title_from_thread = e;
            done = true;
            dcv.notify_all();
          });
          std::unique_lock l(dm);
          // Waiting here makes the close follow the `set_title` answer, so that answer is recorded
          // before the loop ends.
          dcv.wait(l, [&] { return done; });
          l.unlock();
          main->close();
          app->window("second")->close();
          std::lock_guard g(m);
          finished = true;
          cv.notify_all();
        });
      }
    } else {
      return false;
    }
    return true;
  };

  auto built = shell::Builder(test_config(), shell_test::pages())
                   .invoke_handler(handler)
                   .setup([&](shell::App& a) {
                     app = a;
                     kept = a.window("main");
                     // "alert(1)" is not JSON, so `emit` refuses it and returns an error text.
                     out.bad_emit = a.emit("tick:main", "alert(1)");
                     // Before any page exists, so before any listener: these must wait.
                     for (int i = 0; i < 5; ++i) {
                       auto payload = Json{{"n", i}}.dump();
                       // Event `early:latest` gets payloads 0..2, `early:list` gets 0..4, and
                       // `early:unruled` only 0.
                       if (i < 3) a.emit("early:latest", payload);
                       a.emit("early:list", payload);
                       if (i == 0) a.emit("early:unruled", payload);
                     }
                     // `manage` keeps the first value of a type: this returns true, the next
                     // false, and `state<int>` still yields 7.
                     out.first_manage = a.manage(std::make_shared<int>(7));
                     out.second_manage = a.manage(std::make_shared<int>(8));
                     out.managed_value = *a.state<int>();
                   })
                   .build();
  if (!built.shell) {
    out.build_error = built.error;
    return out;
  }
  // A page that stalls must not hang the suite.
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // If 40 s pass without `finished`, closing both windows makes `run()` return. The tests then
    // fail on the missing reports instead of hanging.
    if (!cv.wait_for(lock, 40s, [&] { return finished; })) {
      lock.unlock();
      for (const char* label : {"main", "second"}) {
        if (auto w = app->window(label)) w->close();
      }
    }
  });
  // Blocks until the windows are closed; the value is the process status the first test expects to
  // be 0.
  out.exit_code = built.shell->run();
  {
    std::lock_guard lock(m);
    // Also set here so the watchdog wakes when the windows closed some other way.
    finished = true;
    cv.notify_all();
  }
  watchdog.join();
  // The tick and closing threads capture locals of this function by reference, so they are joined
  // before it returns.
  for (auto& t : threads) t.join();

  // A closed window is no longer found by label.
  out.window_gone_after_close = !app->window("main").has_value();
  // After the loop an operation answers at once instead of waiting for a loop that is gone.
  kept->set_title("late", [&](std::optional<std::string> e) {
    out.op_after_end = e;
    ++out.op_after_end_calls;
  });
  // Checked after the run, when any navigation attempt would already have connected.
  out.foreign_contacted = foreign.was_contacted();
  return out;
}

const Outcome& outcome() {
  // The shell runs once, on the first test that asks; every test reads the same outcome.
  static const Outcome o = run_shell();
  return o;
}

const Json& report(const std::string& label) {
  // A window that never reported reads as an empty object, so its checks fail on values rather
  // than on the lookup.
  static const Json empty = Json::object();
  auto it = outcome().reports.find(label);
  return it == outcome().reports.end() ? empty : it->second;
}

TEST(ShellRun, BuildsRunsAndEndsWithStatusZeroWhenTheWindowsClose) {
  ASSERT_EQ(outcome().build_error, "");
  EXPECT_EQ(outcome().exit_code, 0);
  EXPECT_EQ(outcome().reports.size(), 2u);
  EXPECT_TRUE(outcome().window_gone_after_close);
  for (const char* label : {"main", "second"}) EXPECT_FALSE(report(label).contains("error")) << report(label).dump();
}

TEST(ShellRun, PageFilesLoadUnderThePolicy) {
  const Json& r = report("main");
  EXPECT_EQ(r.value("inlineRan", false), true) << "the hashed inline script must run";
  EXPECT_EQ(r.value("injectedRan", true), false) << "a script without its hash must not run";
  EXPECT_EQ(r.value("utf8", false), true);
  EXPECT_EQ(r.value("styled", ""), "rgb(14, 14, 14)");
  EXPECT_EQ(r.value("origin", ""), "quillon://localhost");
}

TEST(ShellRun, InvokeRoundTripsJsonAndErrors) {
  const Json& r = report("main");
  EXPECT_EQ(r["echo"], Json::parse(R"({"fooBar":1,"apiKey":"k","nested":{"aB":[1,2.5,"x"]}})"))
      << "argument keys reach the handler as the page wrote them";
  EXPECT_EQ(r["echoNoArgs"], Json::object());
  EXPECT_EQ(r["fail"], "boom");
  // Command lookup is case-sensitive: "ECHO" is not "echo".
  EXPECT_EQ(r["unknown"], "command nope not found");
  EXPECT_EQ(r["otherCase"], "command ECHO not found");
}

TEST(ShellRun, EventsFromAnotherThreadReachEveryListenerUntilUnlistened) {
  const Json& r = report("main");
  EXPECT_EQ(r["ticks"], Json::parse(R"([{"n":0,"text":"a\u2028b"},{"n":1,"text":"a\u2028b"},{"n":2,"text":"a\u2028b"}])"));
  EXPECT_EQ(r["secondListener"], Json::parse("[0,1,2]"));
  EXPECT_EQ(r["ticksAfterUnlisten"], 3) << "an unlistened handler gets nothing more";
  EXPECT_EQ(r["secondAfterUnlisten"], 5) << "the other handler of the same event still does";
  ASSERT_TRUE(outcome().bad_emit.has_value()) << "text that is not JSON must never become script";
}

TEST(ShellRun, EventsEmittedBeforeThePageListensWaitForItsListener) {
  for (const char* label : {"main", "second"}) {
    const Json& early = report(label)["early"];
    EXPECT_EQ(early["latest"], Json::parse("[2]")) << label << ": only the latest of a state waits";
    EXPECT_EQ(early["list"], Json::parse("[2,3,4]")) << label << ": the last three of a bounded list, in order";
    EXPECT_EQ(early["unruled"], Json::array()) << label << ": an event without a rule is not held";
  }
}

TEST(ShellRun, ShellOperationsFollowTheWindowsGrant) {
  const Json& main = report("main");
  const Json& second = report("second");
  EXPECT_EQ(main["title"], "first");
  EXPECT_TRUE(main["setTitle"].is_null());
  EXPECT_EQ(main["titleAfter"], "changed");
  EXPECT_EQ(main["setSize"], "shell operation window.set_size is not allowed for window main");
  EXPECT_EQ(main["size"], Json::parse("[760,450]"));
  // `main` lacks the `set_size` grant, so its size is unchanged.
  EXPECT_EQ(main["sizeAfter"], Json::parse("[760,450]"));
  EXPECT_EQ(main["unknownOp"], "unknown shell operation nothing.here");
  EXPECT_TRUE(second["setSize"].is_null());
  EXPECT_EQ(second["size"], Json::parse("[640,400]"));
  // `second` asked for less than its minimum and was held at 500×300.
  EXPECT_EQ(second["sizeAfter"], Json::parse("[500,300]")) << "the minimum inner size holds";
}

TEST(ShellRun, AFrameOfAnotherOriginCannotInvoke) {
  for (const char* label : {"main", "second"}) {
    const Json& f = report(label)["frame"];
    ASSERT_TRUE(f.is_object()) << f.dump();
    EXPECT_EQ(f["origin"], "null") << "the sandboxed frame has an origin of its own";
    EXPECT_EQ(f["bridge"], "undefined");
    EXPECT_EQ(f["handler"], false);
    EXPECT_EQ(f["parentBridge"], "blocked");
  }
  EXPECT_EQ(outcome().stolen, 0);
}

TEST(ShellRun, NavigationAwayFromTheEmbeddedPagesIsRefused) {
  EXPECT_EQ(report("main")["location"], "quillon://localhost/index.html");
  EXPECT_FALSE(outcome().foreign_contacted);
}

TEST(ShellRun, WindowOperationsFromOtherThreadsAnswerOnce) {
  EXPECT_EQ(outcome().title_from_thread, std::nullopt);
  EXPECT_EQ(outcome().op_after_end_calls, 1);
  EXPECT_EQ(outcome().op_after_end, "the window shell has stopped");
}

TEST(ShellRun, ManagedStateKeepsTheFirstOfAType) {
  EXPECT_TRUE(outcome().first_manage);
  EXPECT_FALSE(outcome().second_manage);
  EXPECT_EQ(outcome().managed_value, 7);
}

}  // namespace
