#include "quillon/name_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quillon/detail/name_lookup.hpp"
#include "rt/channel.hpp"

namespace quillon::name_lookup {
namespace {

namespace asio = boost::asio;
using quic_common::detail::BlockingLookup;

// A task awaiting an answer. Whoever hands the answer over sets `handed` once it is done with the
// hand-over: the wake-up it sends runs on the task's strand, and the task's runtime may end the
// moment the task has its answer, so the task waits for `handed` before it goes on. After setting
// it the lookup thread touches nothing of that task or its runtime.
struct Waiter {
  explicit Waiter(rt::Sender<Answer> sender) : tx(std::move(sender)) {}
  rt::Sender<Answer> tx;
  std::atomic<bool> handed{false};
};

// One call of the resolver, awaited by every task that asked for its host meanwhile.
struct Lookup {
  std::string host;
  Sockets sockets;
  BlockingLookup blocking;
  std::vector<std::shared_ptr<Waiter>> waiters;
  bool started = false;  // on a thread; else in the queue
};

using Key = std::pair<Sockets, std::string>;

struct Lookups {
  std::mutex m;
  BlockingLookup datagram = &quic_common::detail::system_lookup;
  BlockingLookup stream = &quic_common::detail::system_stream_lookup;
  // The lookups a new one of the same host joins: queued or under way, not yet answered.
  std::map<Key, std::shared_ptr<Lookup>> joinable;
  // Waiting for a thread, oldest first; only lookups someone still awaits.
  std::deque<std::shared_ptr<Lookup>> queued;
  std::size_t threads = 0;
  std::size_t waiters = 0;

  BlockingLookup& blocking(Sockets sockets) { return sockets == Sockets::datagram ? datagram : stream; }

  void forget(const Lookup& lookup) {
    const auto at = joinable.find(Key{lookup.sockets, lookup.host});
    if (at != joinable.end() && at->second.get() == &lookup) joinable.erase(at);
  }
};

// Never destroyed: a lookup thread may still be waiting on the resolver as the process exits.
Lookups& lookups() {
  static auto* all = new Lookups;
  return *all;
}

void hand_over(const std::vector<std::shared_ptr<Waiter>>& waiters, const Answer& answer) {
  for (const auto& waiter : waiters) {
    {
      rt::Sender<Answer> tx = std::move(waiter->tx);
      Answer copy;
      try {
        copy = answer;
      } catch (...) {
        copy = Answer{EAI_MEMORY, {}, 0};
      }
      (void)tx.try_send(std::move(copy));
    }
    waiter->handed.store(true, std::memory_order_release);
    waiter->handed.notify_all();
  }
}

Answer ask(const Lookup& lookup) {
  try {
    return lookup.blocking(lookup.host);
  } catch (...) {
    return Answer{EAI_MEMORY, {}, 0};  // only an allocation can fail on the way
  }
}

// A lookup thread: its lookup, then each one queued for a thread, until none is left. Nothing
// joins it: it may wait on a hanging resolver for longer than any runtime lives.
void serve(std::shared_ptr<Lookup> lookup) {
  Lookups& all = lookups();
  for (;;) {
    const Answer answer = ask(*lookup);
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lk(all.m);
      all.forget(*lookup);
      waiters.swap(lookup->waiters);
      all.waiters -= waiters.size();
    }
    hand_over(waiters, answer);
    waiters.clear();
    std::lock_guard lk(all.m);
    if (all.queued.empty()) {
      --all.threads;
      return;
    }
    lookup = std::move(all.queued.front());
    all.queued.pop_front();
    lookup->started = true;
  }
}

// A task's place among the waiters of a lookup, given up when the task leaves before its answer.
class Place {
 public:
  // All or nothing: every allocation comes before the first change of the shared state, so a
  // registration that fails leaves no entry to join, no thread counted and no waiter behind.
  Place(std::string host, Sockets sockets, std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {
    Lookups& all = lookups();
    bool start = false;
    {
      std::lock_guard lk(all.m);
      Key key{sockets, std::move(host)};
      auto at = all.joinable.find(key);
      if (at == all.joinable.end()) {
        auto made = std::make_shared<Lookup>(Lookup{key.second, sockets, all.blocking(sockets), {}, false});
        made->waiters.reserve(1);
        const bool on_a_thread = all.threads < kMaxLookups;
        if (!on_a_thread) all.queued.push_back(made);
        try {
          at = all.joinable.emplace(std::move(key), made).first;
        } catch (...) {
          if (!on_a_thread) all.queued.pop_back();
          throw;
        }
        if (on_a_thread) {
          ++all.threads;
          made->started = start = true;
        }
      } else if (auto& waiters = at->second->waiters; waiters.size() == waiters.capacity()) {
        waiters.reserve(std::max<std::size_t>(4, waiters.size() * 2));
      }
      lookup_ = at->second;
      lookup_->waiters.push_back(waiter_);  // room was made above: cannot throw
      ++all.waiters;
    }
    if (start) start_thread();
  }
  ~Place() {
    if (!answered_) leave();
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  void answered() { answered_ = true; }

 private:
  void start_thread() {
    // A thread that cannot be had (no resources, or no memory for its start) fails the lookup of
    // every task that joined it; nothing is left counted for a thread that never ran.
    int failure = 0;
    int error = 0;
    try {
      std::thread(serve, lookup_).detach();
      return;
    } catch (const std::system_error& e) {
      failure = EAI_SYSTEM;
      error = e.code().value();
    } catch (const std::bad_alloc&) {
      failure = EAI_MEMORY;
    }
    {
      Lookups& all = lookups();
      std::vector<std::shared_ptr<Waiter>> waiters;
      {
        std::lock_guard lk(all.m);
        --all.threads;
        all.forget(*lookup_);
        waiters.swap(lookup_->waiters);
        all.waiters -= waiters.size();
      }
      hand_over(waiters, Answer{failure, {}, error});
    }
  }

  void leave() {
    Lookups& all = lookups();
    std::lock_guard lk(all.m);
    auto& waiters = lookup_->waiters;
    const auto mine = std::find(waiters.begin(), waiters.end(), waiter_);
    if (mine == waiters.end()) return;  // being answered: the answer finds this task's receiver gone
    waiters.erase(mine);
    --all.waiters;
    // Nobody awaits it and the resolver has not been asked yet: it never will be.
    if (!lookup_->started && waiters.empty()) {
      all.forget(*lookup_);
      all.queued.erase(std::find(all.queued.begin(), all.queued.end(), lookup_));
    }
  }

  std::shared_ptr<Waiter> waiter_;
  std::shared_ptr<Lookup> lookup_;
  bool answered_ = false;
};

quic_common::detail::LookupAnswer system_answer(const std::string& host, int socket_type, int protocol) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socket_type;
  hints.ai_protocol = protocol;
  addrinfo* found = nullptr;
  if (int rv = getaddrinfo(host.c_str(), nullptr, &hints, &found); rv != 0)
    return Answer{rv, {}, rv == EAI_SYSTEM ? errno : 0};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  Answer answer;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, entry->ai_addr, sizeof sin);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
      answer.addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (entry->ai_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, entry->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      answer.addresses.emplace_back(asio::ip::address_v6(bytes, sin6.sin6_scope_id));
    }
  }
  return answer;
}

}  // namespace

