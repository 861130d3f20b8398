/*
 * Holds the reply and request checks that handlers share, along with the greeting, ping and status
 * routes. DocumentLoad classifies a request by its fetch metadata, and RefusedDocumentLoad turns a
 * positive result into a logged 403, so a route that calls it must stop when it returns true.
 * BadNamespace reads the other way round: an empty result means the namespace was accepted.
 */
#include "internal/handlers/core_handlers.h"

#include <algorithm>
#include <cctype>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/handlers/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/helm/requests.h"
#include "pkg/utils/text_forms.h"

namespace zephranox::handlers {

namespace json = boost::json;

zx::http::Response ErrorReply(int status, const std::string& text) {
  return zx::http::JsonReply(status, json::object{{"error", text}});
}

bool DocumentLoad(const zx::http::Request& request) {
  // Only the header's side is lowered, so word must be given in lower case: "Navigate" matches
  // "navigate". A missing header matches nothing. The sizes are compared first because this form
  // of std::equal would read past the end of a shorter word.
  auto is = [](std::optional<std::string_view> v, std::string_view word) {
    return v && v->size() == word.size() &&
           std::equal(v->begin(), v->end(), word.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  const auto mode = request.headers.Get("Sec-Fetch-Mode");
  if (is(mode, "navigate")) return true;
  const auto dest = request.headers.Get("Sec-Fetch-Dest");
  for (std::string_view d : {"document", "iframe", "frame", "fencedframe", "embed", "object"})
    if (is(dest, d)) return true;
  // A request with neither header ends here and counts as no document load.
  return false;
}

bool RefusedDocumentLoad(zx::http::Exchange& ex) {
  if (!DocumentLoad(ex.request())) return false;
  // A page can send these in a loop: like the guard's refusals they get no request log line
  // each, only a line a second with the count held back since.
  static constexpr char kRefused[] = "this address acts and cannot be opened as a page";
  logger::LogEverySecond(logger::LevelWarn, {{"reason", kRefused}, {"status", "403"}}, nullptr,
                         "request refused");
  ex.LeaveOutOfLog();
  ex.Reply(ErrorReply(403, kRefused));
  return true;
}

std::optional<std::string> BadNamespace(const std::string& ns) {
  if (helm::CheckNamespace(ns)) return std::nullopt;
  return "invalid namespace " + utils::JsonText(json::string(ns)) +
         ": must be a DNS-1123 label (lower-case letters, digits and '-', at most 63 "
         "characters)";
}

zx::http::Task<void> HomeHandler(zx::http::Exchange& ex) {
  ex.Reply(zx::http::JsonReply(200, json::object{{"message", "Welcome to the API server"}}));
  co_return;
}

zx::http::Task<void> PingHandler(zx::http::Exchange& ex) {
  ex.Reply(zx::http::JsonReply(200, json::object{{"message", "pong"}}));
  co_return;
}

zx::http::Task<void> CoreHandler::StatusHandler(zx::http::Exchange& ex) {
  // Both values are const members copied from the configuration at construction, so the reply does
  // not follow later changes to it.
  ex.Reply(zx::http::JsonReply(200, json::object{{"in_cluster", inCluster_},
                                                 {"port", port_},
                                                 {"status", "running"},
                                                 {"version", "1.0.0"}}));
  co_return;
}

void CoreHandler::Routes(zx::http::RouteGroup& api) {
  api.Get("/status", Bind(&CoreHandler::StatusHandler));
}

}  // namespace zephranox::handlers
