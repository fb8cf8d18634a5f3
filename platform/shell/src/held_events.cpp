#include "shell/held_events.hpp"

#include <algorithm>

namespace shell {

HeldEvents::HeldEvents(const std::vector<HoldRule>& rules) {
  for (const auto& r : rules) keep_[r.event] = r.keep;
}

void HeldEvents::hold(std::string event, std::string payload_json) {
  auto rule = keep_.find(event);
  if (rule == keep_.end() || rule->second == 0) return;
  std::size_t& count = count_[event];
  if (count == rule->second) {
    auto oldest = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.event == event; });
    held_.erase(oldest);
    --count;
  }
  held_.push_back({std::move(event), std::move(payload_json)});
  ++count;
}

std::vector<std::string> HeldEvents::release(std::string_view event) {
  std::vector<std::string> out;
  auto count = count_.find(event);
  if (count == count_.end()) return out;
  out.reserve(count->second);
  std::deque<Held> rest;
  for (auto& h : held_) {
    if (h.event == event) {
      out.push_back(std::move(h.payload_json));
    } else {
      rest.push_back(std::move(h));
    }
  }
  held_.swap(rest);
  count_.erase(count);
  return out;
}

}  // namespace shell
