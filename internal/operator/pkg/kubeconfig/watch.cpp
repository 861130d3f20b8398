/*
 * Keeps the store in step with one set of kubeconfig paths, using a file watcher and one
 * background thread. Construction makes the paths absolute, puts them under watch and then starts
 * the thread, which waits for events until the next tick is due. A file event leads to a sync that
 * also takes vanished contexts out of the store; a tick removes nothing and reloads only when the
 * number of watched files differs from the number of paths. Both use the same reload, which
 * compares the files with the list of what this task filed before, under a mutex.
 */
#include "pkg/kubeconfig/watch.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "pkg/kubeconfig/errors.h"
#include "pkg/kubeconfig/loader.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"
#include "zx/fswatch/watcher.h"

namespace zephranox::kubeconfig {

using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

namespace {

// Can be called again with the same paths: those already watched are skipped, and a path that
// fails is logged without holding up the others. The tick in Run() relies on this to retry missing
// files.
void addFilesToWatcher(zx::fswatch::Watcher& watcher, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    std::string abs = std::filesystem::absolute(p, ec).string();
    if (ec) {
      Log(LevelError, {{"path", p}}, ec.message(), "getting absolute path");
      continue;
    }
    struct stat st {};
    // Only a missing file is skipped here. After another stat failure the path still goes to Add,
    // whose own error is then logged.
    if (::stat(abs.c_str(), &st) != 0 && errno == ENOENT) {
      Log(LevelError, {{"path", abs}}, "stat " + abs + ": no such file or directory",
          "Path does not exist");
      continue;
    }
    if (watcher.Watching(abs)) continue;
    if (auto s = watcher.Add(abs); !s)
      Log(LevelError, {{"path", abs}}, s.error(), "adding path to watcher");
  }
}

// A failed listing counts as 0; the number is used for log lines only.
size_t Count(ContextStore& store) {
  auto all = store.GetContexts();
  return all.ok() ? all->size() : 0;
}

}  // namespace

FileWatchTask::FileWatchTask(std::shared_ptr<ContextStore> store, std::string paths, int source,
                             std::vector<FiledContext> initial, std::chrono::milliseconds interval)
    : store_(std::move(store)),
      paths_(std::move(paths)),
      source_(source),
      interval_(interval),
      filed_(std::move(initial)) {
  // Without a watcher no thread is started. SyncContexts() still works then, since it does not use
  // the watcher.
  auto created = zx::fswatch::Watcher::Create();
  if (!created) {
    Log(LevelError, {}, created.error(), "creating watcher");
    return;
  }
  watcher_ = std::move(*created);
  // The files are watched before the constructor returns, so no change after it is missed.
  addFilesToWatcher(*watcher_, Pieces());
  // Started last, because Run() uses watcher_ and the other members at once.
  thread_ = std::thread([this] { Run(); });
}

FileWatchTask::~FileWatchTask() {
  // The flag is set before Close() ends a pending Wait, and the join comes before the members that
  // the thread uses are destroyed.
  stop_ = true;
  if (watcher_) watcher_->Close();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FileWatchTask::Pieces() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : SplitPaths(paths_)) {
    if (p.empty()) continue;
    std::error_code ec;
    std::string abs = std::filesystem::absolute(p, ec).string();
    if (ec) abs = p;
    // The first spelling keeps its place. With /home/u as the working folder, "cfg" and
    // "/home/u/cfg" give one entry, but "./cfg" stays separate because absolute() does not
    // normalise.
    if (seen.insert(abs).second) out.push_back(abs);
  }
  return out;
}

