#pragma once

#include <string>
#include <vector>

// Builds layer blobs for tests with GNU tar (and gzip or zstd) from a scratch folder.
namespace zx::vulscan::testing {

enum class Compression { kNone, kGzip, kZstd };

class LayerBuilder {
 public:
  LayerBuilder();
  ~LayerBuilder();
  LayerBuilder(const LayerBuilder&) = delete;
  LayerBuilder& operator=(const LayerBuilder&) = delete;

  // Paths are relative to the layer's root; folders are made as needed.
  LayerBuilder& File(const std::string& path, const std::string& contents, int mode = 0644);
  LayerBuilder& Dir(const std::string& path);
  LayerBuilder& Symlink(const std::string& path, const std::string& target);
  LayerBuilder& Hardlink(const std::string& path, const std::string& existing);
  // Copies a file of the machine into the layer.
  LayerBuilder& Copy(const std::string& path, const std::string& from, int mode = 0755);
  // A file of `size` zero bytes (sparse on disk, full in the archive).
  LayerBuilder& Zeros(const std::string& path, long long size);

  // The layer as a blob. `extra` are further tar arguments after the member list (".").
  std::string Pack(Compression c = Compression::kGzip) const;
  // A blob whose only member is named `member` as it stands (for example "../evil"), made
  // with tar -P from a folder below the root.
  std::string PackVerbatim(const std::string& member, Compression c = Compression::kGzip) const;

  const std::string& root() const { return root_; }

 private:
  std::string base_;
  std::string root_;
};

// Runs a shell command; the test fails when it does not exit 0. Returns its standard output.
std::string Sh(const std::string& command);
// A fresh scratch folder, removed at exit of the test program.
std::string ScratchDir();

}  // namespace zx::vulscan::testing
