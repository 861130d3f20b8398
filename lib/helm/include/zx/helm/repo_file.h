#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "zx/base/result.h"

// helm's repositories file (repositories.yaml) and the lock file beside it.
namespace zx::helm {

struct RepoEntry {
  std::string name;
  std::string url;
};

// The file as a document: every member helm or another program wrote is kept, in its order,
// apart from the entries a change replaces or removes.
class RepoFile {
 public:
  // An empty text is a file without entries. A document that is not a map, or whose
  // "repositories" is not a list, fails.
  static Result<RepoFile> Parse(std::string_view text);

  // The named entries, in file order; empty entries (null items, or neither name nor URL) are
  // skipped.
  std::vector<RepoEntry> Entries() const;
  bool Has(const std::string& name) const;
  // The name under which `url` joins the file without changing any entry there: the first of
  // `name`, "<name>-2", "<name>-3", ... whose entry points at that address already (a trailing
  // "/" aside), else the first of them that no entry has.
  std::string NameFor(const std::string& name, const std::string& url) const;
  // The first entry of that name gets the URL and keeps every other member it holds
  // (credentials, TLS files, members we do not know); without one, a new entry holding only the
  // name and the URL (and helm's empty defaults) is appended.
  void Upsert(const std::string& name, const std::string& url);
  // Drops every entry of that name, and empty entries. True when an entry of that name went.
  bool Remove(const std::string& name);

  // The YAML text to write back.
  std::string Serialize() const;

 private:
  boost::json::object doc_;
};

// An exclusive advisory lock (flock) on a lock file, held until destruction.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

  // Creates the lock file (0600) when missing and takes the lock: at once, then every `retry`
  // until `timeout` passed. A lock not taken in time fails with code() kDeadlineExceeded
  // ("timed out waiting for the lock on <path>").
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds retry = std::chrono::seconds(1));

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct RepoFileOptions {
  // How long a change waits for the lock.
  std::chrono::milliseconds lock_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds lock_retry = std::chrono::seconds(1);
};

// Creates an empty repositories file (mode 0600, its folders 0770) when there is none.
Status EnsureRepoFile(const std::string& path);

// Reads the file without a lock. A missing file fails with code() kNotFound.
Result<RepoFile> LoadRepoFile(const std::string& path);

// One change of the file under its lock: the file is created when missing, the lock taken,
// the file read and handed to `change`, which says whether it changed anything (or fails).
// A changed file is written atomically with its own mode. Any failure, a lock not taken among
// them, leaves the file as it was, byte for byte. The lock is given back on every way out.
Status ChangeRepoFile(const std::string& path, const std::function<Result<bool>(RepoFile&)>& change,
                      const RepoFileOptions& options = {});

}  // namespace zx::helm
