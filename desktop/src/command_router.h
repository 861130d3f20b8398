#pragma once

#include <boost/json/object.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell_commands.h"

namespace app_lib {

// Runs tasks in the order posted, one at a time per key; different keys run concurrently.
class KeyedSerialQueue : public std::enable_shared_from_this<KeyedSerialQueue> {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  explicit KeyedSerialQueue(Spawn spawn) : spawn_(std::move(spawn)) {}
  void Post(const std::string& key, std::function<void()> task);

 private:
  void Drain(const std::string& key);

  Spawn spawn_;
  std::mutex mu_;  // guards pending_
  std::map<std::string, std::deque<std::function<void()>>> pending_;
};

// The invoke handler of the desktop shell: matches the 27 command names exactly, extracts
// their arguments and answers through `answer` exactly once. get_cwd is answered before
// Dispatch returns; every other command runs as a task through `spawn`. Writes and
// resizes of one terminal session run in the order they arrived.
class CommandRouter {
 public:
  using Answer = std::function<void(Reply)>;
  using Spawn = std::function<void(std::function<void()>)>;

  CommandRouter(std::shared_ptr<ShellCommands> commands, Spawn spawn);

  // False for a name that is not one of ours (nothing is answered then).
  bool Dispatch(std::string_view name, boost::json::object args, Answer answer);

  // Whether `name` is one of the 27 commands.
  static bool Knows(std::string_view name);

 private:
  std::shared_ptr<ShellCommands> commands_;
  Spawn spawn_;
  std::shared_ptr<KeyedSerialQueue> terminal_queue_;
};

}  // namespace app_lib
