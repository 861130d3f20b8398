// File access within the path scope, and the path helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "zx/base/atomic_file.h"
#include "zx/desktop/plugins/plugins.h"
#include "zx/desktop/plugins/resources.h"
#include "zx/fswatch/watcher.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// One read answers at most this much; the page reads again for more.
constexpr std::size_t kMaxRead = 16u << 20;

// A missing or non-object "options" becomes an empty object, so callers can look up flags without
// a test and get their defaults.
json::object Options(const json::object& args) {
  const auto* o = Arg(args, "options");
  return o && o->is_object() ? o->as_object() : json::object();
}

// Only a JSON true counts: a missing key, 1 or "true" all give false.
bool Flag(const json::object& o, std::string_view key) {
  const auto* v = Arg(o, key);
  return v && v->is_bool() && v->as_bool();
}

// Reads errno as it stands, so it must run before any other call that may change it; WriteWhole
// takes the text before it closes the descriptor for this reason.
std::string ErrnoText() { return std::strerror(errno); }

// Times are whole seconds scaled to milliseconds, so 5 s gives 5000 and any fraction is dropped.
// "readonly" needs all three write bits clear: 0444 is read-only, 0464 is not. "mode" keeps the
// file type bits as well, so a regular 0644 file answers 33188 (octal 100644).
json::value StatJson(const struct stat& st) {
  return json::value{{"isFile", S_ISREG(st.st_mode)},
                     {"isDirectory", S_ISDIR(st.st_mode)},
                     {"isSymlink", S_ISLNK(st.st_mode)},
                     {"size", static_cast<std::uint64_t>(st.st_size)},
                     {"mtime", static_cast<std::int64_t>(st.st_mtime) * 1000},
                     {"atime", static_cast<std::int64_t>(st.st_atime) * 1000},
                     {"readonly", (st.st_mode & 0222) == 0},
                     {"mode", static_cast<std::uint64_t>(st.st_mode)}};
}

// With `follow` a link is described by its target, without it by itself. A failure answers JSON
// null, which Run tests for and turns into an error.
json::value StatJson(const fs::path& p, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return nullptr;
  return StatJson(st);
}

// An open file of a page.
class FileHandle : public Resource {
 public:
  // Takes over `fd`: from here on only Close gives it back to the system, and the destructor calls
  // Close if nobody else did.
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() override { Close(); }
  // Waits for a running With to end before it closes the descriptor. Setting fd_ to -1 makes a
  // second call, such as the one from the destructor, do nothing.
  void Close() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Runs `fn` with the descriptor, one call at a time.
  template <typename F>
  Result<json::value> With(F&& fn) {
    // The lock is held while `fn` runs, so `fn` must not call With or Close on the same handle:
    // the mutex is not recursive.
    std::lock_guard lock(mu_);
    // A caller may still hold the handle after Close. The system can give the old number to
    // another file by then, so the closed state has to be tested under the lock.
    if (fd_ < 0) return Error("the file is closed");
    return fn(fd_);
  }

 private:
  std::mutex mu_;  // guards fd_ and the file position
  int fd_;
};

// The lines of a text file, read one call at a time.
class LineReader : public Resource {
 public:
  // A failed open does not throw; the creator has to ask good(). Binary mode passes bytes
  // unchanged, which is why Next strips the carriage return itself.
  explicit LineReader(const std::string& path) : in_(path, std::ios::binary) {}
  bool good() const { return in_.is_open(); }
  // The next line without its line ending, or nothing at the end.
  std::optional<std::string> Next() {
    std::lock_guard lock(mu_);
    std::string line;
    // "a\nb" gives "a", "b", then nothing; "a\n" gives "a" and then nothing, with no empty last
    // line. An empty line in the middle comes back as an empty string, which is not the end.
    if (!in_.is_open() || !std::getline(in_, line)) return std::nullopt;
    // Only one carriage return goes, so "a\r\n" gives "a" and "a\r\r\n" keeps one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    in_.close();
  }

 private:
  std::mutex mu_;  // guards in_
  std::ifstream in_;
};

// The order decides when several bits are set: a create together with a write is reported as
// "create".
const char* OpKind(std::uint32_t ops) {
  if (ops & zx::fswatch::kCreate) return "create";
  if (ops & zx::fswatch::kRemove) return "remove";
  if (ops & zx::fswatch::kRename) return "rename";
  if (ops & zx::fswatch::kWrite) return "modify";
  return "attributes";
}

