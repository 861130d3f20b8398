/*
 * Builds one file tree out of an image's layers and answers path lookups in it. ApplyLayerStream
 * reads a tar archive piece by piece through libarchive, applies whiteouts, replacements and hard
 * links to nodes_, and keeps the contents only of files the policy claims. Layers must be applied
 * from the lowest up. The entry, byte and kept-content counters live in the tree and are not reset
 * per layer, so the limits cover the whole image. Lookups go through Resolve, which follows
 * symlinks within the tree and never touches the real file system.
 */
#include "zx/vulscan/squash.h"

#include <archive.h>
#include <archive_entry.h>

#include "archive_error.h"

#include <memory>

namespace zx::vulscan {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

constexpr std::string_view kWhiteout = ".wh.";
// This name starts with the whiteout prefix too, so it has to be tested first; otherwise it would
// be taken for a whiteout of ".wh..opq".
constexpr std::string_view kOpaque = ".wh..wh..opq";

std::string_view Parent(std::string_view p) {
  size_t s = p.rfind('/');
  return s == std::string_view::npos ? std::string_view() : p.substr(0, s);
}

std::string_view Base(std::string_view p) {
  size_t s = p.rfind('/');
  return s == std::string_view::npos ? p : p.substr(s + 1);
}

// An empty folder adds no slash, so the result has the same form as the normalised keys of nodes_.
std::string Join(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

// Tests for the slash as well as the prefix, so "etcetera/x" is not under "etc". A path is not
// under itself, except that the empty folder, the root, covers everything.
bool Under(std::string_view path, std::string_view dir) {
  return dir.empty() ||
         (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

Error LayerError(std::string text) {
  return Error(std::move(text)).WithCode(ErrorCode::kInvalidArgument);
}

}  // namespace

// "./usr//bin/" becomes "usr/bin", and "/" becomes "". A ".." part is refused wherever it stands,
// even in "a/../b", which would stay inside the root.
std::optional<std::string> NormaliseLayerPath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t s = path.find('/', i);
    std::string_view part = path.substr(i, s == std::string_view::npos ? s : s - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (s == std::string_view::npos) break;
    i = s + 1;
  }
  return out;
}

// Lowers kept_total_ by each erased node's contents, which keeps that sum equal to what the tree
// holds. The path must not refer to a key inside nodes_, since it is still compared after nodes
// are erased.
void ImageTree::Remove(const std::string& path) {
  auto it = nodes_.lower_bound(path);
  while (it != nodes_.end() && (it->first == path || Under(it->first, path))) {
    if (it->second.content) kept_total_ -= it->second.content->size();
    it = nodes_.erase(it);
  }
}

Status ImageTree::ApplyLayer(std::string_view blob, const ContentPolicy& policy,
                             const SquashLimits& limits) {
  bool given = false;
  return ApplyLayerStream(
      [&]() -> Result<std::string_view> {
        // The second call returns an empty piece, which marks the end of the archive.
        if (given) return std::string_view();
        given = true;
        return blob;
      },
      policy, limits);
}

namespace {
// Keeps the source's own Error beside libarchive, which can carry only a number and a text. This
// way a cancelled scan keeps its error code instead of turning into an unreadable layer.
struct StreamState {
  const ImageTree::NextPiece* next;
  std::optional<Error> error;
};

// Returns the piece's length, 0 at the end or -1 on failure, as libarchive expects. The bytes are
// not copied, so the source must keep them valid until its next call.
la_ssize_t ReadPiece(archive* a, void* data, const void** buffer) {
  auto* st = static_cast<StreamState*>(data);
  auto piece = (*st->next)();
  if (!piece) {
    st->error = piece.error();
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    archive_set_error(a, EIO, "%s", piece.error().what().c_str());
    return -1;
  }
  *buffer = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}
}  // namespace

Status ImageTree::ApplyLayerStream(const NextPiece& next, const ContentPolicy& policy,
                                   const SquashLimits& limits) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_none(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  StreamState state{&next, std::nullopt};
  if (archive_read_open(a.get(), &state, nullptr, ReadPiece, nullptr) != ARCHIVE_OK) {
    if (state.error) return *state.error;
    return LayerError(std::string("unreadable layer: ") + ArchiveErrorText(a.get()));
  }

  std::set<std::string> added;  // paths this layer created: an opaque marker keeps them
  std::vector<std::pair<std::string, std::string>> hardlinks;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry. Any other result ends the layer, and the source's
    // error is preferred if there is one.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      if (state.error) return *state.error;
      return LayerError(std::string("unreadable layer: ") + ArchiveErrorText(a.get()));
    }
    if (++entries_ > limits.max_entries) return LayerError("layer exceeds the entry limit");
    // A null name is read as "", which normalises to the root and not to an error, so raw is not
    // null where the message below uses it.
    const char* raw = archive_entry_pathname(entry);
    auto path = NormaliseLayerPath(raw ? raw : "");
    if (!path) return LayerError("layer entry escapes the root: " + std::string(raw));
    // Checks the declared size before any data is read: with a limit of 100 and 90 bytes already
    // read, an entry of 11 is refused. The min keeps the unsigned subtraction from wrapping. Only
    // bytes really read are added to bytes_, further down.
    const int64_t declared = archive_entry_size(entry);
    if (declared < 0 ||
        static_cast<uint64_t>(declared) > limits.max_bytes - std::min(bytes_, limits.max_bytes))
      return LayerError("layer exceeds the size limit");

    std::string_view base = Base(*path);
    std::string dir(Parent(*path));
    if (base == kOpaque) {
      // Hide what lower layers left in the folder; keep what this layer put there.
      for (auto it = nodes_.upper_bound(dir); it != nodes_.end() && Under(it->first, dir);) {
        if (!added.count(it->first)) {
          if (it->second.content) kept_total_ -= it->second.content->size();
          it = nodes_.erase(it);
        } else {
          ++it;
        }
      }
      continue;
    }
    if (base.substr(0, kWhiteout.size()) == kWhiteout) {
      // ".wh.name" removes "name" with everything below it and leaves no node of its own.
      Remove(Join(dir, base.substr(kWhiteout.size())));
      continue;
    }
    if (path->empty()) continue;  // the root itself

    if (const char* hl = archive_entry_hardlink(entry)) {
      auto target = NormaliseLayerPath(hl);
      if (!target) return LayerError("layer entry escapes the root: " + std::string(hl));
      hardlinks.emplace_back(*path, *target);
      Remove(*path);
      auto it = nodes_.find(*target);
      if (it != nodes_.end()) {
        TreeNode copy = it->second;
        // Both nodes share one string, but each counts it in full, because Remove subtracts it
        // once per node.
        if (copy.content) kept_total_ += copy.content->size();
        nodes_[*path] = std::move(copy);
        added.insert(*path);
      }
      continue;
    }

    TreeNode node;
    node.mode = static_cast<uint32_t>(archive_entry_perm(entry));
    node.size = static_cast<uint64_t>(declared);
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        node.kind = TreeNode::Kind::kDir;
        break;
      case AE_IFLNK:
        node.kind = TreeNode::Kind::kSymlink;
        node.target = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
        break;
      case AE_IFREG:
        node.kind = TreeNode::Kind::kFile;
        break;
      default:
        continue;  // devices, FIFOs: nothing to catalogue
    }

