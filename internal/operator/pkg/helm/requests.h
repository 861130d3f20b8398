#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zx/base/json_binding.h"
#include "zx/base/result.h"

// The request records of the release routes and their checks.
namespace zephranox::helm {

// The members install and upgrade share.
struct CommonInstallUpdateRequest {
  std::string Name;
  std::string Namespace;
  std::string Description;
  std::string Values;  // standard base64 of the values YAML; empty for none
  std::string Chart;
  std::string Version;
};

struct InstallRequest : CommonInstallUpdateRequest {
  bool CreateNamespace = false;
  bool DependencyUpdate = false;
  static const zx::JsonSchema<InstallRequest>& Schema();
};

struct UpgradeReleaseRequest : CommonInstallUpdateRequest {
  std::optional<bool> Install;  // true installs a release that does not exist yet
  static const zx::JsonSchema<UpgradeReleaseRequest>& Schema();
};

struct RollbackReleaseRequest {
  std::string Name;
  std::string Namespace;
  std::int64_t Revision = 0;
  static const zx::JsonSchema<RollbackReleaseRequest>& Schema();
};

struct UninstallReleaseRequest {
  std::string Name;
  std::string Namespace;
};

// The "required" checks, one line per failing member:
//   Key: 'InstallRequest.CommonInstallUpdateRequest.Description' Error:Field validation for
//   'Description' failed on the 'required' tag
// then the checks that keep every value out of helm's flags: names and namespaces are DNS-1123,
// the chart is "repo/chart" or an https address, the version is constraint text. Failures have
// code() kInvalidArgument.
zx::Status Validate(const InstallRequest& req);
zx::Status Validate(const UpgradeReleaseRequest& req);
zx::Status Validate(const RollbackReleaseRequest& req);

// The single checks, for routes that take a name and a namespace from the query.
zx::Status CheckReleaseName(const std::string& name);
zx::Status CheckNamespace(const std::string& ns);
// "repo/chart" or an https address. An OCI reference fails with
// `unable to lookup chart "<ref>", missing registry client`.
zx::Status CheckChartReference(const std::string& chart);
zx::Status CheckVersion(const std::string& version);
// A description helm can be given: it goes as one argument ("--description=<text>"), and Linux
// refuses to start a program with an argument over 128 KiB (MAX_ARG_STRLEN, its NUL included).
inline constexpr std::size_t kMaxDescriptionBytes = 131072 - sizeof("--description=");
zx::Status CheckDescription(const std::string& description);
// A repository name as helm accepts it and an install can name (no "/", not empty, not "." or
// "..", no blanks, not starting with "-"), that helm reads back as written (no control character,
// U+2028, U+2029, U+FFFE or U+FFFF: helm refuses some and reads the others as line breaks), of
// at most config::kRepositoryNameLimit characters.
zx::Status CheckRepositoryName(const std::string& name);
// A repository address a download can be made from: http or https with a host, and no user or
// password in it (credentials belong in the entry's own members). The refusal's text shows the
// address with its password redacted. Failures have code() kInvalidArgument.
zx::Status CheckRepositoryURL(const std::string& url);

// The values of a request: the base64 decoded and the YAML read, so that a bad text fails the
// action before any cluster call. Empty gives no values (nullopt).
zx::Result<std::optional<std::string>> DecodeValues(const std::string& values);

}  // namespace zephranox::helm
