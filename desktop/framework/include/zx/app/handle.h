#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "zx/app/runtime.h"
#include "zx/app/state.h"
#include "zx/app/webview.h"
#include "zx/base/result.h"

namespace zx::app {

namespace detail {

// What a backend provides behind AppHandle. See AppHandle for the contract of each call.
class AppCore {
 public:
  virtual ~AppCore() = default;
  virtual bool IsMainThread() const = 0;
  virtual bool PostToMain(std::function<void()> task) = 0;
  virtual Runtime& runtime() = 0;
  virtual StateStore& states() = 0;
  virtual const std::string& identifier() const = 0;
  virtual void Emit(std::string_view event, const boost::json::value& payload,
                    const std::string* view_label) = 0;
  virtual Window* GetWindow(std::string_view label) = 0;
  virtual WebView* GetWebView(std::string_view label) = 0;
  virtual std::vector<std::string> WindowLabels() = 0;
  // Every web view: the windows' own pages, then the child views.
  virtual std::vector<std::string> WebViewLabels() { return WindowLabels(); }
  virtual Result<WebView*> AddChildWebView(std::string_view window_label, WebViewConfig config) = 0;
  virtual void Exit(int code) = 0;
};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

}  // namespace detail

// The application handle: cheap to copy, valid for the life of the process, and usable from any
// thread except where a call says "main thread only". A default-constructed handle is empty
// (for unit tests): posting fails, emitting does nothing, look-ups find nothing.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  explicit operator bool() const { return core_ != nullptr; }

  // ---- threads
  bool IsMainThread() const { return core_ && core_->IsMainThread(); }
  // Queues `task` for the main thread. False (and the task dropped) once the event loop ended.
  bool PostToMain(std::function<void()> task) const {
    return core_ && core_->PostToMain(std::move(task));
  }
  // Runs `fn` on the main thread and waits for its value; runs it at once on the main thread.
  // A Result-returning fn is not wrapped twice. Fails when the event loop has ended (or ends
  // before the task runs) and when fn throws. Never call it from the main thread's callees
  // while the main thread waits for the caller.
  template <typename F>
  auto RunOnMain(F&& fn) const;

  Runtime& runtime() const { return core_->runtime(); }
  StateStore& states() const { return core_->states(); }
  template <typename T>
  bool Manage(std::shared_ptr<T> value) const {
    return core_ && core_->states().Manage<T>(std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> State() const {
    return core_ ? core_->states().Get<T>() : nullptr;
  }

  // The application identifier given to the builder.
  const std::string& identifier() const;

  // ---- events to pages (any thread)
  // To every own page showing an address of kAppOrigin; pages receive it through
  // __ZX__.event.listen(event, cb) as cb({event, payload}).
  void Emit(std::string_view event, const boost::json::value& payload) const {
    if (core_) core_->Emit(event, payload, nullptr);
  }
  // To one own view, by label (nothing when it is not an own page of kAppOrigin).
  void EmitTo(std::string_view view_label, std::string_view event,
              const boost::json::value& payload) const {
    std::string label(view_label);
    if (core_) core_->Emit(event, payload, &label);
  }

  // ---- windows and web views (main thread only)
  Window* GetWindow(std::string_view label) const {
    return core_ ? core_->GetWindow(label) : nullptr;
  }
  // Any view by label: a window's own page (label of the window) or a child view.
  WebView* GetWebView(std::string_view label) const {
    return core_ ? core_->GetWebView(label) : nullptr;
  }
  std::vector<std::string> WindowLabels() const {
    return core_ ? core_->WindowLabels() : std::vector<std::string>{};
  }
  // Adds a child web view above the window's page. Fails for an unknown window or a label in use.
  // The labels of every web view: the windows' own pages first, then the child views.
  std::vector<std::string> WebViewLabels() const {
    return core_ ? core_->WebViewLabels() : std::vector<std::string>{};
  }
  Result<WebView*> AddChildWebView(std::string_view window_label, WebViewConfig config) const {
    if (!core_) return Error("no application");
    return core_->AddChildWebView(window_label, std::move(config));
  }

  // ---- lifecycle (any thread)
  // Closes every window; the event loop then ends with `code`.
  void Exit(int code) const {
    if (core_) core_->Exit(code);
  }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

template <typename F>
auto AppHandle::RunOnMain(F&& fn) const {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using Out = std::conditional_t<detail::IsResult<R>::value, R, Result<R>>;
  auto call = [&fn]() -> Out {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return Out();
      } else {
        return Out(fn());
      }
    } catch (const std::exception& e) {
      return Out(Error(std::string("main-thread task failed: ") + e.what()));
    } catch (...) {
      return Out(Error("main-thread task failed"));
    }
  };
  if (!core_) return Out(Error("no application"));
  if (core_->IsMainThread()) return call();
  auto promise = std::make_shared<std::promise<Out>>();
  auto future = promise->get_future();
  // The promise is broken when the task is dropped: at the end of the event loop.
  if (!core_->PostToMain([promise, &call] { promise->set_value(call()); })) {
    return Out(Error("the application is exiting"));
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return Out(Error("the application is exiting"));
  }
}

}  // namespace zx::app