    // A file replaces whatever lay there; a folder over a folder keeps the contents below.
    auto old = nodes_.find(*path);
    const bool dir_over_dir = old != nodes_.end() && old->second.kind == TreeNode::Kind::kDir &&
                              node.kind == TreeNode::Kind::kDir;
    // Runs before the new contents are counted, so a replaced file's old bytes no longer weigh on
    // the kept-contents limit.
    if (old != nodes_.end() && !dir_over_dir) Remove(*path);  // `old` is gone with it

    bool keep =
        node.kind == TreeNode::Kind::kFile && policy.claim && policy.claim(*path, node.mode);
    // A claimed file that declares too large a size is still listed, only without contents. This
    // also bounds the reserve below.
    if (keep && node.size > limits.max_kept_file) keep = false;
    std::string bytes;
    if (keep) bytes.reserve(node.size);
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    // The data is read even when it is not kept, so that every file's unpacked bytes count towards
    // the size limit.
    while (true) {
      int d = archive_read_data_block(a.get(), &buf, &len, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK && d != ARCHIVE_WARN) {
        if (state.error) return *state.error;
        return LayerError(std::string("unreadable layer: ") + ArchiveErrorText(a.get()));
      }
      bytes_ += len;
      if (bytes_ > limits.max_bytes) return LayerError("layer exceeds the size limit");
      if (keep) {
        if (bytes.size() + len > limits.max_kept_file)
          return LayerError("layer file exceeds the size limit");
        bytes.append(static_cast<const char*>(buf), len);
      }
    }
    if (keep) {
      // The policy may shrink the contents or drop them by returning nothing. node.size stays the
      // declared size either way.
      std::optional<std::string> kept = policy.reduce
                                            ? policy.reduce(*path, std::move(bytes))
                                            : std::optional<std::string>(std::move(bytes));
      if (kept) {
        if (kept_total_ + kept->size() > limits.max_kept_total)
          return LayerError("image exceeds the kept-contents limit");
        kept_total_ += kept->size();
        node.content = std::make_shared<const std::string>(std::move(*kept));
      }
    }
    if (dir_over_dir) {
      // Only the mode changes; the old folder's node and everything below it stay.
      nodes_[*path].mode = node.mode;
    } else {
      nodes_[*path] = std::move(node);
    }
    added.insert(*path);
  }
  return Ok();
}

