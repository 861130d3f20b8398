#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "zx/base/result.h"
#include "zx/kube/rest_client.h"

// helm's release records as the "secret" driver stores them: one Secret per revision, named
// "sh.helm.release.v1.<name>.v<revision>", labelled owner=helm, name, status and version, whose
// data "release" holds base64 of gzip of the release's JSON.
namespace zx::helm {

// helm's list states.
enum ListState : std::uint32_t {
  kDeployed = 1,
  kUninstalled = 2,
  kUninstalling = 4,
  kPendingInstall = 8,
  kPendingUpgrade = 16,
  kPendingRollback = 32,
  kSuperseded = 64,
  kFailed = 128,
  kListAll = 255,
};

// The state bit of a status name ("deployed", "pending-install", ...); 0 for any other.
std::uint32_t StateOf(std::string_view status);

// One decoded revision.
struct StoredRelease {
  std::string name;
  std::string ns;
  std::int64_t version = 0;
  std::string status;              // info.status
  std::int64_t last_deployed = 0;  // info.last_deployed, whole seconds since the epoch
  boost::json::object record;      // the release in helm's JSON form, members as stored
};

// The release of a Secret's "release" value (the text after the API's own base64 is undone):
// base64, then gzip when it starts with gzip's magic, then JSON. Texts of the failures name the
// step ("decoding release: ...").
Result<StoredRelease> DecodeRelease(std::string_view value);
// The reverse: the "release" value for a record (gzip, then base64).
Result<std::string> EncodeRelease(const boost::json::object& record);
// The release of one Secret object as the API returns it.
Result<StoredRelease> ReleaseFromSecret(const boost::json::object& secret);

// helm list's options.
struct ListRules {
  std::uint32_t state_mask = kDeployed | kFailed;
  bool by_date = false;
  std::int64_t limit = 0;   // > 0 cuts the list
  std::int64_t offset = 0;  // > 0 skips
  std::string filter;       // a regular expression a name must match (anywhere in it)
};

// helm's list rules over every revision: the filter, then only the latest revision of each
// release (every revision when the mask is superseded alone), then the state mask, then the
// order (name; or last deployment, oldest first), then the offset and limit. A filter that is
// not a valid expression fails; RE2 matches in linear time, whatever the pattern.
Result<std::vector<StoredRelease>> ApplyListRules(std::vector<StoredRelease> all,
                                                  const ListRules& rules);

// Reads release Secrets through the API.
class ReleaseReader {
 public:
  explicit ReleaseReader(std::shared_ptr<const zx::kube::RestClient> client)
      : client_(std::move(client)) {}

  // Every revision of every release in `ns` ("" for all namespaces). Secrets that do not
  // decode are skipped.
  boost::asio::awaitable<Result<std::vector<StoredRelease>>> All(std::string ns) const;
  // Every revision of one release, oldest first; empty when none exists.
  boost::asio::awaitable<Result<std::vector<StoredRelease>>> History(std::string ns,
                                                                     std::string name) const;

 private:
  boost::asio::awaitable<Result<std::vector<StoredRelease>>> List(std::string ns,
                                                                  std::string selector) const;
  std::shared_ptr<const zx::kube::RestClient> client_;
};

// The release as the routes answer it: helm's JSON form without the labels.
boost::json::object ReleaseJson(const StoredRelease& release);

}  // namespace zx::helm
