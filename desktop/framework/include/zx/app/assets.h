#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zx/base/result.h"

namespace zx::app {

// One file of an embedded folder, Brotli-compressed at build time.
struct EmbeddedAsset {
  std::string_view
      path;  // relative to the folder, with "/" separators: "index.html", "assets/a.js"
  const unsigned char* data;
  std::size_t size;  // compressed size
};

// The files of one embedded folder, sorted by path. zx_embed_assets()
// (desktop/cmake/EmbedAssets.cmake) generates a function returning one of these.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  // The asset at `path` (no leading "/"), or nullptr.
  const EmbeddedAsset* Find(std::string_view path) const;
  std::span<const EmbeddedAsset> assets() const { return assets_; }

 private:
  std::span<const EmbeddedAsset> assets_;
};

// Decodes a complete Brotli stream.
Result<std::string> BrotliDecode(std::span<const unsigned char> compressed);

// The Content-Type sent for a path, from its extension ("text/html; charset=utf-8",
// "text/javascript; charset=utf-8", "image/svg+xml", "application/wasm", ...).
// Unknown extensions give "application/octet-stream".
std::string_view ContentTypeFor(std::string_view path);

// One response of the app scheme, before it is handed to the web view.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // Extra response headers besides Content-Type (for example Cache-Control,
  // X-Content-Type-Options).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Resolves a request of the app scheme against `table`: "zxapp://localhost/" and
// "zxapp://localhost" give "index.html"; query and fragment are ignored; "%XX" escapes in the
// path are decoded; a path with ".." segments, another host, or a missing file gives 404; a
// method other than GET or HEAD gives 405. Pure, so it is tested without a display.
AssetResponse ServeAsset(const AssetTable& table, std::string_view method, std::string_view url);

// Answers every request of the app scheme in place of ServeAsset over the builder's table: the
// request's method and whole address in, the response out. Called on the main thread; an
// exception it throws becomes a 500 answer.
using AssetServer = std::function<AssetResponse(std::string_view method, std::string_view url)>;

}  // namespace zx::app
