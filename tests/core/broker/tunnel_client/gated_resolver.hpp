#pragma once
// A stand-in for the system resolver that answers only once the test lets it: a name server that
// hangs, then later answers.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "quillon/detail/name_lookup.hpp"

namespace quillon::testing {

class GatedResolver {
 public:
  // Every lookup started from now on waits for the gate, then answers `address`.
  explicit GatedResolver(std::string address) {
    State& s = state();
    {
      std::lock_guard lk(s.m);
      s.open = false;
      s.started = s.answered = 0;
      s.address = std::move(address);
    }
    previous_ = quic_common::detail::replace_blocking_lookup(&lookup);
  }
  // Lets every lookup answer and waits until they have.
  ~GatedResolver() {
    open_gate();
    {
      State& s = state();
      std::unique_lock lk(s.m);
      s.cv.wait_for(lk, std::chrono::seconds(30), [&] { return s.answered == s.started; });
    }
    quic_common::detail::replace_blocking_lookup(previous_);
  }
  GatedResolver(const GatedResolver&) = delete;
  GatedResolver& operator=(const GatedResolver&) = delete;

  void open_gate() {
    State& s = state();
    std::lock_guard lk(s.m);
    s.open = true;
    s.cv.notify_all();
  }
  bool started(int count) { return wait([&](const State& s) { return s.started >= count; }); }
  bool answered(int count) { return wait([&](const State& s) { return s.answered >= count; }); }

 private:
  // Never destroyed: a lookup thread let go by its waiter may still be on its way out.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    int started = 0;
    int answered = 0;
    std::string address;
  };
  static State& state() {
    static auto* s = new State;
    return *s;
  }

  template <class Done>
  bool wait(Done done) {
    State& s = state();
    std::unique_lock lk(s.m);
    return s.cv.wait_for(lk, std::chrono::seconds(30), [&] { return done(s); });
  }

  // Gives up after two minutes, so that a broken build cannot hang.
  static quic_common::detail::LookupAnswer lookup(const std::string&) {
    State& s = state();
    std::unique_lock lk(s.m);
    ++s.started;
    s.cv.notify_all();
    s.cv.wait_for(lk, std::chrono::minutes(2), [&] { return s.open; });
    ++s.answered;
    s.cv.notify_all();
    return {0, {boost::asio::ip::make_address(s.address)}};
  }

  quic_common::detail::BlockingLookup previous_ = nullptr;
};

}  // namespace quillon::testing
