#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "zx/app/handle.h"

namespace zx::app {

// Who called: the web view that sent the invocation, and the address it showed.
struct CallerIdentity {
  std::string window_label;
  std::string view_label;
  std::string url;
};

// Where an invocation's answer goes. Answer is called at most once, from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  // ok: the page's promise resolves with `value`; otherwise it rejects with `value`.
  virtual void Answer(bool ok, const boost::json::value& value) = 0;
};

// One command invoked by a page: core.invoke(command, args). Copies share one answer: the
// first Resolve or Reject wins, later ones are ignored. When the last copy is gone without an
// answer, the page's promise is rejected with "command <name> ended without an answer".
// Resolve and Reject may be called from any thread.
class Invocation {
 public:
  Invocation(AppHandle app, std::string command, boost::json::object args, CallerIdentity caller,
             std::unique_ptr<Responder> responder);

  const std::string& command() const { return command_; }
  const boost::json::object& args() const { return args_; }
  const CallerIdentity& caller() const { return caller_; }
  const AppHandle& app() const { return app_; }

  void Resolve(boost::json::value result) const;
  // Usually a string: the page's promise rejects with exactly that value.
  void Reject(boost::json::value error) const;
  bool answered() const;

 private:
  struct Answer;
  AppHandle app_;
  std::string command_;
  boost::json::object args_;
  CallerIdentity caller_;
  std::shared_ptr<Answer> answer_;
};

// The command router. Called on the main thread for every invocation. Returns false when it does
// not handle the name; the framework then rejects the call with "Command <name> not found".
// When it returns true it has answered, or keeps a copy of the invocation to answer later.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace zx::app
