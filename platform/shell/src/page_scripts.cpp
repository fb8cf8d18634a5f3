#include "shell/page_scripts.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace shell {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

std::size_t find_ci(std::string_view text, std::size_t pos, std::string_view word) {
  for (; pos + word.size() <= text.size(); ++pos) {
    if (starts_with_ci(text, pos, word)) return pos;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the attributes of a start tag from `pos` (just after the tag name) up to its ">".
// Returns the position after ">" (npos when the tag never ends) and whether "src" was among them.
std::size_t read_attributes(std::string_view html, std::size_t pos, bool& has_src) {
  has_src = false;
  while (pos < html.size()) {
    char c = html[pos];
    if (c == '>') return pos + 1;
    if (is_space(c) || c == '/') {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/') ++pos;
    std::string name(html.substr(start, pos - start));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    if (name == "src") has_src = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        char quote = html[pos];
        auto close = html.find(quote, pos + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        pos = close + 1;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.compare(pos, 4, "<!--") == 0) {
      auto end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (!starts_with_ci(html, pos, "<script") || pos + 7 >= html.size() ||
        !(is_space(html[pos + 7]) || html[pos + 7] == '>' || html[pos + 7] == '/')) {
      ++pos;
      continue;
    }
    bool has_src = false;
    auto body = read_attributes(html, pos + 7, has_src);
    if (body == std::string_view::npos) break;
    auto end = find_ci(html, body, "</script");
    if (end == std::string_view::npos) break;
    if (!has_src) out.emplace_back(html.substr(body, end - body));
    pos = end + 8;
  }
  return out;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace shell
