/*
 * Lets a test call a plugin with an application handle but without windows or a main loop.
 * CallWith wraps the command in an Invocation whose responder fulfils a promise, then blocks on
 * the matching future. Events the plugin emits through the handle are appended to a list under a
 * mutex, and each append wakes waiters. The test reads that list with WaitFor, which blocks until
 * a condition holds, or with Events, which copies it at once.
 */
#pragma once

// An application handle for plugin tests: records the events that plugins send to pages.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include "test_support.h"

#include "zx/app/handle.h"
#include "zx/app/invoke.h"

namespace zx::desktop::test {

struct SentEvent {
  std::string view;  // empty: to every page
  std::string name;
  boost::json::value payload;
};

class FakeApp : public zx::app::detail::AppCore {
 public:
  bool IsMainThread() const override { return false; }
  // The function is dropped without being run, so work that a plugin posts to the main thread does
  // not happen here.
  bool PostToMain(std::function<void()>) override { return false; }
  zx::app::Runtime& runtime() override { return runtime_; }
  zx::app::StateStore& states() override { return states_; }
  const std::string& identifier() const override { return id_; }
  void Emit(std::string_view event, const boost::json::value& payload,
            const std::string* view) override {
    std::lock_guard lock(mu_);
    // A null view is stored as an empty string, so a broadcast and an event addressed to an empty
    // label look the same.
    events_.push_back({view ? *view : std::string(), std::string(event), payload});
    cv_.notify_all();
  }
  zx::app::Window* GetWindow(std::string_view) override { return nullptr; }
  zx::app::WebView* GetWebView(std::string_view) override { return nullptr; }
  std::vector<std::string> WindowLabels() override { return {}; }
  Result<zx::app::WebView*> AddChildWebView(std::string_view, zx::app::WebViewConfig) override {
    return Error("no windows in tests");
  }
  void Exit(int) override {}

  // Waits (bounded) until `pred` holds for the events sent so far; returns them.
  std::vector<SentEvent> WaitFor(const std::function<bool(const std::vector<SentEvent>&)>& pred,
                                 std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held and must not call Events or WaitFor, as the mutex is not
    // recursive. A timeout is not reported: the events so far are returned, and the caller has to
    // check them.
    cv_.wait_for(lock, limit, [&] { return pred(events_); });
    return events_;
  }
  std::vector<SentEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  zx::app::Runtime runtime_{1};
  zx::app::StateStore states_;
  std::string id_ = "dev.zephranox.test";
  std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<SentEvent> events_;
};

// test::Call with an application handle: the plugin's events reach `app`.
inline Answer CallWith(const zx::app::AppHandle& app, Plugin& plugin, const std::string& command,
                       boost::json::object args, const std::string& view = "main") {
  class Responder : public zx::app::Responder {
   public:
    explicit Responder(std::shared_ptr<std::promise<test::Answer>> p) : p_(std::move(p)) {}
    void Answer(bool ok, const boost::json::value& value) override {
      // Inside this class the method hides the struct Answer, hence the qualified name. A second
      // answer would throw, because a promise takes one value.
      p_->set_value(test::Answer{ok, value});
    }

   private:
    std::shared_ptr<std::promise<test::Answer>> p_;
  };
  // Shared with the responder, so a late answer after a timeout still finds a live promise. It
  // also means that a responder dropped unanswered ends in the timeout below, not in a broken
  // promise.
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  {
    zx::app::Invocation inv(app, "plugin:" + std::string(plugin.name()) + "|" + command,
                            std::move(args),
                            zx::app::CallerIdentity{"main", view, "zxapp://localhost/index.html"},
                            std::make_unique<Responder>(p));
    if (!plugin.Handle(command, inv, Granted{}))
      return {false, boost::json::value("unknown command")};
  }
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return {false, boost::json::value("no answer")};
  return f.get();
}

}  // namespace zx::desktop::test
