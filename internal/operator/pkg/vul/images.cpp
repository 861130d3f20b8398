/*
 * Reads Kubernetes objects as loosely typed JSON, lists the images they run and finds the
 * workloads that use one image, then turns those records and the scanner's entries into reply
 * JSON. The small readers at the top accept null and wrong types and give null, empty text or
 * zero, so the functions above them can walk a path without checking each step.
 * DiscoverClusterImages and WorkloadsUsingImage build plain records, which the ToJson overloads
 * write out. ScanResultJson does the same for a scan entry and takes its findings from
 * ConvertVulnerabilities. No state is kept between calls, apart from the constant table of kinds.
 */
#include "pkg/vul/images.h"

#include <ctime>

#include <boost/json/value.hpp>

namespace zephranox::vul {
namespace {

namespace json = boost::json;

const json::object* Obj(const json::value* v) { return v ? v->if_object() : nullptr; }
// Null in gives null out, so calls can be nested to follow a path; the first missing or non-object
// step makes the whole result null.
const json::object* Obj(const json::object* o, const char* key) {
  return o ? Obj(o->if_contains(key)) : nullptr;
}
const json::array* Arr(const json::object* o, const char* key) {
  const json::value* v = o ? o->if_contains(key) : nullptr;
  return v ? v->if_array() : nullptr;
}
std::string Str(const json::object* o, const char* key) {
  const json::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
// Only a number stored as a signed 64-bit integer counts. A missing key, a text or a
// floating-point value reads as 0.
int64_t Int(const json::object* o, const char* key) {
  const json::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_int64() ? v->as_int64() : 0;
}

// An absent object and an empty one both give nullopt, which MapJson writes as null. Values that
// are not strings are skipped, so an object holding only such values gives a present but empty
// map.
std::optional<std::map<std::string, std::string>> StringMap(const json::object* o) {
  if (!o || o->empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& kv : *o)
    if (kv.value().is_string()) out[std::string(kv.key())] = std::string(kv.value().as_string());
  return out;
}

json::value MapJson(const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) return nullptr;
  json::object o;
  for (const auto& [k, v] : *m) o[k] = v;
  return o;
}

// Kubernetes times are UTC texts; the reply gives them in the host's zone as RFC 3339.
std::string LocalRfc3339(const std::string& utc) {
  std::tm tm{};
  // The format stops at the seconds and nothing after them is read, so the text has to be UTC
  // already, and a fraction is dropped. Text that does not parse is returned unchanged.
  if (!::strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return utc;
  // timegm reads the fields as UTC; mktime would take them as local time and shift the result by
  // the zone offset.
  std::time_t t = ::timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string s = buf;
  // %z prints the offset without a colon, as in "+0200", while RFC 3339 wants "+02:00", hence the
  // colon put in two characters from the end. With a host at +02:00, "2024-05-01T12:03:07Z"
  // becomes "2024-05-01T14:03:07+02:00". A zero offset is written as "Z".
  if (s.size() >= 5 && s.substr(s.size() - 5) == "+0000") return s.substr(0, s.size() - 5) + "Z";
  return s.insert(s.size() - 2, ":");
}

// A bare date is ten characters long and becomes midnight UTC: "2024-05-01" gives
// "2024-05-01T00:00:00Z". Any other text passes through untouched.
std::string DateTime(const std::string& date) {
  if (date.empty()) return "";
  if (date.size() == 10) return date + "T00:00:00Z";
  return date;
}

// The pod spec lies at a different depth per kind: spec for a Pod,
// spec.jobTemplate.spec.template.spec for a CronJob, and spec.template.spec for the rest. Null
// when a step on the way is missing.
const json::object* PodSpecOf(const std::string& kind, const json::object* item) {
  const json::object* spec = Obj(item, "spec");
  if (kind == "Pod") return spec;
  if (kind == "CronJob") return Obj(Obj(Obj(Obj(spec, "jobTemplate"), "spec"), "template"), "spec");
  return Obj(Obj(spec, "template"), "spec");
}

// One line of state per kind, made from the object's status. Missing counts read as 0, so a
// Deployment without a status shows "0/0 ready". A kind not handled here gives empty text, which
// ToJson leaves out.
std::string StatusText(const std::string& kind, const json::object* item) {
  const json::object* status = Obj(item, "status");
  auto ready = [&](const char* a, const char* b) {
    return std::to_string(Int(status, a)) + "/" + std::to_string(Int(status, b)) + " ready";
  };
  if (kind == "Pod") return Str(status, "phase");
  if (kind == "Deployment" || kind == "ReplicaSet" || kind == "StatefulSet")
    return ready("readyReplicas", "replicas");
  if (kind == "DaemonSet") return ready("numberReady", "desiredNumberScheduled");
  if (kind == "Job") {
    // The order decides when several counts are set: a Job with one success and two failures shows
    // "1 succeeded". With no positive count it shows "Running".
    if (Int(status, "succeeded") > 0)
      return std::to_string(Int(status, "succeeded")) + " succeeded";
    if (Int(status, "active") > 0) return std::to_string(Int(status, "active")) + " active";
    if (Int(status, "failed") > 0) return std::to_string(Int(status, "failed")) + " failed";
    return "Running";
  }
  if (kind == "CronJob") {
    std::string s = "Schedule: " + Str(Obj(item, "spec"), "schedule");
    std::string last = Str(status, "lastScheduleTime");
    if (!last.empty()) s += ", Last: " + LocalRfc3339(last);
    return s;
  }
  return "";
}

}  // namespace

std::vector<ImageInfo> DiscoverClusterImages(const json::array& pods) {
  // Keyed by the image text, which makes records unique and the result sorted by image, whatever
  // the order of the pods.
  std::map<std::string, ImageInfo> by_image;
  for (const auto& p : pods) {
    const json::object* pod = p.if_object();
    const json::object* meta = Obj(pod, "metadata");
    const json::object* spec = Obj(pod, "spec");
    const std::string ns = Str(meta, "namespace"), name = Str(meta, "name");
    for (const char* list : {"initContainers", "containers"}) {
      // The conditional yields an array by value, so the loop walks a copy that lives until the
      // loop ends, and a missing list simply gives no rounds. Pointers into it, such as co, must
      // not outlive the loop; the record below copies its strings.
      for (const auto& c : Arr(spec, list) ? *Arr(spec, list) : json::array{}) {
        const json::object* co = c.if_object();
        ImageInfo info{Str(co, "name"),
                       ns,
                       name,
                       Str(co, "name"),
                       StringMap(Obj(meta, "labels")),
                       StringMap(Obj(meta, "annotations")),
                       Str(co, "image"),
                       ""};
        // A later container with the same image replaces the whole record, including an image ID
        // already filled in. The key is copied into the map before the move empties info.
        by_image[info.Image] = std::move(info);
      }
    }
    const json::object* status = Obj(pod, "status");
    for (const char* list : {"containerStatuses", "initContainerStatuses"}) {
      for (const auto& s : Arr(status, list) ? *Arr(status, list) : json::array{}) {
        const json::object* so = s.if_object();
        // The status names a container, not the record's key, so the records are searched.
        // Matching namespace, pod and container means a record is filled only by the container
        // that currently owns it. If two containers of a pod share an image, the status of the
        // earlier one is ignored. This has to run before the next pod, which may take records
        // over.
        for (auto& [_, info] : by_image)
          if (info.Namespace == ns && info.PodName == name && info.Container == Str(so, "name"))
            info.ImageID = Str(so, "imageID");
      }
    }
  }
  std::vector<ImageInfo> out;
  for (auto& [_, info] : by_image) out.push_back(std::move(info));
  return out;
}

const std::vector<WorkloadKind>& WorkloadKinds() {
  static const std::vector<WorkloadKind> kinds = {
      {"Pod", "", "v1", "pods"},
      {"Deployment", "apps", "v1", "deployments"},
      {"ReplicaSet", "apps", "v1", "replicasets"},
      {"StatefulSet", "apps", "v1", "statefulsets"},
      {"DaemonSet", "apps", "v1", "daemonsets"},
      {"Job", "batch", "v1", "jobs"},
      {"CronJob", "batch", "v1", "cronjobs"},
  };
  return kinds;
}

// Collects the matching containers of each item first and reads the metadata only if there are
// some. An item appears once, however many of its containers match.
std::vector<WorkloadResource> WorkloadsUsingImage(const std::string& kind, const json::array& items,
                                                  const std::string& image) {
  std::vector<WorkloadResource> out;
  for (const auto& it : items) {
    const json::object* item = it.if_object();
    const json::object* spec = PodSpecOf(kind, item);
    WorkloadResource w;
    // Pairs each container list with the status list that reports on it, regular containers first.
    for (auto [list, statuses] : {std::pair{"containers", "containerStatuses"},
                                  std::pair{"initContainers", "initContainerStatuses"}}) {
      for (const auto& c : Arr(spec, list) ? *Arr(spec, list) : json::array{}) {
        const json::object* co = c.if_object();
        if (Str(co, "image") != image) continue;
        ContainerInfo ci{Str(co, "name"), Str(co, "image"), ""};
        // Only a Pod's status lists its containers; for the other kinds the image ID stays empty
        // and is left out of the JSON.
        if (kind == "Pod") {
          const json::object* status = Obj(item, "status");
          for (const auto& s : Arr(status, statuses) ? *Arr(status, statuses) : json::array{}) {
            if (Str(s.if_object(), "name") == ci.Name) {
              ci.ImageID = Str(s.if_object(), "imageID");
              break;
            }
          }
        }
        w.Containers.push_back(std::move(ci));
      }
    }
    if (w.Containers.empty()) continue;
    const json::object* meta = Obj(item, "metadata");
    w.Name = Str(meta, "name");
    w.Namespace = Str(meta, "namespace");
    w.Kind = kind;
    // Here absent and empty maps are treated alike, unlike in ImageInfo, because ToJson omits the
    // key in both cases.
    w.Labels = StringMap(Obj(meta, "labels")).value_or(std::map<std::string, std::string>{});
    w.Annotations =
        StringMap(Obj(meta, "annotations")).value_or(std::map<std::string, std::string>{});
    std::string created = Str(meta, "creationTimestamp");
    w.CreatedAt = created.empty() ? "" : LocalRfc3339(created);
    w.Status = StatusText(kind, item);
    out.push_back(std::move(w));
  }
  return out;
}

// Every key is written even when it has no value: missing labels or annotations become null, and
// an unknown image ID an empty text.
json::object ToJson(const ImageInfo& i) {
  return json::object{{"name", i.Name},
                      {"namespace", i.Namespace},
                      {"podName", i.PodName},
                      {"container", i.Container},
                      {"labels", MapJson(i.Labels)},
                      {"annotations", MapJson(i.Annotations)},
                      {"image", i.Image},
                      {"imageId", i.ImageID}};
}

// Optional parts are left out when empty, whereas name, namespace, kind and containers are present
// in every record.
json::object ToJson(const WorkloadResource& w) {
  json::object o;
  o["name"] = w.Name;
  o["namespace"] = w.Namespace;
  o["kind"] = w.Kind;
  if (!w.Labels.empty()) o["labels"] = MapJson(w.Labels);
  if (!w.Annotations.empty()) o["annotations"] = MapJson(w.Annotations);
  json::array containers;
  for (const auto& c : w.Containers) {
    json::object co{{"name", c.Name}, {"image", c.Image}};
    if (!c.ImageID.empty()) co["imageId"] = c.ImageID;
    containers.push_back(std::move(co));
  }
  o["containers"] = std::move(containers);
  if (!w.CreatedAt.empty()) o["createdAt"] = w.CreatedAt;
  if (!w.Status.empty()) o["status"] = w.Status;
  return o;
}

// Formats the current time as UTC text first, so that LocalRfc3339 alone decides how zone and
// offset are written.
std::string LocalNowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return LocalRfc3339(buf);
}

json::array ConvertVulnerabilities(const Scan& scan) {
  json::array out;
  // Rows and Metadata describe the same finding at the same index. The bound on both keeps the
  // loop inside the shorter one.
  for (size_t i = 0; i < scan.Rows.size() && i < scan.Metadata.size(); ++i) {
    const Row& r = scan.Rows[i];
    const RowMetadata& m = scan.Metadata[i];
    json::object v;
    v["id"] = r[kVulnerability];
    v["severity"] = r[kSeverity];
    v["packageName"] = r[kName];
    v["version"] = r[kVersion];
    v["fixVersion"] = r[kFix];
    v["packageType"] = r[kType];
    if (m.VulnMetadata) {
      const auto& md = *m.VulnMetadata;
      if (!md.data_source.empty()) v["dataSource"] = md.data_source;
      if (!md.description.empty()) v["description"] = md.description;
      // The two dates come from the first kev entry and the first epss entry; later entries are
      // not looked at.
      if (!md.kev.empty() && !md.kev[0].date_added.empty())
        v["publishedDate"] = DateTime(md.kev[0].date_added);
      if (!md.epss.empty() && !md.epss[0].date.empty())
        v["lastModifiedDate"] = DateTime(md.epss[0].date);
      // The first score above zero is taken, not the highest: scores 0, 7.5, 9.8 give 7.5. Without
      // one, neither the score nor the vector is written.
      for (const auto& c : md.cvss) {
        if (c.base_score > 0) {
          v["cvssScore"] = c.base_score;
          v["cvssVector"] = c.vector;
          break;
        }
      }
      if (!md.namespace_.empty()) v["namespace"] = md.namespace_;
    }
    if (!m.Match.package.purl.empty()) v["purl"] = m.Match.package.purl;
    if (m.VulnMetadata && !m.VulnMetadata->urls.empty()) {
      json::array urls;
      for (const auto& u : m.VulnMetadata->urls) urls.emplace_back(u);
      v["urls"] = std::move(urls);
    }
    if (!m.Match.package.locations.empty()) {
      json::array locs;
      for (const auto& l : m.Match.package.locations) locs.push_back(json::object{{"path", l}});
      v["locations"] = std::move(locs);
    }
    if (!m.Match.vulnerability.related.empty()) {
      json::array rel;
      for (const auto& rv : m.Match.vulnerability.related) {
        json::object ro{{"id", rv.id}};
        if (!rv.namespace_.empty()) ro["namespace"] = rv.namespace_;
        rel.push_back(std::move(ro));
      }
      v["relatedVulnerabilities"] = std::move(rel);
    }
    out.push_back(std::move(v));
  }
  return out;
}

json::object ScanResultJson(const std::string& image, const std::optional<Scan>& scan,
                            const std::string& missing_status) {
  json::object o;
  o["image"] = image;
  // Without an entry the tally is all zeros, so the summary object is present in every reply. The
  // list of vulnerabilities is left out when it is empty.
  Tally t = scan ? scan->Tally : Tally{};
  if (scan) {
    json::array vulns = ConvertVulnerabilities(*scan);
    if (!vulns.empty()) o["vulnerabilities"] = std::move(vulns);
  }
  o["summary"] =
      json::object{{"critical", t.Critical}, {"high", t.High},       {"medium", t.Medium},
                   {"low", t.Low},           {"unknown", t.Unknown}, {"total", t.Total}};
  // An entry that has not ended has no ScanTime, so the current time stands in, and repeated
  // replies then show different times.
  o["scanTime"] = scan && !scan->ScanTime.empty() ? scan->ScanTime : LocalNowRfc3339();
  o["status"] = scan ? scan->Status : missing_status;
  // The error key is tied to the "failed" status and is written then even if the text is empty.
  if (scan && scan->Status == "failed") o["error"] = scan->Error;
  if (scan && !scan->Digest.empty()) o["digest"] = scan->Digest;
  if (scan && !scan->DbBuilt.empty()) o["databaseBuilt"] = scan->DbBuilt;
  return o;
}

}  // namespace zephranox::vul
