// The local paths of a dragged uri-list.
#include <gtest/gtest.h>

#include "zx/app/drag_drop.h"

namespace zx::app {
namespace {

TEST(DragDrop, LocalPathsFromUriList) {
  struct Case {
    std::string list;
    std::vector<std::string> paths;
  };
  for (const Case& c : std::vector<Case>{
           {"file:///home/u/a.yaml\r\nfile:///home/u/b%20c.yaml\r\n",
            {"/home/u/a.yaml", "/home/u/b c.yaml"}},
           // Comments, blank lines, a last line without its line end, a localhost host.
           {"# dragged\n\nfile://localhost/tmp/x\nFILE:///tmp/y", {"/tmp/x", "/tmp/y"}},
           // Only local files: other schemes, other hosts, relative or broken paths are skipped.
           {"https://example.com/a\nfile://otherhost/etc/passwd\nfile:relative\n"
            "file:///bad%zz\nfile:///nul%00byte\nfile:///ok",
            {"/ok"}},
           {"file://localhostile/etc/x", {}},
           // Escapes are decoded once; a query or fragment is not part of the path.
           {"file:///a%2525b?x=1#f", {"/a%25b"}},
           {"", {}},
       }) {
    EXPECT_EQ(LocalPathsFromUriList(c.list), c.paths) << c.list;
  }
}

}  // namespace
}  // namespace zx::app
