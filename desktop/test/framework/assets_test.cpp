// The embedded assets: build-time Brotli, run-time decoding, and the scheme's responses.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "TestAssets.h"
#include "zx/app/assets.h"
#include "zx/app/origin.h"

namespace zx::app {
namespace {

// A file of the source folder that was embedded.
std::string ReadFile(std::string_view rel) {
  // Binary mode keeps line ends untouched, so the result can be compared byte for byte. A file
  // that cannot be opened gives an empty string, not an error.
  std::ifstream in(std::filesystem::path(ZX_TEST_ASSETS_DIR) / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Compress(const std::string& raw) {
  // Room for the worst case, so the encoder cannot fail for lack of space; the bound holds for
  // quality 2 and up, and 5 is used here.
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
  // Passed in as the capacity, and set by the encoder to the length really written.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  // Without this cut the unused zero bytes would follow the stream, and the decoder refuses
  // trailing bytes.
  out.resize(size);
  return out;
}

// Only a view: the string must outlive the span, so do not pass a temporary that is needed after
// the call.
std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(EmbeddedAssets, EveryFileOfTheFolderDecodesToItsBytes) {
  AssetTable table = TestAssets();
  std::vector<std::string> paths;
  for (const auto& a : table.assets()) paths.emplace_back(a.path);
  // The order counts too: it is by byte value, so "sub/LICENSE" comes before "sub/odd name@1@.txt"
  // because capitals sort before small letters. A file added to the folder must be added here as
  // well.
  EXPECT_EQ(paths, (std::vector<std::string>{"app.js", "data.json", "img.svg", "index.html",
                                             "refused.html", "style.css", "sub/LICENSE",
                                             "sub/odd name@1@.txt", "sub/page.html"}));
  for (const auto& a : table.assets()) {
    auto raw = ReadFile(a.path);
    // Catches a path that does not lead back to a source file, but it also means that no file in
    // the folder may be empty.
    ASSERT_FALSE(raw.empty()) << a.path;
    auto decoded = BrotliDecode({a.data, a.size});
    ASSERT_TRUE(decoded.ok()) << a.path << ": " << decoded.error().what();
    EXPECT_EQ(*decoded, raw) << a.path;
    // Brotli can make a tiny file slightly larger, so up to 15 extra bytes pass: a 10-byte file
    // may take 25.
    EXPECT_LT(a.size, raw.size() + 16) << a.path;
  }
  EXPECT_NE(table.Find("sub/page.html"), nullptr);
  // Lookup needs the full relative path of a file: a folder name or a leading slash finds nothing.
  EXPECT_EQ(table.Find("sub"), nullptr);
  EXPECT_EQ(table.Find("/index.html"), nullptr);
}

TEST(BrotliDecode, LargeOutputAndBrokenStreams) {
  // Larger than the decoder's output buffer, so the stream is decoded in several rounds.
  std::mt19937 rng(7);
  std::string raw;
  // Seven letters in random order carry about 2.8 bits each, so the stream stays near 105 kB
  // instead of shrinking to almost nothing. The fixed seed gives the same text on every run.
  for (int i = 0; i < 300000; ++i) raw += static_cast<char>('a' + rng() % 7);
  std::string br = Compress(raw);
  auto decoded = BrotliDecode(Bytes(br));
  ASSERT_TRUE(decoded.ok()) << decoded.error().what();
  EXPECT_EQ(*decoded, raw);

  struct Case {
    const char* name;
    std::string input;
    const char* error_part;
  };
  // A complete stream followed by extra bytes is an error, not a success with the rest ignored.
  // Empty input counts as truncated, since the end of a stream was never seen; it does not decode
  // to an empty result.
  const Case cases[] = {
      {"truncated", br.substr(0, br.size() / 2), "truncated"},
      {"trailing bytes", br + "xyz", "trailing"},
      {"garbage", std::string("\xff\xff\xff\xff\xff\xff", 6), "brotli"},
      {"empty", std::string(), "truncated"},
  };
  for (const auto& c : cases) {
    auto r = BrotliDecode(Bytes(c.input));
    // Must stop the test here, because the next check reads the error, which a successful result
    // does not have.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().what().find(c.error_part), std::string::npos)
        << c.name << ": " << r.error().what();
  }
}

TEST(ServeAsset, ResponsesOfTheAppScheme) {
  AssetTable table = TestAssets();
  struct Case {
    const char* method;
    const char* url;
    int status;
    const char* content_type;
    const char* file;  // expected body, from the source folder ("" = none checked)
  };
  // The query and fragment are dropped before the lookup, and escapes are decoded:
  // "odd%20name%401@.txt" becomes "odd name@1@.txt", and "%73ub" becomes "sub". An escaped slash
  // does not act as a separator, and dot segments, plain or escaped, give 404 instead of being
  // resolved. The host must match as a whole, so "localhostx" fails.
  const Case cases[] = {
      {"GET", "zxapp://localhost/index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"GET", "zxapp://localhost/", 200, "text/html; charset=utf-8", "index.html"},
      {"GET", "zxapp://localhost", 200, "text/html; charset=utf-8", "index.html"},
      {"GET", "zxapp://localhost/app.js?v=3#x", 200, "text/javascript; charset=utf-8", "app.js"},
      {"GET", "zxapp://localhost/style.css", 200, "text/css; charset=utf-8", "style.css"},
      {"GET", "zxapp://localhost/data.json", 200, "application/json", "data.json"},
      {"GET", "zxapp://localhost/img.svg", 200, "image/svg+xml", "img.svg"},
      {"GET", "zxapp://localhost/sub/LICENSE", 200, "application/octet-stream", "sub/LICENSE"},
      {"GET", "zxapp://localhost/sub/odd%20name%401@.txt", 200, "text/plain; charset=utf-8",
       "sub/odd name@1@.txt"},
      {"GET", "zxapp://localhost/sub%2Fpage.html", 404, "text/plain; charset=utf-8", ""},
      {"GET", "zxapp://localhost/%73ub/page.html", 200, "text/html; charset=utf-8",
       "sub/page.html"},
      {"GET", "zxapp://localhost/sub/../index.html", 404, "text/plain; charset=utf-8", ""},
      {"GET", "zxapp://localhost/sub/%2e%2e/index.html", 404, "text/plain; charset=utf-8", ""},
      {"GET", "zxapp://localhost//index.html", 404, "text/plain; charset=utf-8", ""},
      {"GET", "zxapp://localhost/missing.js", 404, "text/plain; charset=utf-8", ""},
      {"GET", "zxapp://localhost/bad%zz", 404, "text/plain; charset=utf-8", ""},
      {"GET", "zxapp://localhost/index.html%00", 404, "text/plain; charset=utf-8", ""},
      {"GET", "zxapp://other/index.html", 404, "text/plain; charset=utf-8", ""},
      {"GET", "zxapp://localhostx/index.html", 404, "text/plain; charset=utf-8", ""},
      {"POST", "zxapp://localhost/index.html", 405, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    AssetResponse r = ServeAsset(table, c.method, c.url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.content_type);
    // Error rows name no file, so the wording of their bodies is free to change.
    if (*c.file) {
      EXPECT_EQ(r.body, ReadFile(c.file));
    }
    bool nosniff = false;
    // Collects over all headers, so the position does not matter. The header is required on the
    // 404 and 405 answers too.
    for (auto& [k, v] : r.headers) nosniff |= k == "X-Content-Type-Options" && v == "nosniff";
    EXPECT_TRUE(nosniff);
  }
  // HEAD answers with the status of GET but leaves the body out.
  AssetResponse head = ServeAsset(table, "HEAD", "zxapp://localhost/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(ContentTypeFor, ByExtension) {
  // The extension is compared without regard to case. In "dir.d/file" the dot belongs to the
  // folder, so the file has no extension and gets the fallback type, as an unknown extension does.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c.HTML", "text/html; charset=utf-8"},
      {"x.mjs", "text/javascript; charset=utf-8"},
      {"x.wasm", "application/wasm"},
      {"x.woff2", "font/woff2"},
      {"x.png", "image/png"},
      {"x.map", "application/json"},
      {"dir.d/file", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(ContentTypeFor(path), type) << path;
}

TEST(IsAppUrl, OnlyTheAppOrigin) {
  // After the origin only the end, "/", "?" or "#" may follow. A plain prefix test would wrongly
  // accept "localhost.evil" and "localhost:8080". The scheme must be in small letters.
  const std::pair<const char*, bool> cases[] = {
      {"zxapp://localhost/index.html", true},
      {"zxapp://localhost", true},
      {"zxapp://localhost?x", true},
      {"zxapp://localhost#x", true},
      {"zxapp://localhost.evil/", false},
      {"zxapp://localhost:8080/", false},
      {"zxapp://other/", false},
      {"http://localhost/", false},
      {"ZXAPP://localhost/", false},
      {"", false},
  };
  for (auto [url, own] : cases) EXPECT_EQ(IsAppUrl(url), own) << url;
  EXPECT_EQ(kAppOrigin, "zxapp://localhost");
}

}  // namespace
}  // namespace zx::app
