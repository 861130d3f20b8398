/*
 * Turns a Kubernetes object's JSON into the flat ResourceDocument the index stores, and derives
 * from that document its JSON form and its search terms. MapResourceToDocument is the one step
 * here that reads the object's metadata to build a document; ToJson and TermsOf work from the
 * document alone, so whatever the mapping drops reaches neither the stored JSON nor the terms.
 * Fields that are missing or of the wrong type become empty values rather than errors. The
 * functions share no state.
 */
#include "pkg/searchindex/document.h"

#include <ctime>

#include "pkg/searchindex/analyzer.h"
#include "pkg/utils/text_forms.h"
#include "zx/base/ascii.h"

namespace zephranox::searchindex {
namespace json = boost::json;

namespace {

// kubectl keeps the whole applied manifest in this annotation, so a Secret's would repeat its
// data.
constexpr std::string_view kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

// A null object, a missing key and a value that is not a string all give "", so callers need no
// checks of their own.
std::string Text(const json::object* o, std::string_view key) {
  if (!o) return {};
  const json::value* v = o->if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A map of texts; empty when missing or when any value is not a text.
std::map<std::string, std::string> TextMap(const json::object* md, std::string_view key) {
  std::map<std::string, std::string> out;
  if (!md) return out;
  const json::value* v = md->if_contains(key);
  if (!v || !v->is_object()) return out;
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_string()) return {};
    out.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

// "2024-05-01T10:00:00Z" (or with an offset); the zero time when unreadable.
std::chrono::system_clock::time_point ParseTime(const std::string& s) {
  // Zeroed first, because strptime sets just the fields its format names.
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return {};
  long offset = 0;
  // Fractions of a second are skipped, not kept: "10:00:00.123Z" reads as 10:00:00.
  if (*end == '.')
    while (*++end >= '0' && *end <= '9') {
    }
  if (*end == '+' || *end == '-') {
    int hh = 0, mm = 0;
    if (std::sscanf(end + 1, "%d:%d", &hh, &mm) != 2) return {};
    // Seconds east of UTC, taken off below: "12:00:00+02:00" gives 7200 and so 10:00:00 UTC.
    offset = (hh * 3600 + mm * 60) * (*end == '-' ? -1 : 1);
  } else if (*end != 'Z') {
    return {};
  }
  const std::time_t t = timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(t);
}

const json::object* Metadata(const json::object& object) {
  const json::value* md = object.if_contains("metadata");
  return md && md->is_object() ? &md->get_object() : nullptr;
}

}  // namespace

// Index::Apply finds a stored document by this text, so a delete has to carry an ID of the same
// form as the put did.
std::string GenerateDocID(const json::object& object, const APIResource& resource) {
  const json::object* md = Metadata(object);
  const std::string ns = Text(md, "namespace");
  const std::string name = Text(md, "name");
  if (!ns.empty()) return ns + ":" + resource.Resource + ":" + name;
  return resource.Resource + ":" + name;
}

ResourceDocument MapResourceToDocument(const json::object& object, const APIResource& resource) {
  const json::object* md = Metadata(object);
  ResourceDocument doc;
  doc.ID = GenerateDocID(object, resource);
  doc.Name = Text(md, "name");
  doc.Namespace = Text(md, "namespace");
  doc.ResourceType = resource.Resource;
  doc.Group = resource.Group;
  doc.Version = resource.Version;
  doc.Namespaced = resource.Namespaced;
  doc.Labels = TextMap(md, "labels");
  doc.Annotations = TextMap(md, "annotations");
  doc.Annotations.erase(std::string(kLastApplied));
  // The empty group is Kubernetes' core group. The annotation keys stay, so a Secret can still be
  // found by them.
  if (resource.Group.empty() && resource.Resource == "secrets")
    for (auto& [key, value] : doc.Annotations) value.clear();
  doc.CreatedAt = ParseTime(Text(md, "creationTimestamp"));
  doc.ResourceVersion = Text(md, "resourceVersion");
  return doc;
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return utils::Rfc3339Nano(t);
}

json::object ToJson(const ResourceDocument& doc) {
  json::object labels, annotations;
  for (const auto& [k, v] : doc.Labels) labels[k] = v;
  for (const auto& [k, v] : doc.Annotations) annotations[k] = v;
  return json::object{{"id", doc.ID},
                      {"name", doc.Name},
                      {"namespace", doc.Namespace},
                      {"resourceType", doc.ResourceType},
                      {"group", doc.Group},
                      {"version", doc.Version},
                      {"namespaced", doc.Namespaced},
                      {"labels", std::move(labels)},
                      {"annotations", std::move(annotations)},
                      {"createdAt", TimeText(doc.CreatedAt)}};
}

DocumentTerms TermsOf(const ResourceDocument& doc) {
  DocumentTerms t;
  AppendTerms(doc.Name, t.name);
  // The catch-all column starts as a copy of the name's terms, so the name is analysed once.
  t.catchall = t.name;
  AppendTerms(doc.Namespace, t.catchall);
  AppendTerms(doc.ResourceType, t.catchall);
  AppendTerms(doc.Group, t.catchall);
  AppendTerms(doc.Version, t.catchall);
  for (const auto& [k, v] : doc.Labels) {
    AppendTerms(k, t.catchall);
    AppendTerms(v, t.catchall);
  }
  for (const auto& [k, v] : doc.Annotations) {
    AppendTerms(k, t.catchall);
    AppendTerms(v, t.catchall);
  }
  // The namespace keeps its letter case while the type is lower-cased; MatchText treats the two
  // filters the same way, and both sides have to change together.
  t.ns = doc.Namespace;
  for (char c : doc.ResourceType) t.resource_type += zx::LowerAscii(c);
  return t;
}

}  // namespace zephranox::searchindex
