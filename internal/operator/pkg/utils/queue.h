#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "zx/base/result.h"

namespace zephranox::utils {

using OperationStatus = std::string;
inline const OperationStatus StatusPending = "pending";
inline const OperationStatus StatusRunning = "running";
inline const OperationStatus StatusCompleted = "completed";
inline const OperationStatus StatusFailed = "failed";
inline const OperationStatus StatusCancelled = "cancelled";

// One background job. Records handed out by the queue are copies.
struct Operation {
  std::string ID;
  std::string Type;
  OperationStatus Status;
  std::string Target;
  std::chrono::system_clock::time_point StartTime;
  std::optional<std::chrono::system_clock::time_point> EndTime;
  std::string Error;
  int Progress = 0;
  std::string Message;
  boost::json::object Data;
  int RetryCount = 0;
  int MaxRetries = 0;
  std::string CreatedBy;
  std::vector<std::string> Tags;
  // What a successful run has to tell beyond its success (not part of the JSON form): the
  // queue's final message then reads "Operation completed successfully: <note>".
  std::string Note;

  // The JSON form: "endTime", "error", "message", "data", "createdBy" and "tags" are left out
  // when empty; times are RFC 3339 with fractional seconds.
  boost::json::value ToJson() const;
};

class OperationProcessor {
 public:
  virtual ~OperationProcessor() = default;
  virtual bool CanProcess(const std::string& operation_type) const = 0;
  // Does the work on a snapshot of the operation; progress goes through UpdateOperation.
  virtual zx::Status ProcessOperation(const Operation& operation) = 0;
};

struct QueueConfig {
  int Workers = 3;  // 0 or less means 3
  int MaxRetries = 3;
  // A failed run n is retried after n times this pause.
  std::chrono::milliseconds RetryDelay{2000};
  std::chrono::milliseconds CleanUpInterval{std::chrono::minutes(10)};
  // Finished operations are forgotten this long after they started.
  std::chrono::milliseconds MaxAge{std::chrono::hours(1)};
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

// Runs operations on worker threads through the processor registered for their type, retrying
// failed runs, and keeps their records readable until the clean-up forgets them.
class Queue {
 public:
  explicit Queue(QueueConfig config);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void RegisterProcessor(const std::string& operation_type,
                         std::shared_ptr<OperationProcessor> processor);
  // Operations of one non-empty target run one at a time, in the order queued: a waiting one
  // stays "pending" in the work list and holds no worker. `max_runs` above 0 replaces the
  // configured number of runs for this operation (1: run once, no retry).
  Operation AddOperation(const std::string& operation_type, const std::string& target,
                         const std::string& created_by, boost::json::object data,
                         std::vector<std::string> tags, int max_runs = 0);
  std::optional<Operation> GetOperation(const std::string& id) const;
  std::vector<Operation> ListOperations(const std::map<std::string, std::string>& filters) const;
  std::vector<Operation> GetOperationsByTarget(const std::string& target) const;
  std::vector<Operation> GetOperationsByStatus(const OperationStatus& status) const;
  std::vector<Operation> GetOperationsByType(const std::string& type) const;
  void UpdateOperation(const std::string& id, const OperationStatus& status, int progress,
                       const std::string& message,
                       const std::optional<zx::Error>& err = std::nullopt);
  void UpdateOperationData(const std::string& id, const boost::json::object& data);
  // Sets the note that the final message of a successful run carries.
  void SetCompletionNote(const std::string& id, std::string note);
  bool CancelOperation(const std::string& id);
  void RemoveOperation(const std::string& id);
  std::map<std::string, int> GetQueueStats() const;
  // Stops the workers, the retries and the clean-up, and waits for them.
  void Stop();

  // One clean-up pass (run by the clean-up task every CleanUpInterval).
  void CleanUp();
  // Waits until the operation is completed, failed or cancelled (or unknown); false on time-out.
  bool WaitUntilDone(const std::string& id, std::chrono::milliseconds timeout) const;

 private:
  // Without waiting; false when full or stopped.
  bool Offer(const std::string& id, const std::string& target);
  void WorkerLoop();
  void RetryLoop();
  void CleanUpLoop();
  void processOperation(const std::string& id);
  void handleOperationError(const std::string& id, const zx::Error& err);
  void UpdateLocked(Operation& op, const OperationStatus& status, int progress,
                    const std::string& message, const std::optional<zx::Error>& err);
  std::chrono::system_clock::time_point Now() const { return config_.clock(); }

  const QueueConfig config_;
  const int workers_;

  mutable std::shared_mutex mutex_;              // guards operations_, processors_ and every record
  mutable std::condition_variable_any changed_;  // signalled on every status change
  std::map<std::string, Operation> operations_;
  std::map<std::string, std::shared_ptr<OperationProcessor>> processors_;

  std::mutex work_mutex_;  // guards work_, busy_targets_, retries_ and stopped_
  std::condition_variable work_cv_;
  std::condition_variable retry_cv_;
  std::condition_variable stop_cv_;
  struct Waiting {
    std::string id;
    std::string target;
  };
  std::deque<Waiting> work_;            // ids waiting for a worker, at most 2 x workers
  std::set<std::string> busy_targets_;  // targets with an operation on a worker
  std::multimap<std::chrono::steady_clock::time_point, std::string> retries_;
  bool stopped_ = false;

  std::vector<std::thread> threads_;
};

std::unique_ptr<Queue> NewQueue(QueueConfig config);

// A random UUID in its 36-character text form.
std::string NewUUID();

}  // namespace zephranox::utils
