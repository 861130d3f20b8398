/*
 * Describes how the release requests are read from JSON and refuses bad members before they are
 * used. Each Schema ties JSON names to members. Validate works in two passes: first it gathers a
 * line for every missing required member, and only when there are none does it check the form of
 * the values, stopping at the first bad one. The single checks are also usable alone, as are the
 * repository checks, which no Validate calls. DecodeValues is a separate step, since Validate does
 * not look at the values text.
 */
#include "pkg/helm/requests.h"

#include <cctype>
#include <regex>
#include <vector>

#include <boost/url/parse.hpp>

#include "pkg/config/name_limits.h"
#include "zx/base/redact.h"
#include "zx/kube/api_path.h"
#include "zx/kube/kubeconfig.h"
#include "zx/kube/yaml.h"

namespace zephranox::helm {
namespace {

// The code set here marks a refusal as the caller's bad input; the checks below build their
// failures through it, while DecodeValues does not.
zx::Error Invalid(std::string text) {
  return zx::Error(std::move(text)).WithCode(zx::ErrorCode::kInvalidArgument);
}

std::string Required(const std::string& path, const std::string& field) {
  return "Key: '" + path + "' Error:Field validation for '" + field +
         "' failed on the 'required' tag";
}

// Appends to `lines` rather than returning at the first gap, so a request with both Chart and
// Version empty yields two lines. Values is left out because an empty one is allowed and means no
// values. The order of the table is the order of the lines.
void CheckCommon(const std::string& record, const CommonInstallUpdateRequest& r,
                 std::vector<std::string>& lines) {
  const std::string base = record + ".CommonInstallUpdateRequest.";
  const std::pair<const char*, const std::string*> members[] = {{"Name", &r.Name},
                                                                {"Namespace", &r.Namespace},
                                                                {"Description", &r.Description},
                                                                {"Chart", &r.Chart},
                                                                {"Version", &r.Version}};
  for (const auto& [field, value] : members) {
    if (value->empty()) lines.push_back(Required(base + field, field));
  }
}

zx::Status Join(const std::vector<std::string>& lines) {
  if (lines.empty()) return zx::Ok();
  std::string text;
  // The separator is added only once text holds something, so two lines give "a\nb" with no
  // newline at either end.
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  return Invalid(text);
}

zx::Status CheckValues(const CommonInstallUpdateRequest& r) {
  // Unlike the required pass, this one reports a single failure: with a bad name and a bad
  // version, only the name is named.
  if (auto s = CheckReleaseName(r.Name); !s) return s;
  if (auto s = CheckNamespace(r.Namespace); !s) return s;
  if (auto s = CheckChartReference(r.Chart); !s) return s;
  if (auto s = CheckDescription(r.Description); !s) return s;
  return CheckVersion(r.Version);
}

// A member of the shared base as a member of the derived record (the binder's table takes
// members of its own record type).
template <class D, class M, class B>
M D::*As(M B::*member) {
  // A pointer to an inherited member, such as &InstallRequest::Name, has the base's type, and
  // template deduction would not convert it. Returning it as M D::* applies the implicit
  // base-to-derived conversion; D is named by the caller, M and B are deduced.
  return member;
}

}  // namespace

const zx::JsonSchema<InstallRequest>& InstallRequest::Schema() {
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid. CreateNamespace and DependencyUpdate are declared in InstallRequest itself and need no
  // As.
  static const zx::JsonSchema<InstallRequest> schema =
      zx::JsonSchema<InstallRequest>()
          .Field("name", As<InstallRequest>(&InstallRequest::Name))
          .Field("namespace", As<InstallRequest>(&InstallRequest::Namespace))
          .Field("description", As<InstallRequest>(&InstallRequest::Description))
          .Field("values", As<InstallRequest>(&InstallRequest::Values))
          .Field("chart", As<InstallRequest>(&InstallRequest::Chart))
          .Field("version", As<InstallRequest>(&InstallRequest::Version))
          .Field("createNamespace", &InstallRequest::CreateNamespace)
          .Field("dependencyUpdate", &InstallRequest::DependencyUpdate);
  return schema;
}

const zx::JsonSchema<UpgradeReleaseRequest>& UpgradeReleaseRequest::Schema() {
  static const zx::JsonSchema<UpgradeReleaseRequest> schema =
      zx::JsonSchema<UpgradeReleaseRequest>()
          .Field("name", As<UpgradeReleaseRequest>(&UpgradeReleaseRequest::Name))
          .Field("namespace", As<UpgradeReleaseRequest>(&UpgradeReleaseRequest::Namespace))
          .Field("description", As<UpgradeReleaseRequest>(&UpgradeReleaseRequest::Description))
          .Field("values", As<UpgradeReleaseRequest>(&UpgradeReleaseRequest::Values))
          .Field("chart", As<UpgradeReleaseRequest>(&UpgradeReleaseRequest::Chart))
          .Field("version", As<UpgradeReleaseRequest>(&UpgradeReleaseRequest::Version))
          .Field("install", &UpgradeReleaseRequest::Install);
  // A member added to the shared base has to be listed in this table and in InstallRequest's, as
  // neither takes the base's members over by itself.
  return schema;
}

const zx::JsonSchema<RollbackReleaseRequest>& RollbackReleaseRequest::Schema() {
  static const zx::JsonSchema<RollbackReleaseRequest> schema =
      zx::JsonSchema<RollbackReleaseRequest>()
          .Field("name", &RollbackReleaseRequest::Name)
          .Field("namespace", &RollbackReleaseRequest::Namespace)
          .Field("revision", &RollbackReleaseRequest::Revision);
  return schema;
}

zx::Status Validate(const InstallRequest& req) {
  std::vector<std::string> lines;
  CheckCommon("InstallRequest", req, lines);
  // Missing members are answered together here, before any value's form is judged.
  if (auto s = Join(lines); !s) return s;
  return CheckValues(req);
}

zx::Status Validate(const UpgradeReleaseRequest& req) {
  std::vector<std::string> lines;
  CheckCommon("UpgradeReleaseRequest", req, lines);
  if (auto s = Join(lines); !s) return s;
  return CheckValues(req);
}

zx::Status Validate(const RollbackReleaseRequest& req) {
  std::vector<std::string> lines;
  // This record has no shared base, so its paths lack the middle part that CheckCommon puts in.
  if (req.Name.empty()) lines.push_back(Required("RollbackReleaseRequest.Name", "Name"));
  if (req.Namespace.empty())
    lines.push_back(Required("RollbackReleaseRequest.Namespace", "Namespace"));
  // Revision defaults to 0, so a revision left out and one given as 0 are both reported as
  // missing. A value of -1 passes this line and is refused below with its own text.
  if (req.Revision == 0) lines.push_back(Required("RollbackReleaseRequest.Revision", "Revision"));
  if (auto s = Join(lines); !s) return s;
  if (req.Revision < 0)
    return Invalid("invalid revision " + std::to_string(req.Revision) + ": must be above 0");
  if (auto s = CheckReleaseName(req.Name); !s) return s;
  return CheckNamespace(req.Namespace);
}

zx::Status CheckReleaseName(const std::string& name) {
  // helm's own rule: a DNS-1123 subdomain of at most 53 characters.
  const bool ok = name.size() <= 53 && zx::kube::IsDNS1123Subdomain(name);
  if (ok) return zx::Ok();
  return Invalid(
      "invalid release name \"" + name +
      "\": lower-case letters, digits, '-' and '.', starting and ending with a letter or "
      "digit, at most 53 characters");
}

zx::Status CheckNamespace(const std::string& ns) {
  if (zx::kube::IsDNS1123Label(ns)) return zx::Ok();
  return Invalid("invalid namespace \"" + ns +
                 "\": lower-case letters, digits and '-', starting and ending with a letter or "
                 "digit, at most 63 characters");
}

zx::Status CheckChartReference(const std::string& chart) {
  // Both parts must start with a letter or digit, so a reference of this form cannot start with
  // '-' and be read as a flag. regex_match needs the whole text to fit, so "a/b/c" fails.
  static const std::regex repo_chart("[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*");
  static const std::regex https("https://[^\\s\"'\\\\]+");
  // Tested ahead of the patterns so that an OCI reference gets its own message; neither pattern
  // would take it, and it would end in the general refusal.
  if (chart.rfind("oci://", 0) == 0) {
    return Invalid("unable to lookup chart \"" + chart + "\", missing registry client");
  }
  if (std::regex_match(chart, repo_chart) || std::regex_match(chart, https)) return zx::Ok();
  return Invalid("invalid chart reference \"" + chart +
                 "\": give \"<repository>/<chart>\" or an https address");
}

zx::Status CheckVersion(const std::string& version) {
  // The first character's set lacks '-', which the later ones allow: "1.2.3-rc1" and ">=1.0 <2.0"
  // pass, "-1" does not. At least one character is needed, so an empty version fails.
  static const std::regex constraint("[0-9A-Za-z.+~^*<>=!,| ][0-9A-Za-z.+~^*<>=!,| -]*");
  if (version.size() <= 128 && std::regex_match(version, constraint)) return zx::Ok();
  return Invalid("invalid chart version \"" + version +
                 "\": give a version or a version constraint");
}

zx::Status CheckDescription(const std::string& description) {
  // The limit is 131072 less 15, the 14 characters of the flag and its NUL, which gives 131057. It
  // counts bytes, so text outside ASCII reaches it with fewer characters.
  if (description.size() <= kMaxDescriptionBytes) return zx::Ok();
  return Invalid("description too long: " + std::to_string(description.size()) +
                 " bytes, at most " + std::to_string(kMaxDescriptionBytes));
}

zx::Status CheckRepositoryName(const std::string& name) {
  // The empty test must stay ahead of front(), which is undefined on an empty string.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
      name.front() == '-' || name.find_first_of("\r\n\t ") != std::string::npos)
    return Invalid("invalid repository name \"" + name + "\"");
  // CheckLength answers with the reason as text; an empty answer means the name fits.
  if (std::string too_long =
          config::CheckLength("repository name", name, config::kRepositoryNameLimit);
      !too_long.empty())
    return Invalid("invalid repository name: " + too_long);
  if (zx::kube::HasYamlControlCharacter(name))
    return Invalid("invalid repository name \"" + name +
                   "\": control characters (U+0000 to U+001F, U+007F to U+009F), U+2028, U+2029, "
                   "U+FFFE and U+FFFF are not allowed");
  return zx::Ok();
}

