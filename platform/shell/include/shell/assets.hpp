#pragma once
// Page files compiled into the executable (Brotli streams, written by the embed tool at build
// time) and how the shell serves them.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct EmbeddedFile {
  const char* path;  // "/index.html"
  const char* mime;  // from the extension, see mime_type()
  const unsigned char* data;  // Brotli stream
  std::size_t stored_size;
  std::size_t size;  // after decompression
};

// Hash source of one inline script element of one HTML file.
struct InlineScriptHash {
  const char* page;  // key of the HTML file, "/index.html"
  const char* hash;  // "'sha256-<base64>'"
};

struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;
  std::span<const char* const> script_hashes;  // one per script file, every page gets them
  std::span<const InlineScriptHash> inline_script_hashes;
};

// What the shell answers for one request under its own scheme.
struct ServedFile {
  std::string mime;
  std::string body;
  std::optional<std::string> csp;  // the Content-Security-Policy header, HTML only
};

// The host under which the page files are served; every other host gets nothing.
inline constexpr std::string_view kAssetHost = "localhost";

// "text/html", "text/css", "text/javascript", ...; "application/octet-stream" for an unknown extension.
std::string_view mime_type(std::string_view path);

const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path);

// The global script hashes, then those of the inline scripts recorded for `page`.
std::vector<std::string> page_script_hashes(const EmbeddedAssets& assets, std::string_view page);

// The decompressed file for `path` on `host`, with its MIME type and, for HTML, the policy header
// built from `policy` (see build_csp). Nothing for another host, a path outside the table, or a
// stream that does not decompress to its recorded size.
std::optional<ServedFile> serve(const EmbeddedAssets& assets, std::string_view policy, std::string_view host,
                                std::string_view path);

// Whether a navigation to `uri` stays on the embedded pages: the shell's scheme, host "localhost",
// and an HTML file of the table. Every other navigation is refused.
bool is_embedded_page(const EmbeddedAssets& assets, std::string_view uri);

// Host and path of a URL under the shell's scheme (query and fragment dropped), or nothing for
// any other URL.
struct AssetLocation {
  std::string host;
  std::string path;
};
std::optional<AssetLocation> parse_asset_url(std::string_view uri);

}  // namespace shell
