#pragma once
// The test's side of the probe program's socket (page_probe.cpp): one request, then its answer.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "child.hpp"

namespace gui_test {

// The environment of a probe program run in its own scratch folder `dir` (config and home below
// it), its socket at `socket`: no compositing (Xvfb has no GPU), no colours, no leak report from
// WebKit's own allocations.
std::map<std::string, std::string> probe_env(const std::filesystem::path& dir, const std::string& socket);

class Probe {
 public:
  Probe() = default;
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Until the probe program listens (it opens its socket during start-up), while `child` runs.
  bool connect(const std::string& path, Child& child, std::chrono::seconds limit);

  nlohmann::json request(const nlohmann::json& req);

  // The script's value; a failed script fails the test.
  nlohmann::json eval(const std::string& script);

  void emit(const std::string& event, const nlohmann::json& payload);

  // Polls `condition` (a script giving true or false) until it holds.
  bool wait_for(const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(30));

  // Until the page's own document (not the blank one before it) has run its scripts.
  bool wait_for_page();

  // Until the page has drawn its latest layout (two frames after the request).
  bool wait_for_paint();

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace gui_test
