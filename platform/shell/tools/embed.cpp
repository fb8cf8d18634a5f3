// Build-time generator: writes one C++ source holding the page files of a folder as Brotli
// streams with their MIME types and script hashes, and optionally the shell configuration read
// from a JSON file (with the raw RGBA window icon it names).
//
//   embed --out FILE.cpp --namespace NS [--assets DIR --assets-function NAME]
//         [--config FILE.json --config-function NAME]
#include <brotli/encode.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/page_scripts.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reads the whole file in binary mode, so the bytes arrive untranslated (no newline conversion).
// It throws when the file cannot be opened.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One-shot Brotli at the densest, slowest setting, which is paid only when the generator runs. The
// buffer starts at the encoder's worst-case bound for the input size.
std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  // `size` went in as the buffer's capacity and came back as the number of bytes the encoder
  // wrote, so the tail is cut off here.
  out.resize(size);
  return out;
}

// A C++ string literal; octal escapes, since a hex escape would swallow following hex digits.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      // %03o always writes three digits, and an octal escape ends after three. So a newline
      // followed by '7' becomes \0127, which still reads as \012 then '7'.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Emits `data` as a decimal byte array, sixteen values per line. The trailing comma after the last
// value is legal in an initializer.
void bytes(std::ostream& out, const std::string& name, std::string_view data) {
  out << "alignas(4) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 16 == 0) out << "\n  ";
    out << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << ',';
  }
  out << "\n};\n";
}

// Collects every regular file below `dir` as a path relative to it. Any path with a component
// starting with '.' is left out, e.g. ".git/config" or "img/.cache". The list is then sorted, so
// the generated source does not depend on the unspecified order of directory iteration.
void write_assets(std::ostream& top, std::ostream& fns, const fs::path& dir, const std::string& function) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), dir);
    bool hidden = false;
    for (const auto& part : rel) hidden = hidden || part.string().starts_with(".");
    if (!hidden) files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) throw std::runtime_error("no page files in " + dir.string());

  std::ostringstream table, scripts, inline_hashes;
  std::size_t n = 0, n_scripts = 0, n_inline = 0;
  for (const auto& rel : files) {
    // generic_string gives '/' separators on every platform, e.g. "css\app.css" becomes
    // "/css/app.css".
    std::string key = "/" + rel.generic_string();
    std::string text = read_file(dir / rel);
    std::string mime(shell::mime_type(key));
    std::string packed = compress(text);
    // Arrays are named file_0, file_1, … in sorted path order. Each table row holds the key, the
    // MIME type, the compressed array, its size, and the uncompressed size.
    std::string name = "file_" + std::to_string(n++);
    bytes(top, name, packed);
    table << "  {" << literal(key) << ", " << literal(mime) << ", " << name << ", sizeof " << name << ", "
          << text.size() << "},\n";
    // A script file contributes the hash of its whole text. A page contributes one entry per
    // inline script, paired with the page's key.
    if (mime == "text/javascript") {
      scripts << "  " << literal(shell::sha256_source(text)) << ",\n";
      ++n_scripts;
    }
    if (mime == "text/html") {
      for (const auto& script : shell::inline_scripts(text)) {
        inline_hashes << "  {" << literal(key) << ", " << literal(shell::sha256_source(script)) << "},\n";
        ++n_inline;
      }
    }
  }
  top << "const shell::EmbeddedFile files[] = {\n" << table.str() << "};\n";
  // These arrays are written only when they have entries, because a zero-length array is
  // ill-formed in C++. The accessor below passes an empty span in their place.
  if (n_scripts) top << "const char* const script_hashes[] = {\n" << scripts.str() << "};\n";
  if (n_inline) top << "const shell::InlineScriptHash inline_hashes[] = {\n" << inline_hashes.str() << "};\n";

  // The accessor builds its EmbeddedAssets as a function-local static, on first call.
  fns << "const shell::EmbeddedAssets& " << function << "() {\n"
      << "  static const shell::EmbeddedAssets assets{files, "
      << (n_scripts ? "script_hashes" : "std::span<const char* const>{}") << ", "
      << (n_inline ? "inline_hashes" : "std::span<const shell::InlineScriptHash>{}") << "};\n"
      << "  return assets;\n}\n";
}

// Keys the configuration may hold; anything else is a typo that would otherwise go unnoticed.
void check_keys(const json& obj, const std::set<std::string>& allowed, const std::string& where) {
  // A non-object (an array, a string, a number) is refused before its keys are looked at.
  if (!obj.is_object()) throw std::runtime_error(where + " must be an object");
  for (const auto& [k, v] : obj.items()) {
    if (!allowed.contains(k)) throw std::runtime_error("unknown key \"" + k + "\" in " + where);
  }
}

std::string str(const json& obj, const char* key) {
  // The key must be present and hold a JSON string; a number or null there is refused the same way
  // as a missing key.
  if (!obj.contains(key) || !obj[key].is_string()) throw std::runtime_error(std::string("missing text \"") + key + "\"");
  return obj[key].get<std::string>();
}

