/*
 * Turns a page address into a response from the embedded, Brotli-compressed files. ServePage
 * checks method and origin, cuts the address down to its path, lets LookupAsset pick the key, then
 * decodes that file. An unknown path still gets index.html with status 200; 404 from the lookup
 * means that index.html is missing too.
 */
#include "zx/desktop/assets.h"

#include "zx/app/log.h"
#include "zx/app/origin.h"

namespace zx::desktop {

std::optional<std::string> LookupAsset(const zx::app::AssetTable& table, std::string_view path,
                                       std::vector<std::string>* misses) {
  std::string text(path.starts_with("/") ? path.substr(1) : path);
  if (text.empty()) text = "index.html";
  // "/settings" tries settings, settings.html, settings/index.html, then index.html.
  const std::string tries[] = {text, text + ".html", text + "/index.html", "index.html"};
  for (std::size_t i = 0; i < std::size(tries); ++i) {
    if (table.Find(tries[i])) return tries[i];
    if (misses) {
      misses->push_back("asset /" + tries[i] + " not found" +
                        (i + 1 < std::size(tries) ? "; trying /" + tries[i + 1] : ""));
    }
  }
  return std::nullopt;
}

zx::app::AssetResponse ServePage(const zx::app::AssetTable& table, std::string_view method,
                                 std::string_view url) {
  zx::app::AssetResponse r;
  auto fail = [&](int status) {
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body.clear();
    return r;
  };
  if (method != "GET" && method != "HEAD") return fail(405);
  std::string prefix = std::string(zx::app::kAppOrigin);
  if (!zx::app::IsAppUrl(url)) return fail(404);
  std::string_view rest = url.substr(prefix.size());
  // Cut before the ".." test, so dots in a query refuse nothing.
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string path(rest);
  if (path.find("..") != std::string::npos) return fail(404);
  std::vector<std::string> misses;
  auto key = LookupAsset(table, path, &misses);
  for (const auto& m : misses) zx::app::LogDebug("zx_desktop::assets", m);
  if (!key) {
    zx::app::LogError("zx_desktop::assets", "asset " + path + " not found");
    return fail(404);
  }
  const zx::app::EmbeddedAsset* a = table.Find(*key);
  auto body = zx::app::BrotliDecode({a->data, a->size});
  if (!body) return fail(500);
  r.status = 200;
  // Typed by the key, not the path: "/settings" may be served from settings.html.
  r.content_type = std::string(zx::app::ContentTypeFor(*key));
  // HEAD decodes too, so a broken asset gives 500 for both methods.
  if (method == "GET") r.body = std::move(*body);
  r.headers = {{"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}};
  return r;
}

}  // namespace zx::desktop
