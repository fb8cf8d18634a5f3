#pragma once
// The program under test as a child process, its standard output and error kept in files.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gui_test {

struct ChildOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set on top of this process's environment
  std::vector<std::string> unset;          // removed from it
};

class Child {
 public:
  Child(const std::string& exe, const ChildOptions& options, const std::string& output_dir);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed), or nothing when it still runs after `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running();
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

}  // namespace gui_test
