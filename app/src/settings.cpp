#include "settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "keyring.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

namespace quillon_gui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKeys[7] = {"remote",          "api_key",         "protocol", "quic_url", "depth",
                                  "tunnel_quic_url", "tunnel_ibkr_host"};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

// A file's content, read no further than a settings file may reach: a file over the size is
// unreadable as settings whatever it holds, and is never held in memory whole.
struct FileText {
  std::string text;
  bool too_large = false;  // over kMaxSettingsBytes; `text` then holds only its start
};

// The content, or the system's text of the failed step.
quillon::Result<FileText> read_file_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return quillon::Error(std::strerror(errno));
  FileText out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return quillon::Error(std::strerror(err));
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    if (out.text.size() > kMaxSettingsBytes) {
      out.too_large = true;
      break;
    }
  }
  ::close(fd);
  return out;
}

// Writes a new file beside `path` through `fill` and renames it over the old one, so that a
// reader (or a crash) never sees a half-written file and two writers cannot interleave.
template <class Fill>
quillon::Status replace_file_with(const fs::path& path, Fill fill) {
  std::string temp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
  // A new name of our own (O_EXCL): whatever is planted at the final name, a link included, is
  // only ever replaced by the rename, never written through. Mode 0600 from the start.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return quillon::Error(std::strerror(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return quillon::Status(quillon::Error(std::strerror(err)));
  };
  // The umask may have taken bits off; the file may hold a key, so no more and no less than 0600.
  (void)::fchmod(fd, 0600);
  if (int err = fill(fd); err != 0) return fail(err);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(temp.c_str());
    return quillon::Error(std::strerror(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return quillon::Error(std::strerror(err));
  }
  return quillon::ok_status();
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

quillon::Status replace_file(const fs::path& path, std::string_view text) {
  return replace_file_with(path, [text](int fd) { return write_all(fd, text); });
}

// A copy of `source` as it is now, however large, a piece at a time.
quillon::Status replace_file_with_copy(const fs::path& path, const fs::path& source) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return quillon::Error(std::strerror(errno));
  auto copied = replace_file_with(path, [in](int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;
      if (int err = write_all(fd, std::string_view(buf, static_cast<std::size_t>(n))); err != 0) return err;
    }
  });
  ::close(in);
  return copied;
}

// Makes the names in a folder (a rename just done there) survive a crash; not every file system
// can, so a failure is not an error.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A file that exists but is not readable settings is replaced by the next save. It may hold all the
// user's choices, spoilt by one bad value: its bytes are kept beside it first, and a file whose
// bytes cannot be kept is not replaced at all. Decided from the file as it is now, as that is what
// the save replaces.
quillon::Status keep_unreadable(const fs::path& path) {
  struct stat st {};
  // Nothing there (a dangling link too) or no regular file (a folder refuses the rename anyway):
  // no bytes to lose.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return quillon::ok_status();

  const fs::path backup = path.parent_path() / (path.filename().string() + ".bak");
  quillon::Status kept = quillon::ok_status();
  if (auto file = read_file_text(path); !file) {
    kept = file.error();
  } else if (file->too_large) {
    kept = replace_file_with_copy(backup, path);
  } else if (parse_saved_settings(file->text)) {
    return quillon::ok_status();
  } else {
    kept = replace_file(backup, file->text);
  }
  auto log = qlog::get("quillon_gui");
  if (!kept) {
    log->warn("Settings file {} could not be read as settings and could not be copied to {}: {}; left it unchanged",
              path.string(), backup.string(), kept.error().message());
    return kept;
  }
  sync_folder(path.parent_path());  // the copy's name is on disk before the file is replaced
  log->warn("Settings file {} could not be read as settings; kept a copy of it as {} before replacing it",
            path.string(), backup.string());
  return quillon::ok_status();
}

// A field's value: absent for null, nullopt-of-optional for a wrong type.
template <class T>
bool read_field(const json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
  } else {
    // Only a whole, non-negative JSON integer is a depth; 25.0 is not.
    if (!v.is_number_unsigned()) return false;
    out = v.get<std::uint64_t>();
  }
  return true;
}

bool read_key(SavedSettings& s, std::size_t index, const json& v) {
  switch (index) {
    case 0: return read_field(v, s.remote);
    case 1: return read_field(v, s.api_key);
    case 2: return read_field(v, s.protocol);
    case 3: return read_field(v, s.quic_url);
    case 4: return read_field(v, s.depth);
    case 5: return read_field(v, s.tunnel_quic_url);
    default: return read_field(v, s.tunnel_ibkr_host);
  }
}

}  // namespace

