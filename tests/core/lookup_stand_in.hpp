#pragma once
// A stand-in for the system resolver, for tests of the name lookup and of the clients that dial
// through it: it answers what the test says, at once or only once the test opens its gate, and
// counts what it was asked.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/detail/name_lookup.hpp"
#include "quillon/name_lookup.hpp"

namespace quillon::testing {

namespace lookup = quic_common::detail;

// Whoever stands in for the resolver. Never destroyed: a lookup thread let go by its waiters may
// still be on its way out when a test ends.
struct Resolver {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int started = 0;
  int answered = 0;
  std::vector<std::string> hosts;
  lookup::LookupAnswer answer;
};
inline Resolver& resolver() {
  static auto* r = new Resolver;
  return *r;
}

// A name server that answers only once the test lets it (or after two minutes, so that a broken
// build cannot hang).
inline lookup::LookupAnswer gated_lookup(const std::string& host) {
  Resolver& r = resolver();
  std::unique_lock lk(r.m);
  r.hosts.push_back(host);
  ++r.started;
  r.cv.notify_all();
  r.cv.wait_for(lk, std::chrono::minutes(2), [&] { return r.open; });
  ++r.answered;
  r.cv.notify_all();
  return r.answer;
}

// Puts the gated resolver in place of the one for `sockets` for one test, answering `answer`, with
// its gate open or shut. At the end it opens the gate and waits for every lookup it was asked for
// to be answered.
class StandIn {
 public:
  static constexpr std::chrono::seconds kPatience{30};

  StandIn(lookup::LookupAnswer answer, bool open, name_lookup::Sockets sockets = name_lookup::Sockets::datagram)
      : sockets_(sockets) {
    Resolver& r = resolver();
    {
      std::lock_guard lk(r.m);
      r.open = open;
      r.started = r.answered = 0;
      r.hosts.clear();
      r.answer = std::move(answer);
    }
    previous_ = lookup::replace_blocking_lookup(sockets_, &gated_lookup);
  }
  ~StandIn() {
    Resolver& r = resolver();
    open_gate();
    {
      std::unique_lock lk(r.m);
      r.cv.wait_for(lk, kPatience, [&] { return r.answered == r.started; });
    }
    lookup::replace_blocking_lookup(sockets_, previous_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void open_gate() {
    Resolver& r = resolver();
    std::lock_guard lk(r.m);
    r.open = true;
    r.cv.notify_all();
  }
  bool started(int count) {
    Resolver& r = resolver();
    std::unique_lock lk(r.m);
    return r.cv.wait_for(lk, kPatience, [&] { return r.started >= count; });
  }
  // Until the resolver has answered `count` lookups.
  bool answered(int count) {
    Resolver& r = resolver();
    std::unique_lock lk(r.m);
    return r.cv.wait_for(lk, kPatience, [&] { return r.answered >= count; });
  }
  int started_now() {
    std::lock_guard lk(resolver().m);
    return resolver().started;
  }
  int answered() {
    std::lock_guard lk(resolver().m);
    return resolver().answered;
  }
  std::vector<std::string> hosts() {
    std::lock_guard lk(resolver().m);
    return resolver().hosts;
  }

 private:
  name_lookup::Sockets sockets_;
  lookup::BlockingLookup previous_ = nullptr;
};

inline lookup::LookupAnswer answer_of(const std::vector<std::string>& addresses) {
  lookup::LookupAnswer answer;
  for (const auto& a : addresses) answer.addresses.push_back(boost::asio::ip::make_address(a));
  return answer;
}

}  // namespace quillon::testing
