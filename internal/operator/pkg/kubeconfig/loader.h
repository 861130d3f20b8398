#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pkg/kubeconfig/context.h"
#include "zx/base/result.h"

namespace zephranox::kubeconfig {

// One context that could not be loaded: its name as read (empty when unreadable) and every
// problem found, joined.
struct ContextLoadError {
  std::string ContextName;
  zx::Error Error;
};

// What a loader gives: the contexts in file order, the per-context failures in the same
// order, and the failure of the whole input (no contexts then).
struct LoadResult {
  std::vector<Context> contexts;
  std::vector<ContextLoadError> failures;
  std::optional<zx::Error> error;
};

// The largest kubeconfig file the service reads. Real ones are a few kilobytes, and even with
// many embedded certificates stay far below this.
inline constexpr size_t kMaxKubeconfigSize = 16 * 1024 * 1024;

// Reads only a regular file of at most kMaxKubeconfigSize: anything else (a FIFO, a device, a
// folder) fails without being read, with the code() kNotRegularFile, and a larger file with
// kTooLarge; a missing file has kNotFound.
LoadResult LoadContextsFromFile(const std::string& kubeConfigPath, int source);
LoadResult LoadContextsFromBase64String(const std::string& kubeConfig, int source);
// A ":"-separated list. Missing files and empty pieces are skipped (and logged), as kubectl
// skips them; when no piece exists at all the first piece's read failure fails the call. Any
// other input failure fails the whole call.
LoadResult LoadContextsFromMultipleFiles(const std::string& kubeConfigs, int source);
// `origin` is the file the data was read from ("" for none).
LoadResult loadContextsFromData(const std::string& data, int source, bool skipProxySetup,
                                const std::string& origin = "");

zx::Result<boost::json::value> UnmarshalKubeconfig(const std::string& data);

// Checks one entry of "contexts". On failure the error joins every problem, and the returned
// context holds only the name as read (and the config step's error text in Error).
struct ProcessedContext {
  Context context;
  std::optional<zx::Error> error;
};
ProcessedContext ProcessContext(const boost::json::value& rawContext,
                                const boost::json::object& rawKubeconfig, int source,
                                bool skipProxySetup, const std::string& origin = "");

zx::Error HandleConfigLoadError(const zx::Error& err, const std::string& contextName,
                                const std::string& clusterName, const std::string& userName,
                                const boost::json::object& rawKubeconfig);

// Splits at every ":" (empty pieces kept).
std::vector<std::string> SplitPaths(const std::string& paths);

}  // namespace zephranox::kubeconfig