bool nested_deeper_than(std::string_view text, std::size_t levels) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > levels) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<SavedSettings> parse_saved_settings(std::string_view text) {
  // Every level of nesting costs the JSON reader memory of its own, many times the bytes that make
  // it; settings are one level deep.
  if (text.size() > kMaxSettingsBytes || nested_deeper_than(text, kMaxSettingsNesting)) return std::nullopt;
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // The JSON reader would skip a byte-order mark, but it is neither white space nor a value.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;

  std::set<std::string> seen;
  bool repeated = false;
  json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated) return std::nullopt;

  SavedSettings s;
  if (doc.is_object()) {
    for (std::size_t i = 0; i < 7; ++i) {
      auto it = doc.find(kKeys[i]);
      if (it != doc.end() && !read_key(s, i, *it)) return std::nullopt;
    }
    return s;
  }
  if (doc.is_array() && doc.size() == 7) {
    for (std::size_t i = 0; i < 7; ++i)
      if (!read_key(s, i, doc[i])) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

std::string write_saved_settings(const SavedSettings& s) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const auto& field) {
    if (field) {
      doc[key] = *field;
    } else {
      doc[key] = nullptr;
    }
  };
  put("remote", s.remote);
  put("api_key", s.api_key);
  put("protocol", s.protocol);
  put("quic_url", s.quic_url);
  put("depth", s.depth);
  put("tunnel_quic_url", s.tunnel_quic_url);
  put("tunnel_ibkr_host", s.tunnel_ibkr_host);
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<fs::path> SavedSettings::config_path() {
  fs::path dir;
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    dir = fs::path(*xdg);
  } else if (auto home = home_dir()) {
    dir = *home / ".config";
  } else {
    return std::nullopt;
  }
  return dir / "quillon-gui" / "settings.json";
}

std::optional<fs::path> legacy_settings_path() {
  auto home = env("HOME");
  if (!home || home->empty() || !text::is_valid_utf8(*home)) return std::nullopt;
  return fs::path(*home) / ".config" / "zenthra" / "quillon-gui.json";
}

namespace {

std::optional<SavedSettings> read_saved() {
  std::optional<fs::path> source;
  std::error_code ec;
  if (auto path = SavedSettings::config_path(); path && fs::exists(*path, ec)) {
    source = path;
  } else if (auto legacy = legacy_settings_path(); legacy && fs::exists(*legacy, ec)) {
    source = legacy;
  } else {
    return std::nullopt;
  }
  auto file = read_file_text(*source);
  if (!file) return std::nullopt;
  // Unreadable as any other bad file is, but said: nobody writes such a file by hand.
  if (file->too_large) {
    qlog::get("quillon_gui")->warn("Settings file {} is larger than {} bytes; read as no settings", source->string(),
                                   kMaxSettingsBytes);
    return std::nullopt;
  }
  if (nested_deeper_than(file->text, kMaxSettingsNesting)) {
    qlog::get("quillon_gui")->warn("Settings file {} nests deeper than {} levels; read as no settings",
                                   source->string(), kMaxSettingsNesting);
    return std::nullopt;
  }
  return parse_saved_settings(file->text);
}

}  // namespace

SavedSettings SavedSettings::load() {
  auto parsed = read_saved();
  if (!parsed) return {};
  SavedSettings s = std::move(*parsed);

  std::optional<std::string> key = std::move(s.api_key);
  s.api_key.reset();
  if (key && !key->empty()) {
    // The file is the key's only copy until the keyring confirms it holds it.
    if (keyring_store(*key)) {
      (void)save(s);
    } else {
      s.api_key = std::move(key);
    }
  }
  return s;
}

SavedSettings SavedSettings::load_superseding_key() {
  auto parsed = read_saved();
  if (!parsed) return {};
  parsed->api_key.reset();
  return std::move(*parsed);
}

quillon::Status SavedSettings::save(const SavedSettings& settings) {
  auto path = config_path();
  if (!path) return quillon::Error("could not determine config directory");

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return quillon::Error(ec.message());

  if (auto st = keep_unreadable(*path); !st) return st;
  if (auto st = replace_file(*path, write_saved_settings(settings)); !st) return st;

  while (::chmod(path->c_str(), 0600) != 0 && errno == EINTR) {
  }
  return quillon::ok_status();
}

}  // namespace quillon_gui
