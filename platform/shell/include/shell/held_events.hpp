#pragma once
// Events that a page has not listened to yet. A page registers its listeners only once its script
// runs, and the native side may emit before that (a connect started at start-up races the page);
// such events wait here and are delivered, in emission order, when the listener arrives. Each
// event name has its own bound: the latest one for a state-like event, a short history for a
// list. A name without a rule is not held.
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct HoldRule {
  std::string event;
  std::size_t keep = 1;  // how many of the latest events of this name wait; 0 holds none
};

class HeldEvents {
 public:
  HeldEvents() = default;
  explicit HeldEvents(const std::vector<HoldRule>& rules);

  // Keeps the event; beyond its rule's bound the oldest held event of the same name goes.
  void hold(std::string event, std::string payload_json);
  // Takes out every held event of this name, oldest first; the others stay as they are.
  std::vector<std::string> release(std::string_view event);
  std::size_t size() const { return held_.size(); }

 private:
  struct Held {
    std::string event;
    std::string payload_json;
  };
  std::map<std::string, std::size_t, std::less<>> keep_;
  std::map<std::string, std::size_t, std::less<>> count_;
  std::deque<Held> held_;
};

}  // namespace shell
