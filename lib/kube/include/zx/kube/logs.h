#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zx/base/result.h"
#include "zx/kube/transport.h"

namespace zx::kube {

struct LogOptions {
  std::string container;
  bool follow = false;
  bool previous = false;
  bool timestamps = false;
  std::optional<std::int64_t> tail_lines;
  std::optional<std::int64_t> since_seconds;
  std::optional<std::int64_t> limit_bytes;
};

// The log of a pod's container as a streamed body: with `follow` it goes on until the
// container ends or the stream is cancelled. A refused request is the typed API error.
asio::awaitable<Result<std::unique_ptr<ResponseStream>>> StreamPodLogs(
    Transport& transport, const std::string& ns, const std::string& pod, const LogOptions& options,
    std::shared_ptr<Cancellation> cancel = nullptr);

}  // namespace zx::kube
