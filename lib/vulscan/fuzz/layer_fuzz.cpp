// One input is a reference text, a layer blob squashed and catalogued, and the same bytes read
// as a dpkg status, an apk database, an rpmdb.sqlite and a Go binary.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zx/vulscan/catalog.h"
#include "zx/vulscan/reference.h"
#include "zx/vulscan/squash.h"

namespace {

// Opening an SQLite connection costs more than everything else an input does, so the bytes go
// to the rpmdb reader only when they could be a database; the rest SQLite refuses at once.
bool MayBeSqlite(std::string_view bytes) {
  constexpr std::string_view kMagic("SQLite format 3\0", 16);
  return bytes.substr(0, kMagic.size()) == kMagic;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)zx::vulscan::ParseReference(bytes.substr(0, 600));
  // Small caps keep a compressed input from unpacking to megabytes.
  zx::vulscan::SquashLimits limits;
  limits.max_bytes = 1u << 20;
  limits.max_kept_file = 256u << 10;
  limits.max_kept_total = 1u << 20;
  limits.max_entries = 1000;
  zx::vulscan::ImageTree tree;
  auto policy = zx::vulscan::CatalogerContentPolicy();
  policy.claim = [](std::string_view, uint32_t) { return true; };
  if (tree.ApplyLayer(bytes, policy, limits).ok()) {
    (void)zx::vulscan::CataloguePackages(tree);
    (void)tree.Find("etc/os-release");
  }
  zx::vulscan::Distro d{"debian", "12", ""};
  (void)zx::vulscan::ParseDpkgStatus(bytes, "var/lib/dpkg/status", d);
  (void)zx::vulscan::ParseApkInstalled(bytes, "lib/apk/db/installed", d);
  if (MayBeSqlite(bytes)) (void)zx::vulscan::ParseRpmdbSqlite(bytes, "var/lib/rpm/rpmdb.sqlite", d);
  if (auto info = zx::vulscan::ReadGoBuildInfo(bytes)) (void)zx::vulscan::ParseGoBuildInfo(*info, "bin/x");
  return 0;
}
