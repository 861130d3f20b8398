/*
 * Fetches an image from a local container engine over its unix socket and builds a file tree from
 * the layers. PullFromEngine has the engine inspect the image, spools the whole export into a
 * SpooledArchive and then reads that file repeatedly through OpenTar: once to find manifest.json
 * and once for each layer it names. The spool must be finished before the first reading, and its
 * readers share one file offset, so they have to run one after another. An empty optional means
 * the image is not to be had here, while an Error means the attempt itself failed.
 */
#include "zx/vulscan/engine.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "archive_error.h"
#include "zx/http/client.h"

namespace zx::vulscan {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The engine's export, kept in an unnamed temporary file while it is read: runs of zeros are
// left as holes, so a large sparse layer takes neither memory nor disk.
class SpooledArchive {
 public:
  ~SpooledArchive() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Open(const std::string& dir) {
    std::string folder = dir;
    if (folder.empty()) folder = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string path = folder + "/zx-engine-export-XXXXXX";
    // mkstemp writes the real name over the X's. The name is unlinked at once, so the file lasts
    // as long as fd_ is open and the system frees it even if the process dies.
    fd_ = ::mkstemp(path.data());
    if (fd_ < 0)
      return Error("creating a temporary file in " + folder + ": " + std::strerror(errno));
    ::unlink(path.c_str());
    return Ok();
  }
  // Pieces must come in order, as each starts at the current offset. An all-zero piece just moves
  // that offset, and the skipped range reads back as zeros. size_ counts both kinds because a seek
  // alone does not lengthen the file: after 4096 data bytes and 4096 zeros the file is 4096 long
  // until Finish sets 8192.
  Status Append(std::string_view piece) {
    size_ += piece.size();
    const bool zeros = std::all_of(piece.begin(), piece.end(), [](char c) { return c == 0; });
    if (zeros) {
      if (::lseek(fd_, off_t(piece.size()), SEEK_CUR) < 0) return Failed("seeking in");
      return Ok();
    }
    // write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted
    // by a signal is repeated.
    for (size_t done = 0; done < piece.size();) {
      ssize_t n = ::write(fd_, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failed("writing");
      done += size_t(n);
    }
    return Ok();
  }
  // Ends the file at its full length (a trailing hole included).
  Status Finish() { return ::ftruncate(fd_, off_t(size_)) == 0 ? Ok() : Failed("ending"); }
  int fd() const { return fd_; }

 private:
  Status Failed(const char* what) const {
    return Error(std::string(what) + " the temporary copy of the export: " + std::strerror(errno));
  }
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A reader of the spooled export from its start.
std::unique_ptr<archive, ArchiveCloser> OpenTar(const SpooledArchive& file) {
  // Rewinds the shared descriptor, which moves the offset under any reader still in use. The
  // descriptor stays with SpooledArchive and freeing a reader does not close it.
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) return nullptr;
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_fd(a.get(), file.fd(), 1 << 16) != ARCHIVE_OK) return nullptr;
  return a;
}

std::string EntryPath(archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  std::string s = p ? p : "";
  while (s.rfind("./", 0) == 0) s.erase(0, 2);
  return s;
}

// The engine's name of the image: its normalised reference, tag or digest included.
std::string EngineName(const Reference& ref) {
  std::string name = ref.registry + "/" + ref.repository;
  // A digest wins over a tag, so a reference with both is asked for by digest.
  if (!ref.digest.empty()) return name + "@" + ref.digest;
  return name + ":" + ref.tag;
}

std::string Escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // '/', ':' and '@' stay as they are because they structure the image name within the URL path.
    // Other bytes outside the list become %XX, a space for example "%20".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == ':' ||
        c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string EngineSocketPath(std::string_view docker_host) {
  if (docker_host.empty()) return "/var/run/docker.sock";
  if (docker_host.rfind("unix://", 0) == 0) return std::string(docker_host.substr(7));
  return "";
}

Result<std::optional<PulledImage>> PullFromEngine(const Reference& ref, const EngineOptions& o) {
  struct stat st {};
  // A host without an engine is an ordinary case, so a missing socket gives an empty result and
  // not an error.
  if (o.socket.empty() || ::stat(o.socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return std::optional<PulledImage>();
  // Worked out anew for each request, so the export gets the time that inspecting left over. The
  // cast drops fractions: 0.9 ms counts as 0, and `call` then does not start.
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(o.deadline -
                                                                 std::chrono::steady_clock::now());
  };
  const std::string base = "http://localhost/images/" + Escape(EngineName(ref));
  auto call = [&](const std::string& path,
                  SpooledArchive* into) -> Result<zx::http::FetchResponse> {
    if (left().count() <= 0)
      return Error("scan deadline passed").WithCode(ErrorCode::kDeadlineExceeded);
    zx::http::FetchOptions f;
    f.allow_http = true;
    f.unix_socket = o.socket;
    f.timeout = left();
    // The inspect reply is kept in memory and gets 1 MiB; the export goes to the file under its
    // own limit.
    f.max_body = into ? o.max_archive_bytes : 1u << 20;
    if (into) {
      // Asked for each piece, so a cancellation takes effect in the middle of a long export. The
      // captured reference and pointer stay valid because the fetch blocks until it is done.
      f.on_body = [&o, into](std::string_view piece) -> Status {
        if (o.cancelled && o.cancelled()) return Error("cancelled").WithCode(ErrorCode::kCancelled);
        return into->Append(piece);
      };
    }
    return zx::http::FetchBlocking(base + path, std::move(f));
  };

  auto inspect = call("/json", nullptr);
  if (!inspect) {
    // An I/O failure here is read as nothing answering on the socket. During the export it is an
    // error, since the engine has already replied by then.
    if (inspect.error().code() == ErrorCode::kIo) return std::optional<PulledImage>();  // no engine
    return inspect.error().Wrap("container engine");
  }
  if (inspect->status == 404) return std::optional<PulledImage>();
  if (inspect->status != 200)
    return Error("container engine: inspecting " + EngineName(ref) + ": status " +
                 std::to_string(inspect->status));
  PulledImage out;
  boost::system::error_code ec;
  auto info = boost::json::parse(inspect->body, ec);
  // The Id is optional: if the reply does not parse or lacks it, manifest_digest is left unset and
  // the pull goes on.
  if (!ec && info.is_object())
    if (const auto* id = info.as_object().if_contains("Id"); id && id->is_string())
      out.manifest_digest = std::string(id->as_string());

  SpooledArchive tar;
  if (auto opened = tar.Open(o.temp_dir); !opened) return opened.error().Wrap("container engine");
  auto got = call("/get", &tar);
  if (!got) return got.error().Wrap("container engine: exporting " + EngineName(ref));
  // Tested before the spool is read, so a refusal is reported by its status and not as a broken
  // tar.
  if (got->status != 200)
    return Error("container engine: exporting " + EngineName(ref) + ": status " +
                 std::to_string(got->status));
  if (auto ended = tar.Finish(); !ended) return ended.error().Wrap("container engine");

  // manifest.json names the layers in order; it may come anywhere in the archive.
  std::vector<std::string> layers;
  {
    auto a = OpenTar(tar);
    if (!a) return Error("container engine: the export is not a tar archive");
    archive_entry* e = nullptr;
    int rc = ARCHIVE_OK;
    bool found = false;
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
      if (EntryPath(e) != "manifest.json") continue;
      std::string text;
      char buf[16384];
      la_ssize_t n = 0;
      while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0 && text.size() < (4u << 20))
        text.append(buf, size_t(n));
      auto m = boost::json::parse(text, ec);
      if (ec || !m.is_array() || m.as_array().empty() || !m.as_array()[0].is_object())
        return Error("container engine: manifest.json is not an image list");
      // One image was asked for, so just the first element of the list is used.
      const auto* ls = m.as_array()[0].as_object().if_contains("Layers");
      if (!ls || !ls->is_array()) return Error("container engine: manifest.json has no layers");
      for (const auto& l : ls->as_array())
        if (l.is_string()) layers.emplace_back(l.as_string());
      found = true;
      break;
    }
    // rc still holds the code that ended the loop and tells a complete export without a manifest
    // from one that could not be read.
    if (!found)
      return Error(rc == ARCHIVE_EOF ? "container engine: the export has no manifest.json"
                                     : "container engine: " + ArchiveErrorText(a.get()));
  }
  // Layers are applied in the manifest's order because a later one can replace or delete files of
  // an earlier one. The tar may hold them in another order, so each search starts again from the
  // beginning.
  for (const std::string& layer : layers) {
    if (o.cancelled && o.cancelled()) return Error("cancelled").WithCode(ErrorCode::kCancelled);
    auto a = OpenTar(tar);
    if (!a) return Error("container engine: the export is not a tar archive");
    archive_entry* e = nullptr;
    bool found = false;
    while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
      if (EntryPath(e) != layer) continue;
      found = true;
      // Feeds ApplyLayerStream block by block, so the layer is not gathered in memory here. The
      // view points into libarchive's buffer and holds until the next read from `a`; an empty view
      // marks the end.
      ImageTree::NextPiece next = [&]() -> Result<std::string_view> {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(a.get(), &buf, &size, &offset);
        if (rc == ARCHIVE_EOF) return std::string_view();
        if (rc != ARCHIVE_OK) return Error("container engine: " + ArchiveErrorText(a.get()));
        return std::string_view(static_cast<const char*>(buf), size);
      };
      if (auto s = out.tree.ApplyLayerStream(next, o.policy, o.limits); !s)
        return s.error().Wrap("layer " + layer);
      break;
    }
    if (!found) return Error("container engine: the export lacks layer " + layer);
    ++out.layers;
  }
  return std::optional<PulledImage>(std::move(out));
}

}  // namespace zx::vulscan
