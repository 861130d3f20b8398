/*
 * Runs operations on background threads. AddOperation stores a record and offers its id to a
 * bounded waiting list; a worker takes the id, runs the processor registered for its type and
 * writes the outcome back, and a failed run returns through the retry thread until its runs are
 * used up. mutex_ guards the records and processors, work_mutex_ the waiting list, busy targets,
 * retries and stop flag. Where both are held, mutex_ is taken first; the reverse order could
 * deadlock. changed_ wakes WaitUntilDone.
 */
#include "pkg/utils/queue.h"

#include <algorithm>
#include <random>

#include <boost/json/array.hpp>

#include "pkg/utils/text_forms.h"

namespace zephranox::utils {
namespace {

// An operation waiting for a retry is pending, so it does not count as finished.
bool Finished(const OperationStatus& s) {
  return s == StatusCompleted || s == StatusFailed || s == StatusCancelled;
}

}  // namespace

std::string NewUUID() {
  // One generator per thread, so callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    std::uint64_t r = rng();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  // Marks a random (version 4) UUID: the high half of byte 6 becomes 4, so 0xab turns into 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, the standard variant: 0xff turns into 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// Empty optional members are left out rather than written as null. Note is not written on its own;
// it reaches the reader inside the completion message.
boost::json::value Operation::ToJson() const {
  boost::json::object o;
  o["id"] = ID;
  o["type"] = Type;
  o["status"] = Status;
  o["target"] = Target;
  o["startTime"] = Rfc3339Nano(StartTime);
  if (EndTime) o["endTime"] = Rfc3339Nano(*EndTime);
  if (!Error.empty()) o["error"] = Error;
  o["progress"] = Progress;
  if (!Message.empty()) o["message"] = Message;
  if (!Data.empty()) o["data"] = Data;
  o["retryCount"] = RetryCount;
  o["maxRetries"] = MaxRetries;
  if (!CreatedBy.empty()) o["createdBy"] = CreatedBy;
  if (!Tags.empty()) {
    boost::json::array tags;
    for (const auto& t : Tags) tags.emplace_back(t);
    o["tags"] = std::move(tags);
  }
  return o;
}

Queue::Queue(QueueConfig config)
    : config_(std::move(config)), workers_(config_.Workers > 0 ? config_.Workers : 3) {
  // Threads start in the constructor's body, when all members are already initialised, because the
  // loops use them at once.
  for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { WorkerLoop(); });
  threads_.emplace_back([this] { RetryLoop(); });
  threads_.emplace_back([this] { CleanUpLoop(); });
}

Queue::~Queue() { Stop(); }

std::unique_ptr<Queue> NewQueue(QueueConfig config) {
  return std::make_unique<Queue>(std::move(config));
}

// Drops waiting ids and retries, then joins the threads, so it lasts until running processors have
// returned. It must be called from outside the queue's own threads. A repeated call returns at
// once.
void Queue::Stop() {
  {
    std::lock_guard lk(work_mutex_);
    if (stopped_) return;
    stopped_ = true;
    work_.clear();
    retries_.clear();
  }
  work_cv_.notify_all();
  retry_cv_.notify_all();
  stop_cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// Replaces an earlier processor of the same type; a run already under way keeps the one it started
// with.
void Queue::RegisterProcessor(const std::string& operation_type,
                              std::shared_ptr<OperationProcessor> processor) {
  std::unique_lock lk(mutex_);
  processors_[operation_type] = std::move(processor);
}

bool Queue::Offer(const std::string& id, const std::string& target) {
  {
    std::lock_guard lk(work_mutex_);
    // Only waiting ids count, not running ones: with 3 workers, six may wait and a seventh is
    // refused.
    if (stopped_ || work_.size() >= static_cast<size_t>(2 * workers_)) return false;
    work_.push_back({id, target});
  }
  work_cv_.notify_all();
  return true;
}

// Holds mutex_ throughout, so a worker that takes the id at once still waits in processOperation
// until the record is complete and copied for the caller. A refused operation is no exception: the
// returned record is already failed.
Operation Queue::AddOperation(const std::string& operation_type, const std::string& target,
                              const std::string& created_by, boost::json::object data,
                              std::vector<std::string> tags, int max_runs) {
  std::unique_lock lk(mutex_);
  Operation op;
  op.ID = NewUUID();
  op.Type = operation_type;
  op.Status = StatusPending;
  op.Target = target;
  op.StartTime = Now();
  op.Progress = 0;
  op.RetryCount = 0;
  // This limits the total number of runs, the first included.
  op.MaxRetries = max_runs > 0 ? max_runs : config_.MaxRetries;
  op.CreatedBy = created_by;
  op.Data = std::move(data);
  op.Tags = std::move(tags);
  // The key is copied before op is moved into the map.
  Operation& stored = operations_[op.ID] = std::move(op);
  if (!Offer(stored.ID, stored.Target)) {
    bool stopped;
    {
      std::lock_guard wl(work_mutex_);
      stopped = stopped_;
    }
    stored.Status = StatusFailed;
    stored.Error = stopped ? "Queue is stopped, operation could not be queued"
                           : "Queue is full, operation could not be queued";
    stored.EndTime = Now();
    changed_.notify_all();
  }
  return stored;
}

std::optional<Operation> Queue::GetOperation(const std::string& id) const {
  std::shared_lock lk(mutex_);
  auto it = operations_.find(id);
  if (it == operations_.end()) return std::nullopt;
  return it->second;
}

// All filters must match. A key not named below is ignored, so it excludes nothing.
std::vector<Operation> Queue::ListOperations(
    const std::map<std::string, std::string>& filters) const {
  std::shared_lock lk(mutex_);
  std::vector<Operation> out;
  for (const auto& [id, op] : operations_) {
    bool match = true;
    for (const auto& [key, value] : filters) {
      if (key == "type")
        match = op.Type == value;
      else if (key == "status")
        match = op.Status == value;
      else if (key == "target")
        match = op.Target == value;
      else if (key == "createdBy")
        match = op.CreatedBy == value;
      else if (key == "tag")
        match = std::find(op.Tags.begin(), op.Tags.end(), value) != op.Tags.end();
      // Needed because each filter overwrites match: a later hit would hide an earlier miss.
      if (!match) break;
    }
    if (match) out.push_back(op);
  }
  return out;
}

std::vector<Operation> Queue::GetOperationsByTarget(const std::string& target) const {
  return ListOperations({{"target", target}});
}
std::vector<Operation> Queue::GetOperationsByStatus(const OperationStatus& status) const {
  return ListOperations({{"status", status}});
}
std::vector<Operation> Queue::GetOperationsByType(const std::string& type) const {
  return ListOperations({{"type", type}});
}

// The caller must hold mutex_ exclusively. Without err, an error text from an earlier run stays.
void Queue::UpdateLocked(Operation& op, const OperationStatus& status, int progress,
                         const std::string& message, const std::optional<zx::Error>& err) {
  op.Status = status;
  op.Progress = progress;
  op.Message = message;
  if (err) op.Error = ErrorText(*err);
  if (Finished(status)) op.EndTime = Now();
  changed_.notify_all();
}

// An unknown id is ignored, so progress for a record removed meanwhile is dropped.
void Queue::UpdateOperation(const std::string& id, const OperationStatus& status, int progress,
                            const std::string& message, const std::optional<zx::Error>& err) {
  std::unique_lock lk(mutex_);
  auto it = operations_.find(id);
  if (it == operations_.end()) return;
  UpdateLocked(it->second, status, progress, message, err);
}

// Merges by key: given members are added or replaced, others stay. A running processor's copy does
// not change; a later run sees the new data.
void Queue::UpdateOperationData(const std::string& id, const boost::json::object& data) {
  std::unique_lock lk(mutex_);
  auto it = operations_.find(id);
  if (it == operations_.end()) return;
  for (const auto& kv : data) it->second.Data[kv.key()] = kv.value();
}

// Must be set during the run it describes, as each run starts by clearing the note.
void Queue::SetCompletionNote(const std::string& id, std::string note) {
  std::unique_lock lk(mutex_);
  auto it = operations_.find(id);
  if (it != operations_.end()) it->second.Note = std::move(note);
}

// Only a pending operation, one awaiting a retry included, can be cancelled. Its id may stay
// queued; processOperation skips it when its turn comes.
bool Queue::CancelOperation(const std::string& id) {
  std::unique_lock lk(mutex_);
  auto it = operations_.find(id);
  if (it == operations_.end() || it->second.Status != StatusPending) return false;
  it->second.Status = StatusCancelled;
  it->second.Message = "Operation cancelled by user";
  it->second.EndTime = Now();
  changed_.notify_all();
  return true;
}

void Queue::RemoveOperation(const std::string& id) {
  std::unique_lock lk(mutex_);
  operations_.erase(id);
  changed_.notify_all();
}

std::map<std::string, int> Queue::GetQueueStats() const {
  std::shared_lock lk(mutex_);
  // Every status starts at zero, so it appears even when no operation has it.
  std::map<std::string, int> stats{{StatusPending, 0}, {StatusRunning, 0},   {StatusCompleted, 0},
                                   {StatusFailed, 0},  {StatusCancelled, 0}, {"total", 0}};
  for (const auto& [id, op] : operations_) ++stats[op.Status];
  stats["total"] = static_cast<int>(operations_.size());
  return stats;
}

void Queue::CleanUp() {
  std::unique_lock lk(mutex_);
  const auto cutoff = Now() - config_.MaxAge;
  for (auto it = operations_.begin(); it != operations_.end();) {
    // Age counts from the start time, not the end. Pending and running records stay however old
    // they are.
    if (Finished(it->second.Status) && it->second.StartTime < cutoff) {
      it = operations_.erase(it);
    } else {
      ++it;
    }
  }
  changed_.notify_all();
}

// A missing id counts as done, so removal also ends the wait; false means the timeout passed
// first. The lock is released while waiting, which lets writers in.
bool Queue::WaitUntilDone(const std::string& id, std::chrono::milliseconds timeout) const {
  std::shared_lock lk(mutex_);
  return changed_.wait_for(lk, timeout, [&] {
    auto it = operations_.find(id);
    return it == operations_.end() || Finished(it->second.Status);
  });
}

// Runs at most one operation per non-empty target at a time. With "web" busy and ids for "web" and
// "db" waiting, the "db" one overtakes.
void Queue::WorkerLoop() {
  for (;;) {
    Waiting next;
    {
      std::unique_lock lk(work_mutex_);
      // The first waiting id whose target has nothing on a worker.
      auto runnable = [this] {
        return std::find_if(work_.begin(), work_.end(), [this](const Waiting& w) {
          return w.target.empty() || !busy_targets_.contains(w.target);
        });
      };
      work_cv_.wait(lk, [&] { return stopped_ || runnable() != work_.end(); });
      if (stopped_) return;
      auto it = runnable();
      next = std::move(*it);
      work_.erase(it);
      // Marked before the lock is released, or another worker could take the same target.
      if (!next.target.empty()) busy_targets_.insert(next.target);
    }
    processOperation(next.id);
    if (!next.target.empty()) {
      {
        std::lock_guard lk(work_mutex_);
        busy_targets_.erase(next.target);
      }
      // Ids held back only by this target have become runnable, and no new offer would announce
      // them.
      work_cv_.notify_all();
    }
  }
}

void Queue::processOperation(const std::string& id) {
  Operation snapshot;
  std::shared_ptr<OperationProcessor> processor;
  {
    std::unique_lock lk(mutex_);
    auto it = operations_.find(id);
    // The operation may have been removed or cancelled while its id waited. Checking and marking
    // it running under one lock leaves no gap for a cancel.
    if (it == operations_.end() || it->second.Status == StatusCancelled) return;
    it->second.Status = StatusRunning;
    it->second.Progress = 10;
    it->second.Note.clear();
    changed_.notify_all();
    // The processor gets a copy and runs without the lock, so it can call the queue's methods.
    snapshot = it->second;
    if (auto p = processors_.find(snapshot.Type); p != processors_.end()) processor = p->second;
  }
  // Fails at once, without retries.
  if (!processor) {
    UpdateOperation(id, StatusFailed, 0,
                    "No processor registered for operation type: " + snapshot.Type);
    return;
  }
  zx::Status result = zx::Ok();
  // An exception leaving a worker thread would end the process; here it becomes a failed run and
  // follows the retry rules.
  try {
    result = processor->ProcessOperation(snapshot);
  } catch (const std::exception& e) {
    result = zx::Error(std::string("operation processor failed: ") + e.what());
  } catch (...) {
    result = zx::Error("operation processor failed");
  }
  if (!result.ok()) {
    handleOperationError(id, result.error());
    return;
  }
  std::unique_lock lk(mutex_);
  // Looked up again because the record may have been removed during the run.
  auto it = operations_.find(id);
  if (it == operations_.end()) return;
  std::string message = "Operation completed successfully";
  if (!it->second.Note.empty()) message += ": " + it->second.Note;
  UpdateLocked(it->second, StatusCompleted, 100, message, std::nullopt);
}

void Queue::handleOperationError(const std::string& id, const zx::Error& err) {
  std::unique_lock lk(mutex_);
  auto it = operations_.find(id);
  if (it == operations_.end()) return;
  Operation& op = it->second;
  op.RetryCount += 1;
  op.Error = ErrorText(err);
  // With MaxRetries 3, the first and second failures lead to a retry and the third is final; with
  // 1 there is no retry.
  if (op.RetryCount < op.MaxRetries) {
    op.Status = StatusPending;
    op.Progress = 0;
    op.Message = "Retrying operation";
    changed_.notify_all();
    // The delay grows with each failure: one RetryDelay after the first, two after the second.
    const auto due = std::chrono::steady_clock::now() + op.RetryCount * config_.RetryDelay;
    {
      std::lock_guard wl(work_mutex_);
      if (!stopped_) retries_.emplace(due, id);
    }
    // Wakes the retry thread even from a timed sleep, as this entry may be due earlier.
    retry_cv_.notify_all();
    return;
  }
  op.Status = StatusFailed;
  op.Progress = 0;
  op.Message = "Max retries exceeded";
  op.EndTime = Now();
  changed_.notify_all();
}

void Queue::RetryLoop() {
  std::unique_lock lk(work_mutex_);
  while (!stopped_) {
    if (retries_.empty()) {
      retry_cv_.wait(lk, [this] { return stopped_ || !retries_.empty(); });
      continue;
    }
    // Relies on retries_ being ordered by due time.
    auto first = retries_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      retry_cv_.wait_until(lk, first->first);
      continue;
    }
    std::string id = first->second;
    retries_.erase(first);
    // Offer locks work_mutex_ itself, and mutex_ must not be taken while holding it.
    lk.unlock();
    std::string target;
    {
      std::shared_lock ol(mutex_);
      if (auto it = operations_.find(id); it != operations_.end()) target = it->second.Target;
    }
    // A full waiting list ends the operation even if it has runs left; its last error is passed on
    // again.
    if (!Offer(id, target)) {
      std::unique_lock ol(mutex_);
      auto it = operations_.find(id);
      if (it != operations_.end()) {
        UpdateLocked(it->second, StatusFailed, 0, "Failed to retry operation",
                     zx::Error(it->second.Error));
      }
    }
    lk.lock();
  }
}

void Queue::CleanUpLoop() {
  std::unique_lock lk(work_mutex_);
  while (!stopped_) {
    // True only on a stop; a timeout falls through to the cleaning.
    if (stop_cv_.wait_for(lk, config_.CleanUpInterval, [this] { return stopped_; })) return;
    // CleanUp takes mutex_, which must not be locked under work_mutex_.
    lk.unlock();
    CleanUp();
    lk.lock();
  }
}

}  // namespace zephranox::utils
