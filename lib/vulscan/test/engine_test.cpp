/*
 * Checks PullFromEngine against a small HTTP server on a unix socket, run on a thread of the test
 * process. A pull asks for an image's /json and then its /get export, a docker-archive whose
 * layers must be applied in the manifest's order. DockerArchive builds small exports with tar,
 * while SparseExport writes a huge one by hand as a file with a hole. The tests tell three
 * outcomes apart: an image, an empty optional when the engine or the image is absent, and an error
 * for a damaged export.
 */
#include "zx/vulscan/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "layer_builder.h"
#include "zx/vulscan/catalog.h"

namespace zx::vulscan {
namespace {

using testing::LayerBuilder;
using testing::ScratchDir;
using testing::Sh;

// A stand-in container engine on a unix socket: answers GET <path> from a table, 404 otherwise,
// one request per connection. A reply of `files` is streamed from that file.
class FakeEngine {
 public:
  FakeEngine(std::string path, std::map<std::string, std::string> replies,
             std::map<std::string, std::string> files = {})
      : path_(std::move(path)), replies_(std::move(replies)), files_(std::move(files)) {
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns. Binding also creates the socket file at the given path.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting the socket down wakes the thread blocked in accept, whose failure ends Serve;
    // without that, this join could wait forever.
    thread_.join();
  }
  std::set<std::string> asked() {
    // Returns a copy made under the lock, because the serving thread may be inserting at the same
    // moment.
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // One read may return part of the request, so reading goes on to the blank line that ends
      // the headers. A GET has no body to wait for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      // "GET " is four characters, so the path runs from index 4 to the next space: "GET /a/json
      // HTTP/1.1" gives "/a/json".
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      {
        std::lock_guard lock(mu_);
        asked_.insert(path);
      }
      // Files are looked up before the in-memory replies, so a path present in both is served from
      // disk.
      if (auto f = files_.find(path); f != files_.end()) {
        StreamFile(c, f->second);
        ::close(c);
        continue;
      }
      auto it = replies_.find(path);
      std::string body = it == replies_.end() ? R"({"message":"No such image"})" : it->second;
      std::string head =
          std::string("HTTP/1.1 ") + (it == replies_.end() ? "404 Not Found" : "200 OK") +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      std::string all = head + body;
      // A write may take fewer bytes than offered, so it is repeated from where the last one
      // stopped.
      for (size_t done = 0; done < all.size();) {
        ssize_t n = ::write(c, all.data() + done, all.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      ::close(c);
    }
  }
  static void WriteAll(int c, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      ssize_t n = ::write(c, data + done, size - done);
      if (n <= 0) return;
      done += size_t(n);
    }
  }
  static void StreamFile(int c, const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY);
    // Seeking to the end gives the length for the header; the position must then go back to the
    // start before reading.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                       "\r\nConnection: close\r\n\r\n";
    WriteAll(c, head.data(), head.size());
    // Sends 1 MiB at a time. The server shares its process with the code under test, so loading
    // the whole file here would spoil the peak-memory check.
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
      WriteAll(c, buf.data(), size_t(n));
    ::close(fd);
  }
  std::string path_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, std::string> files_;
  int fd_ = -1;
  std::thread thread_;
  // Guards asked_ alone; the reply tables do not change once the thread runs.
  std::mutex mu_;
  std::set<std::string> asked_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A docker-archive as an engine exports it: layer tars in folders, manifest.json last, the
// members in another order than the layers'.
std::string DockerArchive(const std::vector<std::string>& layers, bool drop_last_layer = false) {
  const std::string dir = ScratchDir();
  std::string list, members;
  for (size_t k = 0; k < layers.size(); ++k) {
    // Names run backwards from z: the base layer is z/layer.tar and the next y/layer.tar, so
    // sorting by name would give the wrong layer order.
    std::string name = std::string(1, char('z' - k)) + "/layer.tar";
    Sh("mkdir -p '" + dir + "/" + name.substr(0, 1) + "'");
    std::ofstream(dir + "/" + name, std::ios::binary) << layers[k];
    list += (list.empty() ? "\"" : ",\"") + name + "\"";
    // Prepending reverses the order in the tar, so two layers are stored as y, then z, while the
    // manifest lists z, then y. A dropped last layer is still named in the manifest but is missing
    // from the archive.
    if (!(drop_last_layer && k + 1 == layers.size())) members = name + " " + members;
  }
  std::ofstream(dir + "/manifest.json")
      << R"([{"Config":"c.json","RepoTags":["example/app:1"],"Layers":[)" + list + "]}]";
  Sh("tar -cf '" + dir + "/out.tar' -C '" + dir + "' " + members + "manifest.json");
  return ReadAll(dir + "/out.tar");
}

// The trailing blank line ends the stanza, so several could be joined.
const char* kStatus =
    "Package: %s\nStatus: install ok installed\nVersion: %s\nArchitecture: amd64\n\n";

std::string Status(const std::string& name, const std::string& version) {
  // Text beyond 255 characters would be cut off, so names and versions must stay short.
  char buf[256];
  std::snprintf(buf, sizeof buf, kStatus, name.c_str(), version.c_str());
  return buf;
}

TEST(Engine, ImagesItHoldsComeFromItsExportInLayerOrder) {
  LayerBuilder base, top;
  base.File("etc/os-release", "ID=debian\nVERSION_ID=12\n")
      .File("var/lib/dpkg/status", Status("openssl", "3.0.11-1~deb12u1"))
      .File("etc/gone", "x");
  // The top layer replaces the status file, and its .wh. entry deletes etc/gone from below.
  // Applied in the tar's order instead, the layers would leave version deb12u1 and the file in
  // place.
  top.File("var/lib/dpkg/status", Status("openssl", "3.0.11-1~deb12u2")).File("etc/.wh.gone", "");
  // The engine is asked by the full name, so the short reference example/app:1 gains its docker.io
  // host.
  const std::string image = "/images/docker.io/example/app:1";
  const std::string dir = ScratchDir();
  FakeEngine engine(
      dir + "/docker.sock",
      {{image + "/json", R"({"Id":"sha256:abc"})"},
       {image + "/get", DockerArchive({base.Pack(), top.Pack()})},
       {"/images/docker.io/example/broken:1/json", "{}"},
       {"/images/docker.io/example/broken:1/get", DockerArchive({base.Pack(), top.Pack()}, true)}});
  EngineOptions o;
  o.socket = dir + "/docker.sock";
  o.policy = CatalogerContentPolicy();

  auto got = PullFromEngine(ParseReference("example/app:1").value(), o);
  ASSERT_TRUE(got.ok()) << got.error().what();
  // The outer result says whether the pull failed, the inner optional whether the engine holds the
  // image; both need checking before the value is used.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->layers, 2);
  EXPECT_EQ((*got)->manifest_digest, "sha256:abc");
  EXPECT_EQ((*got)->tree.Find("etc/gone"), nullptr);
  auto cat = CataloguePackages((*got)->tree);
  ASSERT_TRUE(cat.ok());
  ASSERT_EQ(cat->packages.size(), 1u);
  EXPECT_EQ(cat->packages[0].version, "3.0.11-1~deb12u2");  // the top layer's status
  EXPECT_EQ(cat->distro.id, "debian");

  // An image the engine does not hold is left to the registry.
  auto missing = PullFromEngine(ParseReference("debian:12").value(), o);
  ASSERT_TRUE(missing.ok()) << missing.error().what();
  EXPECT_FALSE(missing->has_value());
  // Shows that the empty answer came from asking the engine, under the expanded name with
  // "library/".
  EXPECT_TRUE(engine.asked().count("/images/docker.io/library/debian:12/json"));

  // An export that lacks a layer its manifest names fails the image.
  auto broken = PullFromEngine(ParseReference("example/broken:1").value(), o);
  ASSERT_FALSE(broken.ok());
  // The layer dropped was the second one, which DockerArchive names y.
  EXPECT_NE(std::string(broken.error().what()).find("lacks layer y/layer.tar"), std::string::npos)
      << broken.error().what();
}

// A ustar header for a regular file of `size` bytes.
std::string TarHeader(const std::string& name, uint64_t size) {
  // Starting from zeros leaves unused fields empty and ends the text fields. Numbers are stored as
  // octal digits at fixed offsets.
  std::string h(512, '\0');
  std::snprintf(h.data(), 100, "%s", name.c_str());
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  // Eleven octal digits hold sizes up to just under 8 GiB.
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = '0';
  // The literal is split so that the NUL and the version digits "00" are not read as one octal
  // escape.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is the sum of the header's bytes with its own field counted as spaces. The field
  // must be blanked before summing, and the other fields must be final by then.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// Rounds up to tar's 512-byte blocks: 0 stays 0, 24 becomes 512 and 513 becomes 1024.
uint64_t Padded(uint64_t n) { return (n + 511) / 512 * 512; }

// A docker-archive whose one layer holds os-release and a file of `big` zero bytes, written
// with the zeros left as a hole: large, yet it takes almost no disk.
std::string SparseExport(const std::string& dir, uint64_t big) {
  const std::string os = "ID=debian\nVERSION_ID=12\n";
  const std::string manifest = R"([{"Config":"c.json","Layers":["l/layer.tar"]}])";
  // Two headers, two padded bodies and the 1024 zero bytes that end a tar. With 24 bytes of
  // os-release and 1.5 GiB of zeros this is 1610615296.
  const uint64_t layer = 512 + Padded(os.size()) + 512 + Padded(big) + 1024;
  const std::string path = dir + "/export.tar";
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  // Writing at absolute offsets leaves the gaps unwritten; they read back as zeros and so serve as
  // padding and as the big file's content.
  auto put = [&](uint64_t at, const std::string& bytes) {
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
  };
  put(0, TarHeader("l/layer.tar", layer));
  put(512, TarHeader("etc/os-release", os.size()));
  put(1024, os);
  put(1024 + Padded(os.size()), TarHeader("big.bin", big));
  // The outer header takes 512 bytes and the layer follows, padded, so the manifest's header
  // starts here.
  const uint64_t after = 512 + Padded(layer);
  put(after, TarHeader("manifest.json", manifest.size()));
  put(after + 512, manifest);
  // Extends the file over the manifest's padding and the closing zero blocks, which were never
  // written.
  EXPECT_EQ(::ftruncate(fd, off_t(after + 512 + Padded(manifest.size()) + 1024)), 0);
  ::close(fd);
  return path;
}

TEST(Engine, ALargeExportIsReadWithoutHoldingItInMemory) {
  const std::string dir = ScratchDir();
  const std::string image = "/images/docker.io/example/large:1";
  constexpr uint64_t kBig = 1536ull << 20;  // 1.5 GiB of zeros in one layer
  FakeEngine engine(dir + "/docker.sock", {{image + "/json", R"({"Id":"sha256:big"})"}},
                    {{image + "/get", SparseExport(dir, kBig)}});
  EngineOptions o;
  o.socket = dir + "/docker.sock";
  // Putting the temporary copy in the test's own folder lets the last check look for leftovers
  // there.
  o.temp_dir = dir;
  o.policy = CatalogerContentPolicy();
  auto got = PullFromEngine(ParseReference("example/large:1").value(), o);
  ASSERT_TRUE(got.ok()) << got.error().what();
  ASSERT_TRUE(got->has_value());
  ASSERT_NE((*got)->tree.Find("big.bin"), nullptr);
  // The size is known from the tar header, so the tree can report it without keeping the content.
  EXPECT_EQ((*got)->tree.Find("big.bin")->size, kBig);
  EXPECT_EQ(DetectDistro((*got)->tree).id, "debian");
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  // This is the high-water mark of the whole process, including the fake engine and tests that ran
  // earlier, so they must stay small too.
  const long peak_mib = usage.ru_maxrss / 1024;  // kilobytes on Linux
  std::printf("peak resident memory after a 1.5 GiB export: %ld MiB\n", peak_mib);
  EXPECT_LT(peak_mib, 200);
  // The temporary copy is gone from its folder.
  EXPECT_EQ(Sh("ls '" + dir + "' | grep -c zx-engine-export || true"), "0\n");
}

TEST(Engine, NoEngineMeansNone) {
  const std::string dir = ScratchDir();
  EngineOptions o;
  const Reference ref = ParseReference("debian:12").value();
  // No socket file, a plain file, a socket nobody listens on.
  o.socket = dir + "/absent.sock";
  // value() requires a pull that succeeded: a missing engine is an empty answer, not an error.
  EXPECT_FALSE(PullFromEngine(ref, o).value().has_value());
  std::ofstream(dir + "/plain") << "x";
  o.socket = dir + "/plain";
  EXPECT_FALSE(PullFromEngine(ref, o).value().has_value());
  { FakeEngine gone(dir + "/stale.sock", {}); }
  // The fake engine above is already destroyed, but its destructor leaves the socket file in
  // place, so connecting finds nobody listening.
  o.socket = dir + "/stale.sock";
  auto stale = PullFromEngine(ref, o);
  ASSERT_TRUE(stale.ok()) << stale.error().what();
  EXPECT_FALSE(stale->has_value());

  EXPECT_EQ(EngineSocketPath(""), "/var/run/docker.sock");
  EXPECT_EQ(EngineSocketPath("unix:///run/user/1000/docker.sock"), "/run/user/1000/docker.sock");
  EXPECT_EQ(EngineSocketPath("tcp://127.0.0.1:2375"), "");
}

}  // namespace
}  // namespace zx::vulscan
