/*
 * Applies tar layers to an ImageTree and looks at the paths and contents that remain. Most layers
 * come from LayerBuilder; one is put together by hand with tar and two are read from fixture
 * files. The tests cover how later layers and entries replace earlier ones, which contents are
 * kept, and which layers must be refused. The order of ApplyLayer calls on one tree is the order
 * of the image's layers.
 */
#include "zx/vulscan/squash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "layer_builder.h"

namespace zx::vulscan {
namespace {

using testing::Compression;
using testing::LayerBuilder;

ContentPolicy KeepAll() {
  ContentPolicy p;
  p.claim = [](std::string_view, uint32_t) { return true; };
  return p;
}

std::string Text(const ImageTree& t, const char* path) {
  auto c = t.Contents(path);
  return c ? *c : "<none>";
}

TEST(ImageTree, LayersStackWithWhiteoutsOpaqueFoldersAndLinks) {
  // ApplyLayer is not told the compression and has to recognise it from the blob.
  for (Compression c : {Compression::kNone, Compression::kGzip, Compression::kZstd}) {
    LayerBuilder base;
    base.File("etc/a", "a1")
        .File("etc/gone", "x")
        .File("opt/old/keep-not", "x")
        .File("usr/lib/os-release", "ID=debian\nVERSION_ID=\"12\"\n")
        .Symlink("etc/os-release", "../usr/lib/os-release")
        .Symlink("etc/abs", "/etc/a")
        .File("data/one", "hard")
        .Hardlink("data/two", "data/one")
        .Dir("var/empty");
    LayerBuilder top;
    // The first marker hides a single file of the layer below. The opaque one hides all that the
    // lower layer had in opt/old, but not "new", which comes with the same layer.
    top.File("etc/.wh.gone", "")
        .File("opt/old/.wh..wh..opq", "")
        .File("opt/old/new", "fresh")
        .File("etc/a", "a2");
    ImageTree tree;
    ASSERT_TRUE(tree.ApplyLayer(base.Pack(c), KeepAll()).ok());
    ASSERT_TRUE(tree.ApplyLayer(top.Pack(c), KeepAll()).ok());
    EXPECT_EQ(Text(tree, "etc/a"), "a2");
    EXPECT_EQ(Text(tree, "etc/abs"), "a2");  // an absolute link resolves inside the tree
    EXPECT_EQ(tree.Find("etc/gone"), nullptr);
    EXPECT_EQ(tree.Find("opt/old/keep-not"), nullptr);
    EXPECT_EQ(Text(tree, "opt/old/new"), "fresh");
    // tar packs by name, so data/one carries the bytes and data/two is a link entry that must find
    // them.
    EXPECT_EQ(Text(tree, "data/two"), "hard");
    EXPECT_EQ(tree.nodes().count("etc/.wh.gone"), 0u);
    Distro d = DetectDistro(tree);
    EXPECT_EQ(d.id, "debian");
    EXPECT_EQ(d.version_id, "12");
  }
}

TEST(ImageTree, ALaterEntryOfThePathReplacesTheEarlierOne) {
  // One tar with the same path three times: a file, then a folder with a child, then a file.
  std::string dir = testing::ScratchDir();
  // tar -r appends without touching earlier entries, so all versions of p stay in the archive. It
  // works on uncompressed archives only.
  testing::Sh("cd '" + dir + "' && echo one > p && tar -cf layer.tar p && rm p && mkdir p && echo c > p/child && "
              "tar -rf layer.tar p p/child && rm -r p && echo three > p && tar -rf layer.tar p");
  std::ifstream in(dir + "/layer.tar", std::ios::binary);
  std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ImageTree tree;
  ASSERT_TRUE(tree.ApplyLayer(blob, KeepAll()).ok());
  EXPECT_EQ(Text(tree, "p"), "three\n");
  EXPECT_EQ(tree.Find("p/child"), nullptr);
  // Just "three\n" counts, 6 bytes; the 4 of "one\n" and the 2 of "c\n" must be given back when
  // their entries are replaced.
  EXPECT_EQ(tree.kept_bytes(), 6u);
  // The input the fuzzer found this with.
  std::ifstream fuzz(std::string(ZX_SOURCE_DIR) + "/lib/vulscan/test/fixtures/layer-replacing-entries.bin",
                     std::ios::binary);
  std::string found((std::istreambuf_iterator<char>(fuzz)), std::istreambuf_iterator<char>());
  // Either result will do here; the call just has to return.
  ImageTree other;
  (void)other.ApplyLayer(found, KeepAll());
}

TEST(ImageTree, OnlyClaimedContentsAreKept) {
  LayerBuilder l;
  l.File("keep/me", "kept").File("drop/me", std::string(10000, 'x'));
  ContentPolicy p;
  // The archive stores "./keep/me", but the policy is asked about "keep/me", without the leading
  // "./".
  p.claim = [](std::string_view path, uint32_t) { return path.substr(0, 5) == "keep/"; };
  ImageTree tree;
  ASSERT_TRUE(tree.ApplyLayer(l.Pack(), p).ok());
  EXPECT_EQ(Text(tree, "keep/me"), "kept");
  // An unclaimed file keeps its node, so it can still be found; its 10000 bytes are neither stored
  // nor counted.
  ASSERT_NE(tree.Find("drop/me"), nullptr);
  EXPECT_EQ(tree.Contents("drop/me"), nullptr);
  EXPECT_EQ(tree.kept_bytes(), 4u);
}

TEST(ImageTree, HostileLayersFail) {
  {
    LayerBuilder l;
    l.File("evil", "x");
    ImageTree tree;
    auto r = tree.ApplyLayer(l.PackVerbatim("../evil"), KeepAll());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().what().find("escapes the root"), std::string::npos);
  }
  {
    // A symlink that climbs out of the root lands on the root.
    LayerBuilder l;
    l.File("etc/passwd", "inside").Symlink("link", "../../../../etc/passwd");
    ImageTree tree;
    ASSERT_TRUE(tree.ApplyLayer(l.Pack(), KeepAll()).ok());
    EXPECT_EQ(Text(tree, "link"), "inside");
    // A loop resolves to nothing.
    LayerBuilder loop;
    loop.Symlink("a", "b").Symlink("b", "a");
    ASSERT_TRUE(tree.ApplyLayer(loop.Pack(), KeepAll()).ok());
    // Looking up a child forces the links to be followed: a leads to b and b back to a.
    EXPECT_EQ(tree.Find("a/x"), nullptr);
  }
  {
    // 64 MiB of zeros in a few kilobytes of gzip: past the byte limit.
    LayerBuilder l;
    l.Zeros("bomb", 64ll << 20);
    std::string blob = l.Pack(Compression::kGzip);
    EXPECT_LT(blob.size(), 1u << 20);
    SquashLimits limits;
    limits.max_bytes = 16 << 20;
    ImageTree tree;
    // The empty policy claims nothing, so the limit must count the bytes unpacked, 64 MiB against
    // 16, and not those kept.
    auto r = tree.ApplyLayer(blob, ContentPolicy{}, limits);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().what().find("size limit"), std::string::npos);
  }
  {
    ImageTree tree;
    EXPECT_FALSE(tree.ApplyLayer("not an archive at all", KeepAll()).ok());
  }
  {
    // A gzip stream that libarchive refuses without an error text (found by the fuzzer).
    std::ifstream in(
        std::string(ZX_SOURCE_DIR) + "/lib/vulscan/test/fixtures/layer-without-error-text.bin",
        std::ios::binary);
    std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unopened fixture would give an empty blob and test something else.
    ASSERT_FALSE(blob.empty());
    ImageTree tree;
    auto r = tree.ApplyLayer(blob, KeepAll());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().what().find("unreadable layer"), std::string::npos);
  }
}

}  // namespace
}  // namespace zx::vulscan
