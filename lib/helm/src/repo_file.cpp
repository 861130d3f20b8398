/*
 * Edits helm's repositories file in memory and writes it back under a lock. ChangeRepoFile is the
 * path of a change: it makes sure the file exists, takes the FileLock, loads the file, runs the
 * callback on the RepoFile and writes the result if the callback reports a change. The methods of
 * RepoFile work on the parsed document and touch no disk, so an edit of a RepoFile from
 * LoadRepoFile goes nowhere until its text is written.
 */
#include "zx/helm/repo_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

#include <boost/json/array.hpp>

#include "zx/base/atomic_file.h"
#include "zx/helm/settings.h"
#include "zx/kube/yaml.h"

namespace zx::helm {
namespace {

namespace json = boost::json;

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// Items that are not maps count as empty too, so code that has passed this check may call
// get_object() on the item.
bool EmptyEntry(const json::value& v) {
  const json::object* o = v.if_object();
  return o == nullptr || (Str(*o, "name").empty() && Str(*o, "url").empty());
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error Errno(std::string what, int err) {
  return Error(std::move(what) + ": " + std::strerror(err)).WithErrno(err);
}

}  // namespace

Result<RepoFile> RepoFile::Parse(std::string_view text) {
  auto parsed = zx::kube::ParseYaml(text);
  if (!parsed) return parsed.error();
  RepoFile file;
  if (parsed->is_null()) return file;
  if (!parsed->is_object()) return Error("repositories file is not a map");
  file.doc_ = std::move(parsed->as_object());
  auto it = file.doc_.find("repositories");
  // A `repositories` of null passes: Entries and Remove treat it as no list, and Upsert puts a
  // list in its place.
  if (it != file.doc_.end() && !it->value().is_null() && !it->value().is_array()) {
    return Error("repositories file: \"repositories\" is not a list");
  }
  return file;
}

std::vector<RepoEntry> RepoFile::Entries() const {
  std::vector<RepoEntry> out;
  auto it = doc_.find("repositories");
  if (it == doc_.end() || !it->value().is_array()) return out;
  for (const auto& item : it->value().get_array()) {
    if (EmptyEntry(item)) continue;
    out.push_back({Str(item.get_object(), "name"), Str(item.get_object(), "url")});
  }
  return out;
}

bool RepoFile::Has(const std::string& name) const {
  for (const auto& e : Entries())
    if (e.name == name) return true;
  return false;
}

// Compares addresses first, names second. With web and web-2 pointing elsewhere, the result is
// web-3 if no entry of the family has this URL, but web-5 if web-5 has it; of several matches the
// lowest number wins.
std::string RepoFile::NameFor(const std::string& name, const std::string& url) const {
  auto trimmed = [](std::string_view u) {
    while (!u.empty() && u.back() == '/') u.remove_suffix(1);
    return u;
  };
  const std::vector<RepoEntry> entries = Entries();
  auto named = [&](const std::string& candidate) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const RepoEntry& e) { return e.name == candidate; });
  };
  auto candidate = [&](size_t n) { return n == 1 ? name : name + "-" + std::to_string(n); };
  // An entry of the family already pointing there is reused, even past a gap.
  std::optional<size_t> reuse;
  for (const auto& e : entries) {
    if (trimmed(e.url) != trimmed(url)) continue;
    size_t n = 0;
    if (e.name == name) {
      n = 1;
    } else if (e.name.size() > name.size() + 1 && e.name.compare(0, name.size(), name) == 0 &&
               e.name[name.size()] == '-') {
      const std::string_view digits = std::string_view(e.name).substr(name.size() + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Only a suffix that candidate() would produce counts: `web-02` parses as 2 but is not
      // `web-2`, and `web-1` is out because number 1 is the plain name.
      if (ec != std::errc() || end != digits.data() + digits.size() || n < 2 ||
          e.name != candidate(n))
        continue;
    } else {
      continue;
    }
    if (!reuse || n < *reuse) reuse = n;
  }
  if (reuse) return candidate(*reuse);
  // Else the first free name: each taken name moves it by one, so this ends within
  // entries.size() + 1 steps.
  for (size_t n = 1;; ++n)
    if (named(candidate(n)) == entries.end()) return candidate(n);
}

