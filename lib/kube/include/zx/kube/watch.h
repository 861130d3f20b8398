#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zx/base/result.h"
#include "zx/kube/api_path.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/transport.h"
#include "zx/kube/watch_decoder.h"

namespace zx::kube {

// The events of one watch, read one at a time. Not thread-safe except Cancel().
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // The next event, or none at the clean end of the stream (the server's timeoutSeconds, or the
  // server closing it between events). An ERROR event ends the stream as its typed API error
  // (IsGone() for a 410 "Expired" or "Gone"); a stream cut inside an event or broken by the
  // connection is an error as well. Never ADDED/MODIFIED/DELETED/BOOKMARK after an error.
  virtual asio::awaitable<Result<std::optional<WatchEvent>>> Next() = 0;
  // Ends the watch; a pending Next ends with code() kCancelled. Thread-safe.
  virtual void Cancel() = 0;
};

// Starts a watch of a collection (ResourceClient::Path() gives it) with the list options that
// apply to watches: resource_version (empty: now, "0": any, with synthetic ADDED events),
// label and field selectors, allow_watch_bookmarks, timeout_seconds, send_initial_events.
// A refused watch is the typed API error of the answer (IsGone() for HTTP 410).
asio::awaitable<Result<std::unique_ptr<WatchStream>>> Watch(
    Transport& transport, const ApiPath& collection, const ListOptions& options,
    std::shared_ptr<Cancellation> cancel = nullptr);

// A watch over an already opened response body.
std::unique_ptr<WatchStream> WatchStreamFromBody(std::unique_ptr<ResponseStream> body);

}  // namespace zx::kube
