#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zx/base/result.h"

namespace zx::kube {

struct GroupVersionResource {
  std::string group;     // "" for the core group
  std::string version;   // "v1"
  std::string resource;  // plural, lower case: "pods"
  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  bool operator==(const GroupVersionResource&) const = default;
};

// The one builder of API paths. Every segment is checked (not empty, not "." or "..", no "/" or
// "%") and percent-encoded; the first bad segment makes Build() fail with a text such as
// `invalid resource name "a/b": may not contain '/'`. No other code formats API paths.
class ApiPath {
 public:
  ApiPath() = default;
  // "/api/v1" for the core group, else "/apis/<group>/<version>".
  static ApiPath For(std::string_view group, std::string_view version);
  static ApiPath For(const GroupVersionResource& gvr, std::string_view ns = "",
                     std::string_view name = "", std::string_view subresource = "");

  // Appends "namespaces/<ns>" when ns is not empty.
  ApiPath& Namespace(std::string_view ns);
  ApiPath& Resource(std::string_view resource);
  ApiPath& Name(std::string_view name);
  ApiPath& Subresource(std::string_view subresource);
  // Any fixed or outside segment, with the same checks, named `what` in the error.
  ApiPath& Segment(std::string_view segment, std::string_view what = "path segment");

  // The encoded path ("/api/v1/namespaces/default/pods"), or the first validation failure.
  Result<std::string> Build() const;
  bool ok() const { return error_.empty(); }

  // A raw path given as text (for example "/apis/metrics.k8s.io/v1beta1/pods"): it must begin
  // with "/", have no "." or ".." segment and no query or fragment; each segment is re-encoded
  // (an existing %XX escape is kept).
  static Result<std::string> CheckRaw(std::string_view raw_path);

 private:
  std::string path_;
  std::string error_;
};

// Kubernetes name rules. A DNS-1123 label (namespaces, containers, services) has at most 63
// lower-case letters, digits and '-', and starts and ends with a letter or digit. A DNS-1123
// subdomain (most object names, pods among them) has at most 253 characters: such labels
// joined by '.'.
bool IsDNS1123Label(std::string_view name);
bool IsDNS1123Subdomain(std::string_view name);

// Percent-encodes one path segment (unreserved characters and ":@!$&'()*+,;=" stay).
std::string EscapePathSegment(std::string_view segment);
// Encodes a query value as URL query escaping does: space as "+", everything outside the
// unreserved set as %XX.
std::string EscapeQueryValue(std::string_view value);

// Query parameters, encoded sorted by key (values of a key in the order added).
class Query {
 public:
  Query& Add(std::string key, std::string value);
  Query& AddIf(bool cond, std::string key, std::string value) {
    return cond ? Add(std::move(key), std::move(value)) : *this;
  }
  bool empty() const { return params_.empty(); }
  // "a=1&b=x%3Dy" (no leading "?"), or "" when empty.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// Label selectors built from parts, with keys and values checked as label keys and values.
// Build() gives "app=web,tier in (a,b),x,!y".
class LabelSelector {
 public:
  LabelSelector& Equals(std::string key, std::string value);
  LabelSelector& NotEquals(std::string key, std::string value);
  LabelSelector& In(std::string key, std::vector<std::string> values);
  LabelSelector& NotIn(std::string key, std::vector<std::string> values);
  LabelSelector& Exists(std::string key);
  LabelSelector& DoesNotExist(std::string key);
  Result<std::string> Build() const;

 private:
  // One "key in (a,b)" / "key notin (a,b)" term.
  LabelSelector& SetTerm(std::string key, std::vector<std::string> values, const char* op);
  std::vector<std::string> parts_;
  std::string error_;
};

// Field selectors ("metadata.name=x,status.phase!=Running"); values are escaped ("\", "," and
// "=" get a backslash) so no value can add a term.
class FieldSelector {
 public:
  FieldSelector& Equals(std::string field, std::string_view value);
  FieldSelector& NotEquals(std::string field, std::string_view value);
  std::string Build() const;

 private:
  std::vector<std::string> parts_;
};
std::string EscapeFieldSelectorValue(std::string_view value);

}  // namespace zx::kube
