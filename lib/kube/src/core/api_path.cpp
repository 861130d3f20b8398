/*
 * Builds the request paths, query strings and selectors sent to the API server. ApiPath and
 * LabelSelector are chains that check each piece as it is added, keep the first error, ignore
 * later pieces and report that error from Build, so callers need to check only once. FieldSelector
 * and Query do no checking and only escape. Selectors come out as plain text; percent-encoding
 * them is the work of Query::Encode.
 */
#include "zx/kube/api_path.h"

#include <algorithm>
#include <cctype>

namespace zx::kube {

namespace {
// Takes an unsigned char because isalnum is undefined for negative values, which bytes above 127
// would be as a signed char.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
const char kHex[] = "0123456789ABCDEF";
// The high four bits give the first digit and the low four the second: '/' is 0x2F, so 2 and 15
// give "%2F".
void Pct(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The server's own rule for names used as path segments.
std::string SegmentProblem(std::string_view s) {
  if (s.empty()) return "may not be empty";
  // Escaping cannot help here, as a dot is an unreserved character, and URL normalisation would
  // fold these segments into a different path.
  if (s == "." || s == "..") return "may not be '" + std::string(s) + "'";
  if (s.find('/') != std::string_view::npos) return "may not contain '/'";
  // Refused although it could be written as %25, so a name that arrives already escaped, like
  // "a%2Fb", is reported and not escaped twice.
  if (s.find('%') != std::string_view::npos) return "may not contain '%'";
  return "";
}
}  // namespace

// Leaves the punctuation that RFC 3986 allows in a path segment as it is. It rejects nothing, so
// '.' and '..' pass through unchanged; callers test for those first.
std::string EscapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || std::string_view(":@!$&'()*+,;=").find(c) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      Pct(out, c);
  }
  return out;
}

// Form encoding: a space becomes '+', so a real plus has to become %2B. "a b+c" gives "a+b%2Bc".
std::string EscapeQueryValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      Pct(out, c);
  }
  return out;
}

// The core group has an empty name and its own root: "" with "v1" gives /api/v1, "apps" with "v1"
// gives /apis/apps/v1.
ApiPath ApiPath::For(std::string_view group, std::string_view version) {
  ApiPath p;
  if (group.empty()) {
    p.path_ = "/api";
  } else {
    p.path_ = "/apis";
    p.Segment(group, "group");
  }
  p.Segment(version, "version");
  return p;
}

// The order of the calls is the order in the URL: apps/v1 deployments, namespace "dev", name
// "web", subresource "status" give /apis/apps/v1/namespaces/dev/deployments/web/status. Empty
// namespace, name or subresource are left out, but an empty resource is an error.
ApiPath ApiPath::For(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                     std::string_view subresource) {
  ApiPath p = For(gvr.group, gvr.version);
  p.Namespace(ns).Resource(gvr.resource);
  if (!name.empty()) p.Name(name);
  if (!subresource.empty()) p.Subresource(subresource);
  return p;
}

ApiPath& ApiPath::Segment(std::string_view segment, std::string_view what) {
  // Keeps the first error, which names the piece that really went wrong.
  if (!error_.empty()) return *this;
  if (std::string problem = SegmentProblem(segment); !problem.empty()) {
    error_ = "invalid " + std::string(what) + " \"" + std::string(segment) + "\": " + problem;
    return *this;
  }
  path_ += '/';
  path_ += EscapePathSegment(segment);
  return *this;
}

ApiPath& ApiPath::Namespace(std::string_view ns) {
  // No namespace means a cluster-scoped resource or a request across all namespaces, so the whole
  // pair of segments is dropped.
  if (ns.empty()) return *this;
  // Added directly since it is a fixed word. If the namespace then fails its check, the half-built
  // path does no harm, because Build returns the error instead.
  path_ += error_.empty() ? "/namespaces" : "";
  return Segment(ns, "namespace");
}
ApiPath& ApiPath::Resource(std::string_view r) { return Segment(r, "resource"); }
ApiPath& ApiPath::Name(std::string_view n) { return Segment(n, "resource name"); }
ApiPath& ApiPath::Subresource(std::string_view s) { return Segment(s, "subresource"); }

