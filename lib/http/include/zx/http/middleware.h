#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "zx/http/router.h"

namespace zx::http {

// What the request log knows of one finished request.
struct RequestLogEntry {
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds latency{0};
  int status = 0;
  std::string client_address;  // the peer's IP address
  std::string method;
  std::string path;       // the raw path
  std::string raw_query;  // "" when absent
  uint64_t bytes_written = 0;
};

// Receives one entry per request, after the answer (for a WebSocket or a taken-over connection:
// after the handler ends). The service formats and writes the line.
using RequestLogSink = std::function<void(const RequestLogEntry&)>;

// Logs every request that passes through it, but those left out (Exchange::LeaveOutOfLog).
Middleware RequestLogger(RequestLogSink sink);

// Gives every answer that passes through it the headers `decorate` adds
// (Exchange::DecorateAnswers): the refusals, the 404s and the 500s of the chain as much as the
// handlers' answers.
Middleware AnswerHeaders(AnswerDecorator decorate);

// Called with the exception's text and the request when a handler throws.
using RecoverySink = std::function<void(std::string_view what, const Request& request)>;

// Turns an exception that escapes the rest of the chain into a 500 with an empty body (when
// nothing was sent yet) and reports it to `sink`. The connection goes on serving; a streamed
// reply that had begun is cut off instead (the connection is closed).
Middleware Recovery(RecoverySink sink);

}  // namespace zx::http
