#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "zx/base/result.h"

namespace zx::kube {

enum class WatchEventType { kAdded, kModified, kDeleted, kBookmark, kError };

// "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR".
std::string_view WatchEventTypeName(WatchEventType type);

// One event of a watch: its type and the object (for ERROR, a Status).
struct WatchEvent {
  WatchEventType type = WatchEventType::kAdded;
  boost::json::value object;

  // metadata.resourceVersion of the object ("" when absent).
  std::string ResourceVersion() const;
};

// Decodes the body of a watch, a sequence of {"type":..., "object":...} JSON texts (one per line
// as the API server writes them, though no line break is needed), from pieces cut anywhere: an
// event may span pieces and a piece may hold several. After a failure the decoder stays failed.
class WatchDecoder {
 public:
  static constexpr std::size_t kDefaultMaxEventBytes = 64u << 20;
  explicit WatchDecoder(std::size_t max_event_bytes = kDefaultMaxEventBytes);

  // Appends every event completed by `chunk` to `out`.
  Status Feed(std::string_view chunk, std::vector<WatchEvent>& out);
  // At the end of the body: fails when the last event was cut short.
  Status Finish() const;

 private:
  Status Fail(std::string text);

  boost::json::stream_parser parser_;
  std::size_t max_event_bytes_;
  std::size_t event_bytes_ = 0;  // bytes fed to parser_ for the event in progress
  std::string error_;            // set once the stream failed
};

// Checks one decoded JSON text as a watch event and takes it apart.
Result<WatchEvent> ParseWatchEvent(boost::json::value text);

}  // namespace zx::kube