// A watch of some paths: changes reach the page that made it as the event "fs://watch/<rid>"
// with {type, paths}; with a delay, the changes of that time come as one {type: "any", paths}.
class Watch : public Resource {
 public:
  // The scope is kept because a recursive watch checks further folders against it while it runs.
  Watch(std::unique_ptr<zx::fswatch::Watcher> watcher, std::shared_ptr<PathScope> scope,
        bool recursive)
      : watcher_(std::move(watcher)), scope_(std::move(scope)), recursive_(recursive) {}
  // Needed because destroying a std::thread that is still joinable ends the program.
  ~Watch() override { Close(); }

  // Adds `path`, and with a recursive watch every folder below it that is in scope.
  Status Add(const std::string& path) {
    // The path is taken as given here; StartWatch has passed it through the scope before.
    if (Status s = watcher_->Add(path); !s) return s;
    // The answer is dropped on purpose of the call: folders that exist before the start are not
    // reported as created.
    if (recursive_) AddBelow(path);
    return Ok();
  }

  // Call it once, after the Adds. The thread waits for events until the watcher is closed, and
  // either emits each change at once or gathers paths until the delay is over. It holds a plain
  // `this`, so it does not keep the Watch alive and relies on Close to join it.
  void Start(zx::app::AppHandle app, std::string view, std::string event,
             std::chrono::milliseconds delay) {
    thread_ = std::thread([this, app, view, event, delay] {
      std::set<std::string> pending;
      auto pending_since = std::chrono::steady_clock::now();
      for (;;) {
        // With nothing gathered there is no deadline, so the wait is a plain second and the loop
        // comes round again.
        auto wait = std::chrono::milliseconds(1000);
        if (!pending.empty()) {
          auto due = pending_since + delay;
          auto now = std::chrono::steady_clock::now();
          // Waits only for what is left of the delay: with 500 ms and a first change 200 ms ago,
          // that is 300 ms. A deadline already past gives 0, so the gathered paths go out in this
          // round.
          wait = due > now ? std::chrono::duration_cast<std::chrono::milliseconds>(due - now)
                           : std::chrono::milliseconds(0);
        }
        auto events = watcher_->Wait(wait);
        if (!events) return;  // closed
        auto report = [&](const std::string& path, std::uint32_t ops) {
          // With a delay only the path is kept, and the kind of change is lost; that is why the
          // gathered event has the type "any".
          if (delay.count() > 0) {
            // Only the first path of a batch sets the time. Later changes do not push the deadline
            // back, so a steady stream of changes is still reported.
            if (pending.empty()) pending_since = std::chrono::steady_clock::now();
            pending.insert(path);
          } else {
            app.EmitTo(view, event,
                       json::value{{"type", OpKind(ops)}, {"paths", json::array{json::string(path)}}});
          }
        };
        for (const auto& e : *events) {
          std::vector<std::string> added;
          if (recursive_ && (e.ops & zx::fswatch::kCreate)) added = AddBelow(e.path);
          report(e.path, e.ops);
          // A new folder can fill before its watch is in place (made and written at once, or
          // moved in whole): what it holds by then is reported as created in it.
          for (const auto& folder : added) {
            std::error_code ec;
            // is_empty answers false on an error too, so the test of `ec` keeps a folder that has
            // gone again from being reported.
            if (!fs::is_empty(folder, ec) && !ec) report(folder, zx::fswatch::kCreate);
          }
        }
        // Tested after every wait, whether or not events came. Without a delay nothing is ever
        // gathered, so this branch is not taken.
        if (!pending.empty() && std::chrono::steady_clock::now() >= pending_since + delay) {
          json::array paths;
          // The set holds each path once and in sorted order: a file changed five times within the
          // delay appears once.
          for (const auto& p : pending) paths.push_back(json::string(p));
          pending.clear();
          app.EmitTo(view, event, json::value{{"type", "any"}, {"paths", std::move(paths)}});
        }
      }
    });
  }

