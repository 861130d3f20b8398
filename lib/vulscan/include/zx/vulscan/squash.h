#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"

// The squashed file tree of an image, in memory. Layers are applied in order from their blobs
// (plain, gzip or zstd tar, read by libarchive): whiteouts remove what lower layers left,
// opaque folders hide their lower contents, hard links copy their target's node, symlinks are
// kept as links and resolved inside the tree only. Nothing is ever written to disk.
//
// Only the contents that the content policy claims are kept; every other file is kept as a
// node without contents, so that paths, whiteouts and links still work.
namespace zx::vulscan {

struct TreeNode {
  enum class Kind { kFile, kDir, kSymlink };
  Kind kind = Kind::kFile;
  uint32_t mode = 0;
  uint64_t size = 0;
  std::string target;                          // symlinks: the link text
  std::shared_ptr<const std::string> content;  // claimed files only
};

// Limits against hostile layers. A layer past a limit fails the image.
struct SquashLimits {
  uint64_t max_entries = 2'000'000;        // tar entries over all layers
  uint64_t max_bytes = 8ull << 30;         // uncompressed bytes over all layers
  uint64_t max_kept_file = 256ull << 20;   // one claimed file read into memory
  uint64_t max_kept_total = 512ull << 20;  // claimed contents kept over the image
};

// Which files keep their contents. `claim` sees the normalised path ("var/lib/dpkg/status")
// and the mode; `reduce` may turn a claimed file's bytes into the smaller text that is kept
// (none: drop the contents).
struct ContentPolicy {
  std::function<bool(std::string_view path, uint32_t mode)> claim;
  std::function<std::optional<std::string>(std::string_view path, std::string bytes)> reduce;
};

class ImageTree {
 public:
  // Applies one layer blob. Errors: a path that leaves the root ("layer entry escapes the
  // root"), a limit passed ("layer exceeds ..."), an archive libarchive cannot read.
  Status ApplyLayer(std::string_view blob, const ContentPolicy& policy,
                    const SquashLimits& limits = {});
  // The same for a blob that arrives in pieces: `next` gives the next piece (empty at the
  // end); a piece stays valid until the following call. Its error ends the layer.
  using NextPiece = std::function<Result<std::string_view>()>;
  Status ApplyLayerStream(const NextPiece& next, const ContentPolicy& policy,
                          const SquashLimits& limits = {});

  // The node at `path`, following symlinks inside the tree (absolute links start at the
  // root, ".." stops at the root); none when absent or a loop.
  const TreeNode* Find(std::string_view path) const;
  // The claimed contents at `path` (through symlinks); none when absent or not kept.
  std::shared_ptr<const std::string> Contents(std::string_view path) const;
  // Every path, in sorted order.
  const std::map<std::string, TreeNode>& nodes() const { return nodes_; }
  uint64_t kept_bytes() const { return kept_total_; }

 private:
  std::optional<std::string> Resolve(std::string_view path) const;
  void Remove(const std::string& path);

  std::map<std::string, TreeNode> nodes_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
  uint64_t kept_total_ = 0;
};

// Normalises an archive path: no leading "/" or "./", no "." or empty parts. None when a ".."
// part is present.
std::optional<std::string> NormaliseLayerPath(std::string_view path);

// The distribution of the tree, from etc/os-release (or usr/lib/os-release).
struct Distro {
  std::string id;          // "debian", "alpine", "rhel", ...
  std::string version_id;  // "12", "3.19.1"
  std::string codename;    // "bookworm"
  bool empty() const { return id.empty(); }
};
Distro DetectDistro(const ImageTree& tree);

}  // namespace zx::vulscan