Result<std::string> ApiPath::Build() const {
  if (!error_.empty()) return Error(error_).WithCode(zx::ErrorCode::kInvalidArgument);
  if (path_.empty()) return std::string("/");
  return path_;
}

// Splits the path at '/', decodes each segment once, checks the decoded form and escapes it again.
// The result is therefore normalised: "/api/v1/%70ods" returns "/api/v1/pods".
Result<std::string> ApiPath::CheckRaw(std::string_view raw) {
  auto bad = [&](const std::string& why) {
    return Error("invalid path \"" + std::string(raw) + "\": " + why)
        .WithCode(zx::ErrorCode::kInvalidArgument);
  };
  if (raw.empty() || raw[0] != '/') return bad("must begin with '/'");
  if (raw.find_first_of("?#") != std::string_view::npos) return bad("may not hold a query");
  std::string out;
  // Starts after the leading slash. Empty segments are kept, so "/" stays "/" and "/api/" keeps
  // its final slash.
  std::size_t i = 1;
  while (true) {
    std::size_t end = raw.find('/', i);
    std::string_view seg =
        raw.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    // Decode escapes to check what the server will see.
    std::string decoded;
    for (std::size_t k = 0; k < seg.size(); ++k) {
      if (seg[k] == '%') {
        // Two digits must follow within this segment: "%4" fails with k = 0 and size 2, "%41"
        // passes with size 3.
        if (k + 2 >= seg.size()) return bad("bad escape");
        // Checked before std::stoi, which throws on text such as "zz" and would accept a sign or
        // leading space.
        if (!IsHex(seg[k + 1]) || !IsHex(seg[k + 2])) return bad("bad escape");
        decoded += static_cast<char>(std::stoi(std::string(seg.substr(k + 1, 2)), nullptr, 16));
        // Skips the two digits; the loop's own step passes the '%'.
        k += 2;
      } else {
        decoded += seg[k];
      }
    }
    // Tested after decoding so that "%2e%2e" is caught like "..". Only one level is decoded:
    // "%252e" becomes "%2e" and is written back as "%252e".
    if (decoded == "." || decoded == "..") return bad("may not hold '.' or '..' segments");
    // The segment holds no raw slash, so one found here came from %2F and would change how the
    // path splits.
    if (decoded.find('/') != std::string::npos) return bad("may not hold an escaped '/'");
    out += '/';
    out += EscapePathSegment(decoded);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return out;
}

Query& Query::Add(std::string key, std::string value) {
  params_.emplace_back(std::move(key), std::move(value));
  return *this;
}

// Sorts a copy by key, so the same parameters give the same text in whatever order the keys were
// added. The sort is stable: values under a repeated key keep their order.
std::string Query::Encode() const {
  auto sorted = params_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += EscapeQueryValue(k);
    out += '=';
    out += EscapeQueryValue(v);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// selectors

namespace {
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsLabelOf(std::string_view part) {
  // The empty test comes first because front() and back() need at least one character.
  if (part.empty() || !IsLowerAlnum(part.front()) || !IsLowerAlnum(part.back())) return false;
  return std::all_of(part.begin(), part.end(), [](char c) { return IsLowerAlnum(c) || c == '-'; });
}
}  // namespace

bool IsDNS1123Label(std::string_view name) { return name.size() <= 63 && IsLabelOf(name); }

// Only the whole name has a length limit here; a single part may exceed 63 characters. An empty
// part fails, so "a..b", "a." and "" are all refused.
bool IsDNS1123Subdomain(std::string_view name) {
  if (name.size() > 253) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    if (!IsLabelOf(name.substr(start, dot == std::string_view::npos ? name.npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

namespace {
bool IsLabelChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}
// name part: at most 63 characters, alphanumeric at both ends, [-_.A-Za-z0-9] inside.
bool ValidName(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  if (!std::isalnum(static_cast<unsigned char>(s.front())) ||
      !std::isalnum(static_cast<unsigned char>(s.back())))
    return false;
  return std::all_of(s.begin(), s.end(), IsLabelChar);
}
// Splits at the first slash, so "example.com/tier" has prefix "example.com" and name "tier". A
// second slash lands in the name part and is refused there, as is an empty prefix by the subdomain
// check. An empty result means the key is valid.
std::string KeyProblem(std::string_view key) {
  auto slash = key.find('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (slash != std::string_view::npos && !IsDNS1123Subdomain(key.substr(0, slash)))
    return "invalid label key \"" + std::string(key) + "\": prefix must be a DNS subdomain";
  if (!ValidName(name, 63))
    return "invalid label key \"" + std::string(key) +
           "\": name part must consist of alphanumeric characters, '-', '_' or '.', and must "
           "start and end with an alphanumeric character";
  return "";
}
std::string ValueProblem(std::string_view v) {
  // An empty label value is legal, unlike an empty key.
  if (v.empty()) return "";
  if (!ValidName(v, 63))
    return "invalid label value: \"" + std::string(v) +
           "\": a valid label must be an empty string or consist of alphanumeric characters, "
           "'-', '_' or '.', and must start and end with an alphanumeric character";
  return "";
}
}  // namespace

// These return from the method that uses them, so they work only inside LabelSelector's chaining
// methods. The key check must come first: it alone stops on an earlier error, which the value
// check would overwrite.
#define ZX_CHECK_KEY(key)                     \
  if (!error_.empty()) return *this;          \
  if (auto p = KeyProblem(key); !p.empty()) { \
    error_ = p;                               \
    return *this;                             \
  }
#define ZX_CHECK_VALUE(v)                     \
  if (auto p = ValueProblem(v); !p.empty()) { \
    error_ = p;                               \
    return *this;                             \
  }

LabelSelector& LabelSelector::Equals(std::string key, std::string value) {
  ZX_CHECK_KEY(key);
  ZX_CHECK_VALUE(value);
  parts_.push_back(key + "=" + value);
  return *this;
}
LabelSelector& LabelSelector::NotEquals(std::string key, std::string value) {
  ZX_CHECK_KEY(key);
  ZX_CHECK_VALUE(value);
  parts_.push_back(key + "!=" + value);
  return *this;
}
LabelSelector& LabelSelector::SetTerm(std::string key, std::vector<std::string> values,
                                      const char* op) {
  ZX_CHECK_KEY(key);
  std::string list;
  // Sorted so that equal sets give equal text: "env" with {"b", "a"} becomes "env in (a,b)".
  std::sort(values.begin(), values.end());
  for (const auto& v : values) {
    ZX_CHECK_VALUE(v);
    list += (list.empty() ? "" : ",") + v;
  }
  if (values.empty()) {
    error_ = "for 'in', 'notin' operators, values set can't be empty";
    return *this;
  }
  parts_.push_back(key + " " + op + " (" + list + ")");
  return *this;
}
LabelSelector& LabelSelector::In(std::string key, std::vector<std::string> values) {
  return SetTerm(std::move(key), std::move(values), "in");
}
LabelSelector& LabelSelector::NotIn(std::string key, std::vector<std::string> values) {
  return SetTerm(std::move(key), std::move(values), "notin");
}
LabelSelector& LabelSelector::Exists(std::string key) {
  ZX_CHECK_KEY(key);
  parts_.push_back(key);
  return *this;
}
LabelSelector& LabelSelector::DoesNotExist(std::string key) {
  ZX_CHECK_KEY(key);
  parts_.push_back("!" + key);
  return *this;
}
#undef ZX_CHECK_KEY
#undef ZX_CHECK_VALUE

// Commas join the terms, and an object must meet all of them. With no terms the result is empty,
// which selects everything.
Result<std::string> LabelSelector::Build() const {
  if (!error_.empty()) return Error(error_);
  std::string out;
  for (const auto& p : parts_) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Comma and '=' separate terms in a field selector, and the backslash is the escape itself, so
// each gets a backslash in front: "a,b" becomes "a\,b".
std::string EscapeFieldSelectorValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

// The field goes in unescaped and unchecked, so it must be a plain field path such as
// metadata.name.
FieldSelector& FieldSelector::Equals(std::string field, std::string_view value) {
  parts_.push_back(field + "=" + EscapeFieldSelectorValue(value));
  return *this;
}
FieldSelector& FieldSelector::NotEquals(std::string field, std::string_view value) {
  parts_.push_back(field + "!=" + EscapeFieldSelectorValue(value));
  return *this;
}
std::string FieldSelector::Build() const {
  std::string out;
  for (const auto& p : parts_) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace zx::kube
