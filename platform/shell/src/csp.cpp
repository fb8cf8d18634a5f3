#include "shell/csp.hpp"

#include <algorithm>
#include <cctype>

#include "text/ascii.hpp"

namespace shell {
namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<Directive> parse(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    auto tokens = split_ws(policy.substr(pos, end - pos));
    if (!tokens.empty()) {
      Directive d{tokens.front(), {}};
      d.sources.assign(tokens.begin() + 1, tokens.end());
      out.push_back(std::move(d));
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string build_csp(std::string_view policy, const std::vector<std::string>& script_hashes) {
  auto directives = parse(policy);
  if (!script_hashes.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](const Directive& d) { return text::iequals_ascii(d.name, "script-src"); });
    if (it == directives.end()) {
      directives.push_back({"script-src", {}});
      it = directives.end() - 1;
    }
    auto& sources = it->sources;
    if (std::none_of(sources.begin(), sources.end(), [](const std::string& s) { return text::iequals_ascii(s, "'self'"); })) {
      sources.emplace_back("'self'");
    }
    sources.insert(sources.end(), script_hashes.begin(), script_hashes.end());
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += ' ' + s;
  }
  return out;
}

}  // namespace shell
