#pragma once

#include <memory>

#include "pkg/utils/queue.h"

namespace zephranox::stateless {
class ClusterManager;
}

// Process-wide values of the handlers, set once by SetupRouter before the server accepts
// requests and only read afterwards.
namespace zephranox::handlers {

// The one background operation queue (3 workers), served to the features that queue work.
inline std::shared_ptr<utils::Queue> operationQueue;

// The one cluster manager: turns requests into context keys.
inline std::shared_ptr<stateless::ClusterManager> clusterManager;

}  // namespace zephranox::handlers