void RepoFile::Upsert(const std::string& name, const std::string& url) {
  // The members helm writes for a new entry, in its order.
  json::object entry{{"caFile", ""},   {"certFile", ""}, {"insecure_skip_tls_verify", false},
                     {"keyFile", ""},  {"name", name},   {"pass_credentials_all", false},
                     {"password", ""}, {"url", url},     {"username", ""}};
  // Must run before `repositories` is looked up below, since operator[] inserts a missing member
  // and the document would no longer be empty. A file with content keeps its own header members.
  if (doc_.empty()) {
    doc_["apiVersion"] = "";
    doc_["generated"] = Now();
  }
  json::value& list = doc_["repositories"];
  if (!list.is_array()) list = json::array();
  for (auto& item : list.get_array()) {
    if (json::object* o = item.if_object(); o != nullptr && Str(*o, "name") == name) {
      (*o)["url"] = url;
      return;
    }
  }
  list.get_array().push_back(std::move(entry));
}

// Rebuilds the list in its old order. Empty entries leave the document even when the result is
// false; a callback that passes this result on to ChangeRepoFile then writes nothing.
bool RepoFile::Remove(const std::string& name) {
  auto it = doc_.find("repositories");
  if (it == doc_.end() || !it->value().is_array()) return false;
  json::array kept;
  bool removed = false;
  for (auto& item : it->value().get_array()) {
    if (EmptyEntry(item)) continue;
    if (Str(item.get_object(), "name") == name) {
      removed = true;
      continue;
    }
    kept.push_back(std::move(item));
  }
  it->value() = std::move(kept);
  return removed;
}

std::string RepoFile::Serialize() const { return zx::kube::EmitYaml(doc_); }

// The source is left with -1, so its destructor neither unlocks nor closes the descriptor this
// object now owns.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The lock file stays on disk. Unlinking it would let a waiter lock the old file while another
// caller locks a new one under the same path.
FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// Blocks the calling thread. It tries first and checks the clock after, so a zero timeout still
// gets one attempt. With a timeout of 2500 ms and a retry of 1000 ms the attempts fall at about 0,
// 1000, 2000 and 2500 ms, as the last sleep is cut to the time left.
Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds retry) {
  // O_CLOEXEC keeps programs started by this process from inheriting the descriptor, and the lock
  // with it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open " + path, errno);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Errno("flock " + path, err);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(retry, deadline - now));
  }
  ::close(fd);
  return Error("timed out waiting for the lock on " + path).WithCode(ErrorCode::kDeadlineExceeded);
}

Status EnsureRepoFile(const std::string& path) {
  struct stat st {};
  // Only a missing file is created; any other stat failure is left for the lock and the read in
  // ChangeRepoFile to meet.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return Ok();
  if (Status s = MakeDirs(Dir(path), 0770); !s) return s;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open " + path, errno);
  ::close(fd);
  return Ok();
}

// Needs no lock, since ChangeRepoFile replaces the content atomically and a reader gets either the
// old text or the new.
Result<RepoFile> LoadRepoFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  auto file = RepoFile::Parse(*text);
  if (!file) return Error("failed to parse " + path, file.error());
  return file;
}

// `change` must not call ChangeRepoFile on the same path: flock treats a second open of the lock
// file as another holder, even in one process, so the inner call would wait out lock_timeout and
// fail.
Status ChangeRepoFile(const std::string& path, const std::function<Result<bool>(RepoFile&)>& change,
                      const RepoFileOptions& options) {
  if (Status s = EnsureRepoFile(path); !s)
    return s.error().Wrap("creating empty RepositoryConfig file");
  auto lock = FileLock::Acquire(LockPath(path), options.lock_timeout, options.lock_retry);
  if (!lock) return Error("locking repository config file", lock.error()).WithCodeOf(lock.error());
  // Read after the lock is taken, so the callback sees what the previous holder wrote. `lock`
  // lives until the return, which covers the write below.
  auto file = LoadRepoFile(path);
  if (!file) return Error("reading repo file", file.error()).WithCodeOf(file.error());
  auto changed = change(*file);
  if (!changed) return changed.error();
  if (!*changed) return Ok();
  // A new file was created 0600 above; an existing one keeps its own mode.
  if (Status s = WriteFileAtomic(path, file->Serialize(), {.mode = 0600}); !s) {
    return Error("writing repo file", s.error()).WithCodeOf(s.error());
  }
  return Ok();
}

}  // namespace zx::helm
