/*
 * Gives each test its own temporary directory as HOME, with XDG_CONFIG_HOME unset, and puts both
 * variables back afterwards. EnvVar records a variable's value when constructed and restores or
 * unsets it when destroyed. TempHome holds two of these; its destructor deletes the directory
 * before they restore the environment. Static helpers write, read and stat files by path.
 */
#pragma once
// A throw-away HOME (and optionally XDG_CONFIG_HOME) for tests that read and write the settings
// files; the previous environment comes back when it goes.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quillon_gui::testing {

class EnvVar {
 public:
  explicit EnvVar(const char* name) : name_(name) {
    // A null from getenv leaves old_ empty, so the destructor unsets the variable rather than
    // setting it to an empty value.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-home-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    home_.set(root_.string());
    xdg_.unset();
  }
  ~TempHome() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path settings_file() const { return root_ / ".config" / "quillon-gui" / "settings.json"; }
  std::filesystem::path legacy_file() const { return root_ / ".config" / "zenthra" / "quillon-gui.json"; }
  void set_home(const std::string& v) { home_.set(v); }
  void unset_home() { home_.unset(); }
  void set_xdg(const std::string& v) { xdg_.set(v); }

  static void write(const std::filesystem::path& path, const std::string& text) {
    // Lets tests plant files under .config folders that do not exist yet.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::optional<std::string> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as nullopt, unlike an empty file, which reads as "".
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file-type bits, so 0100600 compares as 0600; if stat fails, st stays zeroed and
    // the result is 0.
    return st.st_mode & 07777;
  }

 private:
  EnvVar home_{"HOME"};
  EnvVar xdg_{"XDG_CONFIG_HOME"};
  std::filesystem::path root_;
};

}  // namespace quillon_gui::testing
