#pragma once

// The self-updater: checks the configured endpoint (https only) for a release manifest, downloads
// the update, verifies its minisign signature against the built-in public key and only then
// installs it.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "zx/desktop/plugins/plugins.h"

namespace zx::desktop {

struct UpdateInfo {
  std::string version;
  std::string url;
  std::string signature;
  boost::json::value raw;
  std::string date, notes;
};

// Progress of a download, in the order they happen: {"event":"Started","data":{"contentLength":
// n or null}}, then {"event":"Progress","data":{"chunkLength":n}} for each piece of the body,
// then {"event":"Finished"} once the whole body is in.
using DownloadEvents = std::function<void(const boost::json::value&)>;

class Updater {
 public:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}

  // The check's answer: null when there is no newer version, otherwise
  // {rid, currentVersion, version, date, body, rawJson}.
  Result<boost::json::value> Check();
  // Downloads the update `rid` and verifies it; the verified bytes are kept for Install.
  Status Download(std::uint64_t rid, const DownloadEvents& events = {});
  // Installs the verified download of `rid`.
  Status Install(std::uint64_t rid);

 private:
  Result<std::string> Fetch(const std::string& url, bool json, const DownloadEvents& events = {});

  UpdaterOptions options_;
  std::mutex mu_;  // guards below
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, UpdateInfo> updates_;
  std::map<std::uint64_t, std::string> verified_;
};

}  // namespace zx::desktop