rt::Task<Answer> look_up(std::string host, Sockets sockets) {
  auto [tx, rx] = rt::channel<Answer>(1);
  const auto waiter = std::make_shared<Waiter>(std::move(tx));
  Place place(std::move(host), sockets, waiter);
  std::optional<Answer> answer = co_await rx.recv();
  // Whoever handed the answer over may still be inside the wake-up it sent here: a wait of moments.
  waiter->handed.wait(false, std::memory_order_acquire);
  place.answered();
  if (!answer) co_return Answer{EAI_FAIL, {}, 0};
  co_return std::move(*answer);
}

}  // namespace quillon::name_lookup

namespace quillon::quic_common::detail {

LookupAnswer system_lookup(const std::string& host) { return name_lookup::system_answer(host, SOCK_DGRAM, 0); }

LookupAnswer system_stream_lookup(const std::string& host) {
  return name_lookup::system_answer(host, SOCK_STREAM, IPPROTO_TCP);
}

BlockingLookup replace_blocking_lookup(BlockingLookup lookup) {
  return replace_blocking_lookup(name_lookup::Sockets::datagram, lookup);
}

BlockingLookup replace_blocking_lookup(name_lookup::Sockets sockets, BlockingLookup lookup) {
  auto& all = name_lookup::lookups();
  std::lock_guard lk(all.m);
  std::erase_if(all.joinable, [&](const auto& entry) { return entry.first.first == sockets; });
  return std::exchange(all.blocking(sockets), lookup);
}

LookupLoad lookup_load() {
  auto& all = name_lookup::lookups();
  std::lock_guard lk(all.m);
  return LookupLoad{all.threads, all.queued.size(), all.waiters};
}

}  // namespace quillon::quic_common::detail