// Builds the new filed list piece by piece and stores it even when an error is returned, so one
// bad file or context does not hold back the rest. Unreadable pieces decide the returned error;
// context problems are returned only when there were none.
zx::Status FileWatchTask::Reload(bool remove) {
  std::lock_guard lk(mu_);
  std::vector<FiledContext> next;
  std::vector<zx::Error> input_failures, problems;
  for (const auto& piece : Pieces()) {
    auto loaded = LoadContextsFromFile(piece, source_);
    if (loaded.error) {
      // A piece that cannot be read keeps its contexts until it is back.
      input_failures.push_back(*loaded.error);
      for (const auto& f : filed_)
        if (f.file == piece) next.push_back(f);
      continue;
    }
    std::set<std::string> keys;
    std::vector<FiledContext> fresh;
    for (const auto& c : loaded.contexts) {
      // Removed from memory only: it stays out until the next start.
      if (store_->Dismissed(c.OriginFile, c.OriginalName)) continue;
      auto record = std::make_shared<const Context>(c);
      auto key = record->StoreKey();
      if (!key) {
        problems.push_back(key.error());
        continue;
      }
      // Noted before AddContext runs, so a context that the store then refuses still counts as
      // present in the file and is not removed below.
      keys.insert(*key);
      fresh.push_back({*key, record, piece});
    }
    for (const auto& f : loaded.failures)
      problems.push_back(zx::Error("error in context " + f.ContextName + ": " + f.Error.what()));
    if (remove) {
      for (const auto& f : filed_) {
        if (f.file != piece || keys.count(f.key)) continue;
        auto stored = store_->GetContext(f.key);
        // Compares the record's address, not its content: a record that another source has since
        // filed under the same key stays.
        if (!stored.ok() || stored->get() != f.context.get()) continue;
        if (auto s = store_->RemoveContext(f.key); !s)
          Log(LevelError, {}, s.error(), "error removing context");
      }
    }
    for (auto& f : fresh) {
      if (auto s = store_->AddContext(f.context); !s) {
        problems.push_back(s.error());
        continue;
      }
      next.push_back(std::move(f));
    }
  }
  filed_ = std::move(next);
  if (!input_failures.empty())
    return zx::Error("error reading kubeconfig files: " + JoinErrors(input_failures)->what());
  if (auto joined = JoinErrors(problems))
    return zx::Error("error loading kubeconfig files: " + joined->what());
  return zx::Ok();
}

zx::Status FileWatchTask::SyncContexts() { return Reload(true); }

void FileWatchTask::Run() {
  // An exception that left the thread function would end the whole process, so it ends only this
  // task.
  try {
    zx::fswatch::Watcher* watcher = watcher_.get();
    const std::vector<std::string> pieces = Pieces();
    auto next_tick = std::chrono::steady_clock::now() + interval_;
    while (!stop_) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          next_tick - std::chrono::steady_clock::now());
      // The tick may have come due during a reload. With a 10 s interval and an event handled by
      // second 4, the next wait is about 6 s.
      if (wait.count() < 0) wait = std::chrono::milliseconds(0);
      auto events = watcher->Wait(wait);
      if (!events) {
        if (events.error().code() == zx::ErrorCode::kClosed) break;
        Log(LevelError, {}, events.error(), "watcher: error watching kubeconfig files");
        continue;
      }
      // One sync per batch of events: a burst of writes to one file is one change.
      const zx::fswatch::Event* trigger = nullptr;
      for (const auto& e : *events) {
        if (e.ops & (zx::fswatch::kCreate | zx::fswatch::kWrite | zx::fswatch::kRemove |
                     zx::fswatch::kRename)) {
          trigger = &e;
          break;
        }
      }
      if (trigger != nullptr) {
        Log(LevelInfo, {{"event", trigger->path}, {"contextSource", std::to_string(source_)}},
            nullptr, "watcher: kubeconfig file changed, reloading contexts");
        Log(LevelInfo,
            {{"totalContextsBefore", std::to_string(Count(*store_))},
             {"triggerFile", trigger->path}},
            nullptr, "watcher: contexts before sync");
        if (auto s = SyncContexts(); !s)
          Log(LevelError, {}, s.error(), "watcher: error synchronizing contexts");
        Log(LevelInfo,
            {{"totalContextsAfter", std::to_string(Count(*store_))},
             {"triggerFile", trigger->path}},
            nullptr, "watcher: contexts after sync");
      }
      if (std::chrono::steady_clock::now() >= next_tick) {
        next_tick = std::chrono::steady_clock::now() + interval_;
        // A file that was missing or dropped out leaves the counts unequal, so each tick tries
        // again until they match.
        if (watcher->WatchList().size() != pieces.size()) {
          Log(LevelInfo, {}, nullptr, "watcher: re-adding missing files");
          addFilesToWatcher(*watcher, pieces);
          if (auto s = Reload(false); !s)
            Log(LevelError, {}, s.error(), "watcher: error loading kubeconfig files");
        }
      }
    }
  } catch (const std::exception& e) {
    Log(LevelError, {}, std::string(e.what()), "watcher: task ended");
  }
}

std::unique_ptr<FileWatchTask> LoadAndWatchFiles(std::shared_ptr<ContextStore> store,
                                                 const std::string& paths, int source,
                                                 std::vector<FiledContext> initial,
                                                 std::chrono::milliseconds interval) {
  return std::make_unique<FileWatchTask>(std::move(store), paths, source, std::move(initial),
                                         interval);
}

}  // namespace zephranox::kubeconfig
