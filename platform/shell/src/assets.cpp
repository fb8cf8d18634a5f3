#include "shell/assets.hpp"

#include <brotli/decode.h>

#include "shell/config.hpp"
#include "shell/csp.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path) {
  for (const auto& f : assets.files) {
    if (path == f.path) return &f;
  }
  return nullptr;
}

std::vector<std::string> page_script_hashes(const EmbeddedAssets& assets, std::string_view page) {
  std::vector<std::string> out(assets.script_hashes.begin(), assets.script_hashes.end());
  for (const auto& h : assets.inline_script_hashes) {
    if (page == h.page) out.emplace_back(h.hash);
  }
  return out;
}

std::optional<ServedFile> serve(const EmbeddedAssets& assets, std::string_view policy, std::string_view host,
                                std::string_view path) {
  if (host != kAssetHost) return std::nullopt;
  const EmbeddedFile* file = find_file(assets, path);
  if (!file) return std::nullopt;

  ServedFile out;
  out.mime = file->mime;
  out.body.resize(file->size);
  std::size_t decoded = file->size;
  auto rc = BrotliDecoderDecompress(file->stored_size, file->data, &decoded,
                                    reinterpret_cast<std::uint8_t*>(out.body.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != file->size) return std::nullopt;
  if (out.mime == "text/html") out.csp = build_csp(policy, page_script_hashes(assets, path));
  return out;
}

}  // namespace shell

namespace shell {

std::optional<AssetLocation> parse_asset_url(std::string_view uri) {
  auto colon = uri.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  auto scheme = uri.substr(0, colon);
  if (scheme.size() != kUrlScheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), kUrlScheme.begin(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
    return std::nullopt;
  }
  auto rest = uri.substr(colon + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string host(rest.substr(0, authority_end));
  if (authority_end == std::string_view::npos || rest[authority_end] != '/') {
    return AssetLocation{std::move(host), std::string(1, '/')};
  }
  auto path = rest.substr(authority_end);
  return AssetLocation{std::move(host), std::string(path.substr(0, path.find_first_of("?#")))};
}

bool is_embedded_page(const EmbeddedAssets& assets, std::string_view uri) {
  auto loc = parse_asset_url(uri);
  if (!loc || loc->host != kAssetHost) return false;
  const EmbeddedFile* file = find_file(assets, loc->path);
  return file && std::string_view(file->mime) == "text/html";
}

}  // namespace shell