void write_config(std::ostream& top, std::ostream& fns, const fs::path& file, const std::string& function) {
  // The four text keys and "windows" are required: str() throws for the former and at() for the
  // latter. nlohmann's exceptions derive from std::exception, so main reports them like the tool's
  // own errors.
  json cfg = json::parse(read_file(file));
  check_keys(cfg, {"product_name", "version", "identifier", "package_name", "windows", "security", "grants", "icons"},
             "the configuration");
  std::ostringstream body;
  body << "shell::AppConfig " << function << "() {\n  shell::AppConfig c;\n";
  for (const char* k : {"product_name", "version", "identifier", "package_name"}) {
    body << "  c." << k << " = " << literal(str(cfg, k)) << ";\n";
  }
  for (const auto& w : cfg.at("windows")) {
    check_keys(w,
               {"label", "page", "title", "width", "height", "min_width", "min_height", "resizable", "decorations",
                "visible", "always_on_top", "zoom_hotkeys"},
               "a window");
    body << "  {\n    shell::WindowConfig w;\n";
    // Window keys are optional; an absent key leaves WindowConfig's default in place. get<int> and
    // get<bool> throw on a value of the wrong JSON type.
    for (const char* k : {"label", "page", "title"}) {
      if (w.contains(k)) body << "    w." << k << " = " << literal(str(w, k)) << ";\n";
    }
    for (const char* k : {"width", "height", "min_width", "min_height"}) {
      if (w.contains(k)) body << "    w." << k << " = " << w.at(k).get<int>() << ";\n";
    }
    for (const char* k : {"resizable", "decorations", "visible", "always_on_top", "zoom_hotkeys"}) {
      if (w.contains(k)) body << "    w." << k << " = " << (w.at(k).get<bool>() ? "true" : "false") << ";\n";
    }
    body << "    c.windows.push_back(std::move(w));\n  }\n";
  }
  // "security" may be left out, but once present it must hold "csp".
  if (cfg.contains("security")) {
    check_keys(cfg["security"], {"csp"}, "security");
    body << "  c.csp = " << literal(str(cfg["security"], "csp")) << ";\n";
  }
  // Missing "grants" means none. Each grant needs both arrays and is emitted as two brace lists
  // with trailing commas.
  for (const auto& g : cfg.value("grants", json::array())) {
    check_keys(g, {"windows", "operations"}, "a grant");
    body << "  c.grants.push_back({{";
    for (const auto& w : g.at("windows")) body << literal(w.get<std::string>()) << ", ";
    body << "}, {";
    for (const auto& op : g.at("operations")) body << literal(op.get<std::string>()) << ", ";
    body << "}});\n";
  }
  if (cfg.contains("icons")) {
    const auto& icons = cfg["icons"];
    check_keys(icons, {"window", "window_size", "package"}, "icons");
    if (icons.contains("window")) {
      // The icon path is resolved against the configuration file's folder, not the working
      // directory.
      std::string rgba = read_file(file.parent_path() / str(icons, "window"));
      int w = icons.at("window_size").at(0).get<int>();
      int h = icons.at("window_size").at(1).get<int>();
      // Four bytes per pixel, so a 32x32 icon must be exactly 4096 bytes. "window_size" is
      // required whenever "window" is given.
      if (rgba.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
        throw std::runtime_error("the window icon is not " + std::to_string(w) + "x" + std::to_string(h) + " RGBA");
      }
      bytes(top, "window_icon", rgba);
      body << "  c.window_icon = {" << w << ", " << h << ", window_icon};\n";
    }
    // Package icons are only checked for existence here; their bytes are not embedded.
    for (const auto& p : icons.value("package", json::array())) {
      if (!fs::exists(file.parent_path() / p.get<std::string>())) {
        throw std::runtime_error("missing package icon " + p.get<std::string>());
      }
    }
  }
  body << "  return c;\n}\n";
  fns << body.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  // Arguments are read in pairs, and a repeated flag keeps its last value. An odd number of
  // arguments (even argc, e.g. "embed --out") prints the usage text and exits with 2.
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !opt.contains("--out") || !opt.contains("--namespace")) {
    std::cerr << "usage: embed --out FILE.cpp --namespace NS [--assets DIR --assets-function NAME]"
                 " [--config FILE.json --config-function NAME]\n";
    return 2;
  }
  try {
    std::ostringstream top, fns;
    // Each --assets or --config needs its matching function name. Otherwise at() throws, which
    // ends in exit code 1.
    if (opt.contains("--assets")) write_assets(top, fns, opt["--assets"], opt.at("--assets-function"));
    if (opt.contains("--config")) write_config(top, fns, opt["--config"], opt.at("--config-function"));

    // Arrays go into an anonymous namespace and the accessors into the requested one. Nothing is
    // written until both parts have been generated, so a bad configuration leaves the previous
    // output file untouched.
    std::ostringstream out;
    out << "// Written by the embed tool at build time.\n"
        << "#include <span>\n#include <utility>\n\n#include \"shell/assets.hpp\"\n#include \"shell/config.hpp\"\n\n"
        << "namespace {\n" << top.str() << "}  // namespace\n\n"
        << "namespace " << opt["--namespace"] << " {\n" << fns.str() << "}\n";
    fs::path target = opt["--out"];
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    std::ofstream f(target, std::ios::binary);
    f << out.str();
    // The stream state is checked after the whole text has been written, so a failed open or write
    // both report and return 1.
    if (!f) throw std::runtime_error("cannot write " + target.string());
  } catch (const std::exception& e) {
    std::cerr << "embed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
