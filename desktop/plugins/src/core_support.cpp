/*
 * Reads optional JSON arguments, turns command results into a resolve or a reject, and carries
 * events and work to the application. The argument readers give the same empty answer for a
 * missing key and a value of the wrong type. Errors reach the page as plain text.
 */
#include "core_support.h"

namespace zx::desktop::internal {

namespace json = boost::json;

Error InvalidArgs(std::string_view key, std::string_view command) {
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`");
}

std::optional<bool> BoolArg(const json::object& a, std::string_view key) {
  const auto* v = Arg(a, key);
  if (v && v->is_bool()) return v->as_bool();
  return std::nullopt;
}

const json::object* ObjectArg(const json::object& a, std::string_view key) {
  const auto* v = Arg(a, key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

void Answer(zx::app::Invocation& inv, Result<json::value> r) {
  if (r) {
    inv.Resolve(std::move(*r));
  } else {
    inv.Reject(json::value(r.error().what()));
  }
}

const std::string& Owner(zx::app::Invocation& inv) { return inv.caller().view_label; }

PageEventSink DefaultSink(zx::app::AppHandle app) {
  // Captures the handle by value, so the sink can outlive this call.
  return [app](const std::string& view, const std::string& event, const json::value& payload) {
    app.EmitTo(view, event, payload);
  };
}

// Runs `fn` on the main thread: now when already there (or without an application), else later.
void OnMain(const zx::app::AppHandle& app, std::function<void()> fn) {
  // Run in place, `fn` ends before OnMain returns; posted, it may run later, so it must not hold
  // references to the caller's locals.
  if (!app || app.IsMainThread()) {
    fn();
  } else {
    app.PostToMain(std::move(fn));
  }
}

}  // namespace zx::desktop::internal
