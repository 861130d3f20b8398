/*
 * Splits a byte stream of concatenated JSON objects into watch events. Feed pushes each chunk
 * through an incremental parser and hands each completed value to ParseWatchEvent, which checks
 * its type and moves its object out. The parser and event_bytes_ carry a partial event over to the
 * next call, so chunk borders may fall anywhere. The first failure is stored in error_ and
 * returned by later calls to Feed and Finish.
 */
#include "zx/kube/watch_decoder.h"

#include <boost/json/serialize.hpp>

namespace zx::kube {
namespace json = boost::json;

std::string_view WatchEventTypeName(WatchEventType type) {
  switch (type) {
    case WatchEventType::kAdded:
      return "ADDED";
    case WatchEventType::kModified:
      return "MODIFIED";
    case WatchEventType::kDeleted:
      return "DELETED";
    case WatchEventType::kBookmark:
      return "BOOKMARK";
    case WatchEventType::kError:
      return "ERROR";
  }
  return "";
}

// A missing or wrongly typed step on the way to metadata.resourceVersion gives an empty string, so
// callers must treat empty as unknown.
std::string WatchEvent::ResourceVersion() const {
  const json::object* obj = object.if_object();
  if (obj == nullptr) return "";
  auto meta = obj->find("metadata");
  if (meta == obj->end() || !meta->value().is_object()) return "";
  auto rv = meta->value().get_object().find("resourceVersion");
  if (rv == meta->value().get_object().end() || !rv->value().is_string()) return "";
  return std::string(rv->value().get_string());
}

// Takes the value by value so that "object" can be moved out instead of copied; an unknown type is
// an error and is not skipped.
Result<WatchEvent> ParseWatchEvent(json::value text) {
  json::object* obj = text.if_object();
  if (obj == nullptr) return Error("watch event is not a JSON object");
  auto type = obj->find("type");
  if (type == obj->end() || !type->value().is_string()) {
    return Error("watch event has no \"type\"");
  }
  static constexpr std::pair<std::string_view, WatchEventType> kTypes[] = {
      {"ADDED", WatchEventType::kAdded},
      {"MODIFIED", WatchEventType::kModified},
      {"DELETED", WatchEventType::kDeleted},
      {"BOOKMARK", WatchEventType::kBookmark},
      {"ERROR", WatchEventType::kError}};
  WatchEvent event;
  bool known = false;
  for (const auto& [name, t] : kTypes) {
    if (type->value().get_string() == name) {
      event.type = t;
      known = true;
    }
  }
  if (!known) {
    return Error("got invalid watch event type: " + std::string(type->value().get_string()));
  }
  auto object = obj->find("object");
  if (object == obj->end() || !object->value().is_object()) {
    return Error("watch event " + std::string(WatchEventTypeName(event.type)) + " has no object");
  }
  event.object = std::move(object->value());
  return event;
}

namespace {
json::parse_options Options() {
  json::parse_options o;
  // Boost.JSON stops at 32 levels by default, which this raises for deeply nested objects.
  o.max_depth = 512;
  return o;
}
bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
}  // namespace

WatchDecoder::WatchDecoder(std::size_t max_event_bytes)
    : parser_(json::storage_ptr(), Options()), max_event_bytes_(max_event_bytes) {}

Status WatchDecoder::Fail(std::string text) {
  error_ = std::move(text);
  return Error(error_);
}

Status WatchDecoder::Feed(std::string_view chunk, std::vector<WatchEvent>& out) {
  if (!error_.empty()) return Error(error_);
  while (!chunk.empty()) {
    // A zero count means no event is in progress, which Finish relies on as well.
    if (event_bytes_ == 0) {
      // Between events: skip the line breaks so that a trailing newline never counts as an
      // event begun.
      std::size_t i = 0;
      while (i < chunk.size() && IsSpace(chunk[i])) ++i;
      chunk.remove_prefix(i);
      if (chunk.empty()) break;
    }
    boost::system::error_code ec;
    // The parser stops once a value is complete, so used can be less than the chunk; with two
    // events in one chunk, the rest goes round the loop again.
    std::size_t used = parser_.write_some(chunk.data(), chunk.size(), ec);
    if (ec) return Fail("malformed watch event: " + ec.message());
    event_bytes_ += used;
    chunk.remove_prefix(used);
    // Counting across chunks also stops an event that has not ended yet, though the limit is
    // checked after the bytes were parsed.
    if (event_bytes_ > max_event_bytes_) {
      return Fail("watch event larger than " + std::to_string(max_event_bytes_) + " bytes");
    }
    if (!parser_.done()) continue;  // all of chunk was taken; the event goes on in the next
    // The value has to be taken before reset prepares the parser for the next event.
    json::value text = parser_.release();
    parser_.reset();
    event_bytes_ = 0;
    auto event = ParseWatchEvent(std::move(text));
    // Events appended to out before this one stay there, so the caller should use them even when
    // Feed fails.
    if (!event.ok()) return Fail(event.error().what());
    out.push_back(std::move(event).value());
  }
  return Ok();
}

Status WatchDecoder::Finish() const {
  if (!error_.empty()) return Error(error_);
  if (event_bytes_ != 0) return Error("watch stream ended inside an event");
  return Ok();
}

}  // namespace zx::kube