zx::Status CheckRepositoryURL(const std::string& url) {
  // Every refusal goes through here so that a password in the address is redacted before it
  // reaches the error text.
  auto refuse = [&](const std::string& why) {
    return Invalid("invalid repository URL \"" + zx::RedactURLCredentials(url) + "\": " + why);
  };
  // An absolute URI in this grammar has no fragment, so an address with "#..." is refused along
  // with relative ones.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return refuse("not an absolute URL");
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "http") return refuse("only http and https are allowed");
  // Tests for the userinfo part as a whole, so a user name without a password is refused too.
  if (parsed->has_userinfo()) return refuse("give credentials apart, not in the URL");
  if (parsed->host().empty()) return refuse("no host");
  return zx::Ok();
}

zx::Result<std::optional<std::string>> DecodeValues(const std::string& values) {
  // Must come before decoding: no values is a valid request and gives nullopt, not an error.
  if (values.empty()) return std::optional<std::string>{};
  auto text = zx::kube::Base64Decode(values);
  if (!text) return zx::Error("decoding values", text.error());
  auto parsed = zx::kube::ParseYaml(*text);
  if (!parsed) return zx::Error("unmarshalling values", parsed.error());
  // A document that reads as null is let through and its text handed on; a list or a plain scalar
  // is refused, as the top level has to be a map.
  if (!parsed->is_null() && !parsed->is_object()) {
    return zx::Error("unmarshalling values: the values are not a map");
  }
  // Parsing served only as a check: the decoded text is returned as the user wrote it, with its
  // comments and key order.
  return std::optional<std::string>(std::move(*text));
}

}  // namespace zephranox::helm