  void Close() override {
    // Two threads must not join the same std::thread; the second caller waits here and then finds
    // nothing left to join.
    std::lock_guard lock(close_mu_);
    // This has to come before the join: the thread leaves its loop only when Wait reports the
    // watcher closed.
    watcher_->Close();
    // A call that comes from the watch thread itself must not join, since a thread cannot wait for
    // its own end.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  // Watches the folders below `dir` that are in scope; answers those not watched before.
  std::vector<std::string> AddBelow(const std::string& dir) {
    std::vector<std::string> added;
    std::error_code ec;
    // A created file, or a path that has gone again, leaves here with an empty list.
    if (!fs::is_directory(dir, ec)) return added;
    // The error code forms are used so that nothing is thrown on the watch thread; a failed step
    // ends the walk, and the folders added so far are still answered.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) {
        // A linked folder is not entered, which keeps the walk inside the tree and out of circles.
        if (it->is_symlink(ec)) it.disable_recursion_pending();
        continue;
      }
      auto checked = scope_->Check(it->path().string());
      if (!checked) {
        // A folder that the scope refuses is skipped with all that lies below it, even if
        // something deeper would be allowed.
        it.disable_recursion_pending();
        continue;
      }
      // The path that came back from the scope is what gets compared and watched. A folder already
      // watched is left out of the answer, and one that cannot be added is passed over without
      // failing the walk.
      if (!watcher_->Watching(*checked) && watcher_->Add(*checked)) added.push_back(*checked);
    }
    return added;
  }

  std::unique_ptr<zx::fswatch::Watcher> watcher_;
  std::shared_ptr<PathScope> scope_;
  const bool recursive_;
  std::mutex close_mu_;  // one Close at a time
  std::thread thread_;
};

