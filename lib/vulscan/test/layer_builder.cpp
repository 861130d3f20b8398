/*
 * Builds the layer on disk under a scratch folder, then has the shell run tar over it and returns
 * the archive as a string. The building methods change the disk at once and return the builder, so
 * calls chain and take effect in the order written. A hard link's existing file must therefore be
 * made before the link. Packing reads what the root holds at that moment and leaves it in place.
 */
#include "layer_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "zx/base/subprocess.h"

namespace zx::vulscan::testing {
namespace fs = std::filesystem;

// Uses EXPECT because ASSERT needs a void function. After a failure the test goes on with an empty
// string or whatever the command printed.
std::string Sh(const std::string& command) {
  auto r = zx::Subprocess({"/bin/sh", "-c", command}).Run();
  EXPECT_TRUE(r.ok()) << command;
  if (!r.ok()) return "";
  EXPECT_EQ(r->status.code, 0) << command << "\n" << r->err;
  return r->out;
}

namespace {
// The scratch folders of this test program, removed when it exits.
struct Sweeper {
  std::mutex mu;
  std::vector<std::string> dirs;  // guarded by mu
  ~Sweeper() {
    std::error_code ec;
    // Folders already removed by a builder or a test are still listed; removing them again is no
    // error.
    for (const auto& d : dirs) fs::remove_all(d, ec);
  }
};
Sweeper& Scratch() {
  static Sweeper s;
  return s;
}
}  // namespace

std::string ScratchDir() {
  std::string templ = (fs::temp_directory_path() / "zx-vulscan-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so templ names the new folder afterwards.
  char* made = ::mkdtemp(templ.data());
  EXPECT_NE(made, nullptr);
  std::lock_guard lock(Scratch().mu);
  Scratch().dirs.push_back(templ);
  return templ;
}

LayerBuilder::LayerBuilder() : base_(ScratchDir()), root_(base_ + "/root") {
  fs::create_directories(root_);
}

LayerBuilder::~LayerBuilder() {
  std::error_code ec;
  fs::remove_all(base_, ec);
}

LayerBuilder& LayerBuilder::File(const std::string& path, const std::string& contents, int mode) {
  // An absolute path would replace root_ here and write outside the layer.
  fs::path p = fs::path(root_) / path;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << contents;
  fs::permissions(p, static_cast<fs::perms>(mode));
  return *this;
}

LayerBuilder& LayerBuilder::Dir(const std::string& path) {
  fs::create_directories(fs::path(root_) / path);
  return *this;
}

LayerBuilder& LayerBuilder::Symlink(const std::string& path, const std::string& target) {
  fs::path p = fs::path(root_) / path;
  fs::create_directories(p.parent_path());
  // The target is stored as given and need not exist, so dangling and looping links can be made.
  fs::create_symlink(target, p);
  return *this;
}

LayerBuilder& LayerBuilder::Hardlink(const std::string& path, const std::string& existing) {
  fs::path p = fs::path(root_) / path;
  fs::create_directories(p.parent_path());
  fs::create_hard_link(fs::path(root_) / existing, p);
  return *this;
}

LayerBuilder& LayerBuilder::Copy(const std::string& path, const std::string& from, int mode) {
  fs::path p = fs::path(root_) / path;
  fs::create_directories(p.parent_path());
  fs::copy_file(from, p, fs::copy_options::overwrite_existing);
  fs::permissions(p, static_cast<fs::perms>(mode));
  return *this;
}

LayerBuilder& LayerBuilder::Zeros(const std::string& path, long long size) {
  fs::path p = fs::path(root_) / path;
  fs::create_directories(p.parent_path());
  { std::ofstream touch(p); }
  fs::resize_file(p, static_cast<uintmax_t>(size));
  return *this;
}

namespace {
std::string Compressor(Compression c) {
  switch (c) {
    case Compression::kNone:
      return "";
    case Compression::kGzip:
      return " | gzip -c";
    case Compression::kZstd:
      return " | zstd -q -c";
  }
  return "";
}
}  // namespace

std::string LayerBuilder::Pack(Compression c) const {
  return Sh("tar --numeric-owner --sort=name -C '" + root_ + "' -cf - ." + Compressor(c));
}

std::string LayerBuilder::PackVerbatim(const std::string& member, Compression c) const {
  // From here "../evil" reads the root's file "evil"; without -P tar would strip the "../" from
  // the stored name.
  fs::create_directories(root_ + "/below");
  return Sh("cd '" + root_ + "/below' && tar -P --numeric-owner -cf - '" + member + "'" +
            Compressor(c));
}

}  // namespace zx::vulscan::testing
