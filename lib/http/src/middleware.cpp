/*
 * Builds middlewares as coroutines that run the rest of the chain through next(). One logs the
 * outcome and duration of a request, one attaches a decorator before going on, and one turns an
 * escaped exception into a 500 or an aborted stream. The logger rethrows what it catches, so a
 * Recovery outside it still sees the failure.
 */
#include "zx/http/middleware.h"

#include <exception>
#include <memory>

namespace zx::http {

Middleware RequestLogger(RequestLogSink sink) {
  return [sink = std::move(sink)](Exchange& ex, Next next) -> Task<void> {
    RequestLogEntry entry;
    entry.start = std::chrono::system_clock::now();
    auto steady_start = std::chrono::steady_clock::now();
    // Taken now: a handler may rewrite the request's path (the proxy does).
    entry.method = ex.request().method;
    entry.path = ex.request().path;
    entry.raw_query = ex.request().raw_query;
    entry.client_address = ex.request().remote_address;
    std::exception_ptr failure;
    try {
      co_await next();
    } catch (...) {
      failure = std::current_exception();
    }
    // The opt-out covers successes only; a request that threw is logged regardless.
    if (ex.left_out_of_log() && !failure) co_return;
    entry.latency = std::chrono::steady_clock::now() - steady_start;
    // A status of 0 is logged as 500 after an exception and 200 otherwise; one already set, say
    // 404, is kept even on failure.
    entry.status = ex.status() != 0 ? ex.status() : (failure ? 500 : 200);
    entry.bytes_written = ex.bytes_written();
    try {
      sink(entry);
    } catch (...) {
      // A failing log sink must not fail the request.
    }
    if (failure) std::rethrow_exception(failure);
  };
}

Middleware AnswerHeaders(AnswerDecorator decorate) {
  auto shared = std::make_shared<const AnswerDecorator>(std::move(decorate));
  return [shared](Exchange& ex, Next next) -> Task<void> {
    ex.DecorateAnswers(shared);
    co_await next();
  };
}

Middleware Recovery(RecoverySink sink) {
  return [sink = std::move(sink)](Exchange& ex, Next next) -> Task<void> {
    std::string what;
    bool failed = false;
    try {
      co_await next();
    } catch (const std::exception& e) {
      failed = true;
      what = e.what();
    } catch (...) {
      failed = true;
      what = "unknown exception";
    }
    if (!failed) co_return;
    // An exception from the sink is swallowed so that the steps below still run.
    try {
      sink(what, ex.request());
    } catch (...) {
    }
    if (ex.streaming()) {
      ex.AbortStream();  // the reply is cut short; closing the connection tells the client
    } else if (!ex.taken_over()) {
      ex.Reply(EmptyReply(500));
    }
  };
}

}  // namespace zx::http
