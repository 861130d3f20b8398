#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zx/base/result.h"
#include "zx/vulscan/reference.h"
#include "zx/vulscan/registry.h"
#include "zx/vulscan/squash.h"

// The container engine's image store, read over the engine's API on its unix socket before any
// registry is asked: an image the engine holds is exported as a docker-archive
// (GET /images/<name>/get) and its layers squashed in the order its manifest.json lists them.
// The archive is streamed into an unnamed temporary file (mode 0600, removed from its folder at
// once, runs of zeros left as holes) and read from there one layer at a time, so an image of
// any size takes no more memory than the tree it squashes to. Engines reached over TCP and
// containerd's store are not read.
namespace zx::vulscan {

// The engine's socket: the path of a "unix://" DOCKER_HOST, else /var/run/docker.sock when
// DOCKER_HOST is unset; empty when DOCKER_HOST names another kind of address.
std::string EngineSocketPath(std::string_view docker_host);

struct EngineOptions {
  std::string socket;
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::function<bool()> cancelled;
  uint64_t max_archive_bytes = 4ull << 30;
  // The folder of the temporary copy of the export; empty: $TMPDIR, else /tmp.
  std::string temp_dir;
  ContentPolicy policy;
  SquashLimits limits;
};

// The image from the engine. None when there is no engine (no socket, nobody listening) or the
// engine does not hold the image; errors when the engine's answer or archive is unusable.
Result<std::optional<PulledImage>> PullFromEngine(const Reference& ref,
                                                  const EngineOptions& options);

}  // namespace zx::vulscan