std::optional<std::string> ImageTree::Resolve(std::string_view path) const {
  auto start = NormaliseLayerPath(path);
  std::vector<std::string> todo;  // parts still to walk, reversed
  {
    // ".." in a lookup path is walked (and stops at the root), unlike in a layer.
    std::string_view p = path;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
      size_t s = p.find('/', i);
      std::string_view part = p.substr(i, s == std::string_view::npos ? s : s - i);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      if (s == std::string_view::npos) break;
      i = s + 1;
    }
    todo.assign(parts.rbegin(), parts.rend());
  }
  (void)start;
  std::string cur;
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == "..") {
      // cur has its links resolved already, so ".." leads to the real parent folder. At the root,
      // Parent gives "" again.
      cur = std::string(Parent(cur));
      continue;
    }
    std::string next = Join(cur, part);
    auto it = nodes_.find(next);
    if (it != nodes_.end() && it->second.kind == TreeNode::Kind::kSymlink) {
      // Ends a loop of links: the forty-first link followed gives up.
      if (++hops > 40) return std::nullopt;
      const std::string& t = it->second.target;
      // An absolute target starts again at the root; a relative one goes on from the folder that
      // holds the link.
      if (!t.empty() && t.front() == '/') cur.clear();
      std::vector<std::string> parts;
      size_t i = 0;
      while (i <= t.size()) {
        size_t s = t.find('/', i);
        std::string part2 = t.substr(i, s == std::string::npos ? s : s - i);
        if (!part2.empty() && part2 != ".") parts.push_back(std::move(part2));
        if (s == std::string::npos) break;
        i = s + 1;
      }
      for (auto r = parts.rbegin(); r != parts.rend(); ++r) todo.push_back(*r);
      continue;
    }
    cur = std::move(next);
  }
  return cur;
}

// Null when the links loop or nothing lies at the path. The root has no node, so it gives null as
// well. The pointer refers into the tree and must not be held while another layer is applied.
const TreeNode* ImageTree::Find(std::string_view path) const {
  auto resolved = Resolve(path);
  if (!resolved) return nullptr;
  auto it = nodes_.find(*resolved);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Null also for folders and for files whose contents were not kept. The shared pointer keeps the
// text alive even after the tree drops the node.
std::shared_ptr<const std::string> ImageTree::Contents(std::string_view path) const {
  const TreeNode* n = Find(path);
  return n ? n->content : nullptr;
}

// Reads the system's id, version and codename from os-release, which works only if the policy kept
// that file's contents. The second path is tried when the first gives none. Fields that are not
// found stay at their defaults, and a repeated key takes its last value.
Distro DetectDistro(const ImageTree& tree) {
  Distro d;
  auto text = tree.Contents("etc/os-release");
  if (!text) text = tree.Contents("usr/lib/os-release");
  if (!text) return d;
  size_t i = 0;
  while (i < text->size()) {
    size_t e = text->find('\n', i);
    std::string_view line(text->data() + i, (e == std::string::npos ? text->size() : e) - i);
    i = e == std::string::npos ? text->size() : e + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // VERSION_ID="22.04" gives 22.04. The length test keeps a lone quote from counting as both the
    // opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (key == "ID") d.id = value;
    if (key == "VERSION_ID") d.version_id = value;
    if (key == "VERSION_CODENAME") d.codename = value;
  }
  return d;
}

}  // namespace zx::vulscan