// Handle accepts a command by name, copies what it needs and leaves the work to Run, which does it
// or passes it on to OnHandle, OpenFile, WriteWhole or StartWatch. Commands with a path go through
// the scope first. Open files, line readers and watches live in the shared ResourceTable under the
// caller's view label, and the page names them by "rid".
class FsPlugin : public Plugin {
 public:
  explicit FsPlugin(std::shared_ptr<PathScope> scope) : scope_(std::move(scope)) {}
  std::string_view name() const override { return "fs"; }

  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    // This set and the branches of Run belong together: a command missing here is declined and
    // never reaches Run.
    static const std::set<std::string_view> known = {"read_text_file",
                                                     "read_file",
                                                     "write_text_file",
                                                     "write_file",
                                                     "exists",
                                                     "mkdir",
                                                     "read_dir",
                                                     "remove",
                                                     "rename",
                                                     "copy_file",
                                                     "stat",
                                                     "lstat",
                                                     "open",
                                                     "create",
                                                     "read",
                                                     "write",
                                                     "seek",
                                                     "fstat",
                                                     "ftruncate",
                                                     "truncate",
                                                     "read_text_file_lines",
                                                     "read_text_file_lines_next",
                                                     "watch",
                                                     "unwatch"};
    if (!known.count(command)) return false;
    // The lambda holds its own copies of all it needs, so it does not depend on how long `command`
    // and `inv` last. The plugin itself is captured as a plain pointer and must outlive the
    // pending work.
    std::string cmd(command);
    json::object args = inv.args();
    zx::app::AppHandle app = inv.app();
    std::string owner = inv.caller().view_label;
    AnswerLater(inv, [this, cmd, args, app, owner]() -> Result<json::value> {
      return Run(cmd, args, app, owner);
    });
    return true;
  }

 private:
  // Callers go on with the path that comes back, not with the argument, so the path that was
  // checked is the one used.
  Result<std::string> Checked(const json::object& args, std::string_view key) {
    return scope_->Check(StringArg(args, key));
  }
  // The counterpart for calls that act on the directory entry itself: rename, remove and lstat.
  Result<std::string> CheckedEntry(const json::object& args, std::string_view key) {
    return scope_->CheckEntry(StringArg(args, key));
  }

  // A missing rid and a lookup that finds nothing give the same error. The shared pointer keeps
  // the resource alive for the call even if it is closed meanwhile.
  template <typename T>
  Result<std::shared_ptr<T>> Held(const json::object& args, const std::string& owner) {
    auto rid = WholeArg(args, "rid");
    std::shared_ptr<T> r = rid ? ResourceTable::Shared().Get<T>(owner, *rid) : nullptr;
    if (!r) return Error("resource not found");
    return r;
  }

  // Turns the page's options into open flags and answers the rid of the new handle. `path` must
  // have passed the scope; Run sees to that.
  static Result<json::value> OpenFile(const std::string& path, const json::object& opts,
                                      const std::string& owner) {
    bool read = Flag(opts, "read"), write = Flag(opts, "write"), append = Flag(opts, "append");
    const bool truncate = Flag(opts, "truncate"), create = Flag(opts, "create"),
               create_new = Flag(opts, "createNew");
    // Asking for no access at all means reading. This does not satisfy the next test, so
    // {"create": true} alone is still refused.
    if (!read && !write && !append) read = true;
    if ((truncate || create || create_new) && !write && !append)
      return Error("creating or truncating a file needs write or append access");
    if (truncate && append) return Error("a file opened for appending cannot be truncated");
    // O_NOFOLLOW makes the open fail if the last part of the path is a link, and O_CLOEXEC keeps
    // the descriptor out of programs started by exec.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (read && (write || append)) {
      flags |= O_RDWR;
    } else if (write || append) {
      flags |= O_WRONLY;
    } else {
      flags |= O_RDONLY;
    }
    if (append) flags |= O_APPEND;
    if (truncate) flags |= O_TRUNC;
    // "createNew" wins over "create": with O_EXCL the open fails if the file exists, and the test
    // and the creation are one step.
    if (create_new) {
      flags |= O_CREAT | O_EXCL;
    } else if (create) {
      flags |= O_CREAT;
    }
    mode_t mode = 0666;
    // Keeps the permission, set-id and sticky bits. The mode counts only when the open creates the
    // file, and the umask still takes bits away: 0666 under 022 gives 0644.
    if (auto m = WholeArg(opts, "mode")) mode = static_cast<mode_t>(*m & 07777);
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0)
      return Error("failed to open file at path: " + path + " with error: " + ErrnoText());
    return json::value(ResourceTable::Shared().Add(owner, std::make_shared<FileHandle>(fd)));
  }

  // The order of the branches matters. Commands that name a rid, a list of paths or two paths come
  // first, because everything below them needs a checked "path" argument.
  Result<json::value> Run(const std::string& cmd, const json::object& args,
                          const zx::app::AppHandle& app, const std::string& owner) {
    const json::object opts = Options(args);
    if (cmd == "read" || cmd == "write" || cmd == "seek" || cmd == "fstat" || cmd == "ftruncate")
      return OnHandle(cmd, args, owner);
    if (cmd == "read_text_file_lines_next") {
      auto reader = Held<LineReader>(args, owner);
      if (!reader) return reader.error();
      auto line = (*reader)->Next();
      if (!line) {
        // The reader is given up at its end, so the page need not close it. The rid can be read
        // without a test because Held has just used it.
        ResourceTable::Shared().Close(owner, *WholeArg(args, "rid"));
        return json::value{{"line", nullptr}, {"done", true}};
      }
      return json::value{{"line", std::move(*line)}, {"done", false}};
    }
    if (cmd == "unwatch") {
      auto rid = WholeArg(args, "rid");
      // Asking for a Watch first keeps this command from closing an open file or a reader whose
      // rid was passed by mistake.
      if (!rid || !ResourceTable::Shared().Get<Watch>(owner, *rid))
        return Error("resource not found");
      ResourceTable::Shared().Close(owner, *rid);
      return json::value(nullptr);
    }
    if (cmd == "watch") return StartWatch(args, opts, app, owner);
    if (cmd == "rename" || cmd == "copy_file") {
      const bool rename = cmd == "rename";
      // A rename moves the entry itself (a link stays a link); a copy reads through links.
      auto from = rename ? CheckedEntry(args, "oldPath") : Checked(args, "fromPath");
      if (!from) return from.error();
      auto to = rename ? CheckedEntry(args, "newPath") : Checked(args, "toPath");
      if (!to) return to.error();
      if (rename) {
        // An existing target file is replaced. There is no fallback to copying, so a move to
        // another file system fails with the system's text.
        if (::rename(from->c_str(), to->c_str()) != 0)
          return Error("failed to rename old path: " + *from + " to new path: " + *to +
                       " with error: " + ErrnoText());
        return json::value(nullptr);
      }
      struct stat st {};
      // Only regular files are copied; this keeps folders out, and also pipes, where reading could
      // wait without end.
      if (::stat(from->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Error("failed to copy file from path: " + *from + ", to path: " + *to +
                     " with error: not a file");
      auto data = zx::ReadFile(*from);
      if (!data)
        return Error("failed to copy file from path: " + *from + ", to path: " + *to +
                     " with error: " + data.error().what());
      zx::AtomicWriteOptions w;
      // The copy takes over the source's permission bits, so a 0755 script stays executable.
      w.mode = st.st_mode & 07777;
      if (Status s = zx::WriteFileAtomic(*to, *data, w); !s)
        return Error("failed to copy file from path: " + *from + ", to path: " + *to +
                     " with error: " + s.error().what());
      return json::value(nullptr);
    }
    // Calls on the entry itself do not follow a link in the last place.
    const bool entry = cmd == "lstat" || cmd == "remove";
    auto path = entry ? CheckedEntry(args, "path") : Checked(args, "path");
    if (!path) return path.error();
    std::error_code ec;
    // An error while looking, such as missing permission on a parent folder, answers false and not
    // an error.
    if (cmd == "exists") return json::value(fs::exists(*path, ec));
    if (cmd == "stat" || cmd == "lstat") {
      auto st = StatJson(*path, cmd == "stat");
      if (st.is_null()) return Error("failed to get information about " + *path);
      return st;
    }
    if (cmd == "open") return OpenFile(*path, opts, owner);
    if (cmd == "create") {
      // This is "open" with fixed flags, so an existing file is emptied. Of the caller's options
      // only "mode" is passed on; "append" or "read" have no effect here.
      json::object o{{"write", true}, {"create", true}, {"truncate", true}};
      if (const auto* m = Arg(opts, "mode")) o["mode"] = *m;
      return OpenFile(*path, o, owner);
    }
    if (cmd == "truncate") {
      // No "len" means 0 and empties the file, while a "len" that is present but not usable is an
      // error, so a typing mistake does not wipe the file.
      auto len = Arg(args, "len") ? WholeArg(args, "len") : std::optional<std::uint64_t>(0);
      if (!len) return Error("invalid args `len` for command `truncate`");
      // A length beyond the end extends the file with zero bytes.
      if (::truncate(path->c_str(), static_cast<off_t>(*len)) != 0)
        return Error("failed to truncate file at path: " + *path + " with error: " + ErrnoText());
      return json::value(nullptr);
    }
    if (cmd == "read_text_file_lines") {
      auto reader = std::make_shared<LineReader>(*path);
      if (!reader->good() || fs::is_directory(*path, ec))
        return Error("failed to open file at path: " + *path + " with error: " + ErrnoText());
      return json::value(ResourceTable::Shared().Add(owner, std::move(reader)));
    }
    if (cmd == "read_text_file" || cmd == "read_file") {
      auto data = zx::ReadFile(*path);
      if (!data)
        return Error("failed to open file at path: " + *path +
                     " with error: " + data.error().what());
      // Arbitrary bytes do not fit into a JSON string, so they travel as base64; "read" on a
      // handle does the same.
      if (cmd == "read_file") return json::value(Base64(*data));
      return json::value(std::move(*data));
    }
    if (cmd == "write_text_file" || cmd == "write_file") {
      std::string data;
      if (cmd == "write_text_file") {
        data = StringArg(args, "data");
      } else {
        auto bytes = BytesArg(Arg(args, "data"));
        if (!bytes) return bytes.error();
        data = std::move(*bytes);
      }
      return WriteWhole(*path, data, opts);
    }
    if (cmd == "mkdir") {
      // Without "recursive" the parent has to exist. A folder that is already there is no error in
      // either form.
      if (Flag(opts, "recursive")) {
        fs::create_directories(*path, ec);
      } else {
        fs::create_directory(*path, ec);
      }
      // A chmod afterwards is not reduced by the umask, so 0777 stays 0777. It reaches only the
      // last folder, not parents made on the way.
      if (!ec)
        if (auto m = WholeArg(opts, "mode"))
          ::chmod(path->c_str(), static_cast<mode_t>(*m & 07777));
      if (ec)
        return Error("failed to create directory at path: " + *path +
                     " with error: " + ec.message());
      return json::value(nullptr);
    }
    if (cmd == "read_dir") {
      json::array out;
      // If the folder cannot be opened, the iterator equals the end at once, the body does not
      // run, and `ec` is reported below. The folder and file tests follow links, so a link to a
      // folder has both "isDirectory" and "isSymlink" set.
      for (const auto& e : fs::directory_iterator(*path, ec)) {
        out.push_back(json::value{{"name", e.path().filename().string()},
                                  {"isDirectory", e.is_directory()},
                                  {"isFile", e.is_regular_file()},
                                  {"isSymlink", e.is_symlink()}});
      }
      if (ec)
        return Error("failed to read directory at path: " + *path + " with error: " + ec.message());
      return json::value(std::move(out));
    }
    if (cmd == "remove") {
      // Without "recursive" a folder that is not empty is refused. A link is removed itself and
      // its target stays. A path that does not exist leaves `ec` clear, so it counts as success
      // once it has passed the scope.
      if (Flag(opts, "recursive")) {
        fs::remove_all(*path, ec);
      } else {
        fs::remove(*path, ec);
      }
      if (ec) return Error("failed to remove path: " + *path + " with error: " + ec.message());
      return json::value(nullptr);
    }
    return Error("unknown command " + cmd);
  }

  // A whole file is replaced atomically; appending adds to the file in place.
  static Result<json::value> WriteWhole(const std::string& path, const std::string& data,
                                        const json::object& opts) {
    // Creating is the default: only an explicit false turns it off, so {} creates the file and
    // {"create": false} needs it to exist.
    const auto* create_v = Arg(opts, "create");
    const bool create = !(create_v && create_v->is_bool() && !create_v->as_bool());
    const bool create_new = Flag(opts, "createNew");
    mode_t mode = 0644;
    if (auto m = WholeArg(opts, "mode")) mode = static_cast<mode_t>(*m & 07777);
    auto failed = [&](const std::string& why) {
      return Error("failed to write file at path: " + path + " with error: " + why);
    };
    // Both cases need the real file: appending has to add to what is there, and "createNew" needs
    // the exclusive open, which a replacement cannot give.
    if (Flag(opts, "append") || create_new) {
      int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (create_new ? 0 : O_APPEND);
      // "createNew" overrides "create": false. O_APPEND is left out for it, since the file starts
      // empty.
      if (create_new) {
        flags |= O_CREAT | O_EXCL;
      } else if (create) {
        flags |= O_CREAT;
      }
      int fd = ::open(path.c_str(), flags, mode);
      if (fd < 0) return failed(ErrnoText());
      std::size_t done = 0;
      // One write may take less than it was given: of 10 bytes it may take 6, and the next round
      // sends 4 from offset 6.
      while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // Interrupted by a signal before a byte was written, so the same piece is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // The text is taken now because close and unlink may change errno.
          std::string why = ErrnoText();
          ::close(fd);
          // Only a file that this call has created is removed. One being appended to stays, with
          // whatever was added so far.
          if (create_new) ::unlink(path.c_str());
          return failed(why);
        }
        done += static_cast<std::size_t>(n);
      }
      // Some file systems report a failed write only at close, so its result counts as well.
      if (::close(fd) != 0) return failed(ErrnoText());
      return json::value(nullptr);
    }
    // The options of the atomic write carry no demand for an existing file, so that is tested
    // separately before it.
    if (!create) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return failed(ErrnoText());
    }
    zx::AtomicWriteOptions w;
    w.mode = mode;
    if (Status s = zx::WriteFileAtomic(path, data, w); !s) return failed(s.error().what());
    return json::value(nullptr);
  }

  // Run sends exactly five commands here, and the last, "ftruncate", is what remains after the
  // other branches. A further handle command needs its own branch above that end, and its name in
  // Run and in Handle.
  Result<json::value> OnHandle(const std::string& cmd, const json::object& args,
                               const std::string& owner) {
    auto file = Held<FileHandle>(args, owner);
    if (!file) return file.error();
    if (cmd == "read") {
      auto len = WholeArg(args, "len");
      if (!len) return Error("invalid args `len` for command `read`");
      // A request for 64 MiB is answered with at most 16 MiB, so the page must go by "nread" and
      // not by what it asked for.
      std::size_t want = std::min<std::uint64_t>(*len, kMaxRead);
      return (*file)->With([want](int fd) -> Result<json::value> {
        std::string buf(want, '\0');
        ssize_t n;
        do {
          n = ::read(fd, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Error("failed to read the file: " + ErrnoText());
        // Cuts off the unused zero bytes after a short read. With a "len" above 0, an "nread" of 0
        // means the end of the file.
        buf.resize(static_cast<std::size_t>(n));
        return json::value{{"data", Base64(buf)}, {"nread", static_cast<std::uint64_t>(n)}};
      });
    }
    if (cmd == "write") {
      // Decoded before With, so the handle's lock is held only for the writing itself.
      auto bytes = BytesArg(Arg(args, "data"));
      if (!bytes) return bytes.error();
      return (*file)->With([&bytes](int fd) -> Result<json::value> {
        std::size_t done = 0;
        while (done < bytes->size()) {
          ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return Error("failed to write the file: " + ErrnoText());
          done += static_cast<std::size_t>(n);
        }
        return json::value(static_cast<std::uint64_t>(done));
      });
    }
    if (cmd == "seek") {
      const auto* off_v = Arg(args, "offset");
      if (!off_v || !off_v->is_number()) return Error("invalid args `offset` for command `seek`");
      // Any JSON number is taken, negative ones too, as "Current" and "End" need them. Going
      // through double keeps whole numbers exact up to 2^53.
      auto offset = static_cast<off_t>(off_v->to_number<double>());
      int whence = -1;
      if (const auto* w = Arg(args, "whence"); w && w->is_number()) {
        whence = static_cast<int>(w->to_number<double>());
      } else {
        std::string name = StringArg(args, "whence");
        // The names stand for the numbers 0, 1 and 2, which the page may also send directly;
        // anything else becomes -1 and is refused below.
        whence = name == "Start" ? 0 : name == "Current" ? 1 : name == "End" ? 2 : -1;
      }
      if (whence < 0 || whence > 2) return Error("invalid args `whence` for command `seek`");
      static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
      return (*file)->With([offset, whence](int fd) -> Result<json::value> {
        // The answer is the new position from the start of the file: -10 from "End" in a file of
        // 100 bytes gives 90.
        off_t pos = ::lseek(fd, offset, kWhence[whence]);
        if (pos < 0) return Error("failed to seek the file: " + ErrnoText());
        return json::value(static_cast<std::uint64_t>(pos));
      });
    }
    if (cmd == "fstat") {
      return (*file)->With([](int fd) -> Result<json::value> {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return Error("failed to get information about the file");
        return StatJson(st);
      });
    }
    // ftruncate
    auto len = Arg(args, "len") ? WholeArg(args, "len") : std::optional<std::uint64_t>(0);
    if (!len) return Error("invalid args `len` for command `ftruncate`");
    return (*file)->With([len](int fd) -> Result<json::value> {
      // The file position does not move. After cutting to 0 at position 50, the next write lands
      // at 50 with zeros before it, unless the file was opened for appending.
      if (::ftruncate(fd, static_cast<off_t>(*len)) != 0)
        return Error("failed to truncate the file: " + ErrnoText());
      return json::value(nullptr);
    });
  }

  Result<json::value> StartWatch(const json::object& args, const json::object& opts,
                                 const zx::app::AppHandle& app, const std::string& owner) {
    std::vector<std::string> paths;
    if (const auto* p = Arg(args, "paths"); p && p->is_array()) {
      // Entries that are not strings are skipped; if none is left, the call is refused below.
      for (const auto& v : p->as_array())
        if (v.is_string()) paths.emplace_back(v.as_string());
    } else if (const auto* s = Arg(args, "paths"); s && s->is_string()) {
      paths.emplace_back(s->as_string());
    }
    if (paths.empty()) return Error("invalid args `paths` for command `watch`");
    std::vector<std::string> checked;
    // All paths are checked before a watcher exists, so one refused path refuses the whole call.
    for (const auto& p : paths) {
      auto c = scope_->Check(p);
      if (!c) return c.error();
      checked.push_back(std::move(*c));
    }
    auto watcher = zx::fswatch::Watcher::Create();
    if (!watcher) return watcher.error();
    auto watch = std::make_shared<Watch>(std::move(*watcher), scope_, Flag(opts, "recursive"));
    for (const auto& p : checked) {
      // Returning here drops the only pointer to the watch, and with it the paths added so far.
      if (Status s = watch->Add(p); !s)
        return Error("failed to watch path: " + p + " with error: " + s.error().what());
    }
    auto delay = std::chrono::milliseconds(WholeArg(opts, "delayMs").value_or(0));
    // The rid is part of the event name, so the watch must be in the table before it starts. The
    // page builds the same name from the rid it gets as the answer.
    std::uint64_t rid = ResourceTable::Shared().Add(owner, watch);
    watch->Start(app, owner, "fs://watch/" + std::to_string(rid), delay);
    return json::value(rid);
  }

  std::shared_ptr<PathScope> scope_;
};

// Works on path text and, apart from the folder lookups, does not consult the disk: "a/../b"
// becomes "b" even if "a" is a link or missing. Unlike the file commands, these are answered
// within Handle itself.
class PathPlugin : public Plugin {
 public:
  PathPlugin(BaseFolders folders, std::string identifier)
      : folders_(std::move(folders)), id_(std::move(identifier)) {}
  std::string_view name() const override { return "path"; }

  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    const auto& a = inv.args();
    // Each handled command must come through here once, since this is what settles the invocation.
    auto answer = [&](Result<json::value> r) {
      if (r)
        inv.Resolve(std::move(*r));
      else
        inv.Reject(json::value(r.error().what()));
    };
    if (command == "join") {
      fs::path p;
      if (const auto* parts = Arg(a, "paths"); parts && parts->is_array()) {
        // Parts follow the rules of std::filesystem: "a", "b", "../c" give "a/c", and an absolute
        // part replaces what came before, so "a", "/b" give "/b".
        for (const auto& s : parts->as_array())
          if (s.is_string()) p /= std::string(s.as_string());
      }
      answer(json::value(p.lexically_normal().string()));
    } else if (command == "normalize") {
      answer(json::value(fs::path(StringArg(a, "path")).lexically_normal().string()));
    } else if (command == "resolve") {
      // Starting from the working directory makes the result absolute, even without any parts.
      fs::path p = fs::current_path();
      if (const auto* parts = Arg(a, "paths"); parts && parts->is_array()) {
        for (const auto& s : parts->as_array())
          if (s.is_string()) p /= std::string(s.as_string());
      }
      answer(json::value(p.lexically_normal().string()));
    } else if (command == "dirname") {
      // A trailing slash counts as an empty last name: "/a/b" has the parent "/a", but "/a/b/" has
      // "/a/b", and its basename is empty.
      answer(json::value(fs::path(StringArg(a, "path")).parent_path().string()));
    } else if (command == "basename") {
      answer(json::value(fs::path(StringArg(a, "path")).filename().string()));
    } else if (command == "extname") {
      auto e = fs::path(StringArg(a, "path")).extension().string();
      // The library's extension includes the dot, which is cut here: "a.tar.gz" gives "gz", and
      // ".profile" gives an empty string.
      answer(json::value(e.empty() ? e : e.substr(1)));
    } else if (command == "is_absolute") {
      answer(json::value(fs::path(StringArg(a, "path")).is_absolute()));
    } else if (command == "resolve_directory") {
      auto dir = Directory(a);
      // Rejects the call and still returns true, because the command was recognised even though it
      // failed.
      if (!dir) return answer(dir.error()), true;
      fs::path p(*dir);
      if (auto rest = StringArg(a, "path"); !rest.empty()) p /= rest;
      answer(json::value(p.lexically_normal().string()));
    } else {
      // The invocation is left unanswered here, as the command is not one of this plugin's.
      return false;
    }
    return true;
  }

 private:
  Result<std::string> Directory(const json::object& a) const {
    std::string d = StringArg(a, "directory");
    // A number becomes its digits. These match none of the names below, so it ends in the error,
    // which then shows the number.
    if (const auto* n = Arg(a, "directory"); n && n->is_number())
      d = std::to_string(n->to_number<int>());
    const char* xdg_config = std::getenv("XDG_CONFIG_HOME");
    const char* xdg_data = std::getenv("XDG_DATA_HOME");
    const char* xdg_cache = std::getenv("XDG_CACHE_HOME");
    // A variable that is set but empty counts as unset, so the folder below the home folder is
    // used.
    std::string config = xdg_config && *xdg_config ? xdg_config : folders_.home + "/.config";
    std::string data = xdg_data && *xdg_data ? xdg_data : folders_.home + "/.local/share";
    std::string cache = xdg_cache && *xdg_cache ? xdg_cache : folders_.home + "/.cache";
    if (d == "Home" || d == "home") return folders_.home;
    if (d == "Document" || d == "document") return folders_.document;
    if (d == "Desktop" || d == "desktop") return folders_.desktop;
    if (d == "Download" || d == "download") return folders_.download;
    // The application's folders are the base folder plus the identifier: "/h/.config" and "app"
    // give "/h/.config/app".
    if (d == "AppConfig") return config + "/" + id_;
    if (d == "AppData" || d == "AppLocalData") return data + "/" + id_;
    if (d == "AppCache") return cache + "/" + id_;
    if (d == "Temp") return fs::temp_directory_path().string();
    return Error("unknown path: " + d);
  }

  BaseFolders folders_;
  std::string id_;
};

}  // namespace

std::shared_ptr<Plugin> MakeFsPlugin(std::shared_ptr<PathScope> scope) {
  return std::make_shared<FsPlugin>(std::move(scope));
}
std::shared_ptr<Plugin> MakePathPlugin(BaseFolders folders, std::string identifier) {
  return std::make_shared<PathPlugin>(std::move(folders), std::move(identifier));
}

}  // namespace zx::desktop
