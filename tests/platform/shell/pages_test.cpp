// The embedded table as the embed tool wrote it from pages/, and how the shell serves it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/page_scripts.hpp"

namespace shell_test {
const shell::EmbeddedAssets& pages();
}

namespace {

// Reads a page's source from the SHELL_TEST_PAGES directory as raw bytes; a file that cannot be
// opened yields an empty string.
std::string source(const std::string& name) {
  std::ifstream in(std::string(SHELL_TEST_PAGES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The configured policy passed to serve; its trailing semicolon is tidied away in the served
// header.
const char* kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline';";

TEST(Sha256Source, MatchesAKnownDigest) {
  // A hash source is the base64 SHA-256 digest wrapped in quotes with the sha256- prefix, checked
  // here against standard digests.
  EXPECT_EQ(shell::sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(shell::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

struct ScriptsCase {
  const char* name;
  const char* html;
  std::vector<std::string> expected;
};

class InlineScripts : public testing::TestWithParam<ScriptsCase> {};

// inline_scripts returns the exact body of each script element without a src attribute, whitespace
// included, in document order.
TEST_P(InlineScripts, AreTakenExactlyAsWritten) {
  EXPECT_EQ(shell::inline_scripts(GetParam().html), GetParam().expected);
}

// Tag and attribute names match in any case. data-src is not src, and scripts inside HTML comments
// or left unclosed are dropped. An empty inline script still yields one empty body.
INSTANTIATE_TEST_SUITE_P(
    Cases, InlineScripts,
    testing::Values(
        ScriptsCase{"one_inline_one_external", "<script src=\"main.js\"></script>\n<script>\n  go();\n</script>",
                    {"\n  go();\n"}},
        ScriptsCase{"attributes_and_case", "<SCRIPT type=\"module\" data-x='a>b'>x()</Script >", {"x()"}},
        ScriptsCase{"src_in_other_case_is_external", "<script SRC=a.js>ignored</script>", {}},
        ScriptsCase{"data_src_is_not_src", "<script data-src=\"a.js\">y()</script>", {"y()"}},
        ScriptsCase{"commented_out", "<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
        ScriptsCase{"not_a_script_tag", "<scripted>no</scripted><noscript>x</noscript>", {}},
        ScriptsCase{"empty_inline", "<script></script>", {""}},
        ScriptsCase{"unclosed_is_dropped", "<script>never()", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Files are listed in path order and every path starts with a slash, which f.path + 1 skips to
// name the source file.
TEST(EmbeddedTable, HoldsEveryPageFileWithItsMimeType) {
  const auto& a = shell_test::pages();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : a.files) got.emplace_back(f.path, f.mime);
  std::vector<std::pair<std::string, std::string>> want{
      {"/driver.js", "text/javascript"},
      {"/frame.html", "text/html"},
      {"/index.html", "text/html"},
      {"/style.css", "text/css"},
  };
  EXPECT_EQ(got, want);
  for (const auto& f : a.files) {
    // The stored bytes differ from the source, so they are compressed, while size is the length of
    // the source itself.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(f.data), f.stored_size), source(f.path + 1))
        << f.path << " is stored compressed";
    EXPECT_EQ(f.size, source(f.path + 1).size()) << f.path;
  }
}

TEST(EmbeddedTable, HashesAreComputedFromTheFiles) {
  const auto& a = shell_test::pages();
  // Only driver.js gives a global script hash; page_script_hashes puts it first and adds the
  // page's own inline scripts after it, so index.html's inline script is at index 1.
  ASSERT_EQ(a.script_hashes.size(), 1u);
  EXPECT_EQ(a.script_hashes[0], shell::sha256_source(source("driver.js")));
  auto index_hashes = shell::page_script_hashes(a, "/index.html");
  ASSERT_EQ(index_hashes.size(), 2u);
  EXPECT_EQ(index_hashes[1], shell::sha256_source("window.inlineRan = true;"));
  EXPECT_EQ(shell::page_script_hashes(a, "/frame.html").size(), 2u) << "the global hash and its own";
}

TEST(Serve, HtmlCarriesThePolicyWithBothHashes) {
  const auto& a = shell_test::pages();
  auto served = shell::serve(a, kPolicy, "localhost", "/index.html");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->mime, "text/html");
  EXPECT_EQ(served->body, source("index.html"));
  ASSERT_TRUE(served->csp);
  // script-src lists 'self', then the driver.js hash, then the page's inline-script hash.
  EXPECT_EQ(*served->csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                              shell::sha256_source(source("driver.js")) + " " +
                              shell::sha256_source("window.inlineRan = true;"));
}

TEST(Serve, OtherFilesComeWithoutAPolicy) {
  const auto& a = shell_test::pages();
  for (const char* path : {"/driver.js", "/style.css"}) {
    auto served = shell::serve(a, kPolicy, "localhost", path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->body, source(std::string(path).substr(1)));
    EXPECT_FALSE(served->csp) << path;
  }
}

// A path must match a table entry exactly, case and leading slash included, and the host must be
// exactly localhost, with no port and no address.
TEST(Serve, RefusesWhatIsNotInTheTable) {
  const auto& a = shell_test::pages();
  for (const char* path : {"/", "/missing.js", "index.html", "/INDEX.HTML", "/../index.html", "/pages_test.cpp",
                           "/index.html/"}) {
    EXPECT_FALSE(shell::serve(a, kPolicy, "localhost", path)) << path;
  }
  for (const char* host : {"", "example.com", "localhost:80", "LOCALHOST", "127.0.0.1"}) {
    EXPECT_FALSE(shell::serve(a, kPolicy, host, "/index.html")) << host;
  }
}

// serve checks the decompressed result against size, so a halved stream or a size one too large
// both yield no response.
TEST(Serve, RefusesAStreamThatDoesNotDecompressToItsSize) {
  const auto& good = shell_test::pages().files[0];
  shell::EmbeddedFile truncated = good;
  truncated.stored_size = good.stored_size / 2;
  shell::EmbeddedFile longer = good;
  longer.size = good.size + 1;
  for (const auto& f : {truncated, longer}) {
    // Builds a table holding only this file, with its other two members left empty.
    shell::EmbeddedAssets a{std::span(&f, 1), {}, {}};
    EXPECT_FALSE(shell::serve(a, kPolicy, "localhost", f.path));
  }
}

// Allowed are only this scheme, in any case, at host localhost with no user part, naming an HTML
// file of the table; query and fragment do not matter.
TEST(Navigation, OnlyEmbeddedHtmlPagesAreAllowed) {
  const auto& a = shell_test::pages();
  struct Case {
    const char* uri;
    bool allowed;
  };
  for (auto [uri, allowed] : std::initializer_list<Case>{
           {"quillon://localhost/index.html", true},
           {"quillon://localhost/frame.html?x=1#top", true},
           {"QUILLON://localhost/index.html", true},
           {"quillon://localhost/driver.js", false},
           {"quillon://localhost/other.html", false},
           {"quillon://evil.example/index.html", false},
           {"quillon://localhost.evil.example/index.html", false},
           {"quillon://user@localhost/index.html", false},
           {"quillon://localhost", false},
           {"http://localhost/index.html", false},
           {"file:///index.html", false},
           {"about:blank", false},
           {"about:srcdoc", false},
           {"data:text/html,<p>x</p>", false},
           {"", false},
       }) {
    EXPECT_EQ(shell::is_embedded_page(a, uri), allowed) << uri;
  }
}

// The type follows the extension of the last path segment in any case; an unknown extension such
// as gz, or a last segment with no dot, falls back to application/octet-stream.
TEST(MimeType, FollowsTheExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  for (auto [path, mime] : std::initializer_list<Case>{
           {"/index.html", "text/html"},
           {"/a/B.CSS", "text/css"},
           {"/main.js", "text/javascript"},
           {"/x.json", "application/json"},
           {"/icon.png", "image/png"},
           {"/noext", "application/octet-stream"},
           {"/dir.js/file", "application/octet-stream"},
           {"/archive.tar.gz", "application/octet-stream"},
       }) {
    EXPECT_EQ(shell::mime_type(path), mime) << path;
  }
}

// A window's entry may name the default set, which holds event.listen and window.toggle_maximize
// but not set_size or set_title, alongside single operations; a window without an entry gets
// nothing.
TEST(Grants, DefaultSetAndNamedOperationsPerWindow) {
  shell::AppConfig c;
  c.grants = {{{"main"}, {"default", "window.close"}}, {{"tools"}, {"window.set_size"}}};
  EXPECT_TRUE(shell::is_granted(c, "main", "event.listen"));
  EXPECT_TRUE(shell::is_granted(c, "main", "window.toggle_maximize"));
  EXPECT_TRUE(shell::is_granted(c, "main", "window.close"));
  EXPECT_FALSE(shell::is_granted(c, "main", "window.set_size"));
  EXPECT_FALSE(shell::is_granted(c, "main", "window.set_title"));
  EXPECT_TRUE(shell::is_granted(c, "tools", "window.set_size"));
  EXPECT_FALSE(shell::is_granted(c, "tools", "event.listen")) << "no default entry, no default set";
  EXPECT_FALSE(shell::is_granted(c, "other", "event.listen"));
}

}  // namespace
