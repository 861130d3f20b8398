// The lookups that every group of checks shares (label selectors, the index of a snapshot), the
// findings of one resource, and RunChecks, which hands each resource to its group: pods in
// pod_checks.cpp, workloads and services in workload_checks.cpp, nodes, namespaces, storage and
// unused configuration in cluster_checks.cpp, and objects that refer to others in
// reference_checks.cpp. check_reads.h holds the member reads they all use.
#include "pkg/extensions/checks.h"

#include <algorithm>
#include <optional>

#include <boost/json/array.hpp>

#include "pkg/extensions/check_reads.h"
#include "pkg/utils/text_forms.h"

namespace zephranox::extensions {

using namespace check_reads;

// Labels and expressions are ANDed, and the first one that fails decides. A selector with neither
// falls through both loops and returns true, so whether an empty selector means every pod or none
// is settled in PodsMatching, not here.
bool LabelSelector::Matches(const std::map<std::string, std::string>& l) const {
  for (const auto& [k, v] : labels) {
    auto it = l.find(k);
    if (it == l.end() || it->second != v) return false;
  }
  for (const auto& r : expressions) {
    auto it = l.find(r.key);
    const bool has = it != l.end();
    // False when the key is absent, so NotIn holds for an object without the label: {tier NotIn
    // [db]} matches a pod that has no tier at all, while {tier In [db]} does not.
    const bool in =
        has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end();
    if (r.op == "In" && !in) return false;
    if (r.op == "NotIn" && in) return false;
    if (r.op == "Exists" && !has) return false;
    if (r.op == "DoesNotExist" && has) return false;
  }
  return true;
}

// A null or non-object selector gives the empty selector, and label values or list entries that
// are not strings are skipped rather than converted.
LabelSelector SelectorOf(const json::value* selector) {
  LabelSelector s;
  if (selector == nullptr || !selector->is_object()) return s;
  const json::object* o = &selector->as_object();
  if (const json::object* m = Obj(o, "matchLabels"))
    for (const auto& kv : *m)
      if (kv.value().is_string())
        s.labels[std::string(kv.key())] = std::string(kv.value().as_string());
  Each(o, "matchExpressions", [&](const json::object& e) {
    LabelSelector::Requirement r{Str(&e, "key"), Str(&e, "operator"), {}};
    if (const json::array* vals = Arr(&e, "values"))
      for (const auto& v : *vals)
        if (v.is_string()) r.values.emplace_back(v.as_string());
    s.expressions.push_back(std::move(r));
  });
  return s;
}

// Fills only the labels, so a selector from here that is not empty takes the label index path in
// PodsMatching.
LabelSelector MapSelector(const json::value* selector) {
  LabelSelector s;
  if (selector == nullptr || !selector->is_object()) return s;
  for (const auto& kv : selector->as_object())
    if (kv.value().is_string())
      s.labels[std::string(kv.key())] = std::string(kv.value().as_string());
  return s;
}

// The one form of an object's key: the index is filled with it, the unused-configuration checks
// look themselves up by it and Lint files issues under it. Changing it on one side only makes
// those lookups miss.
std::string PathOf(const json::object& obj) {
  const json::object* meta = Obj(&obj, "metadata");
  return Join(Str(meta, "namespace"), Str(meta, "name"));
}

// The index keeps a reference to the snapshot and raw pointers into its JSON, so the snapshot must
// outlive the index and must not be changed while it is in use.
Index::Index(const Snapshot& snapshot) : snapshot_(snapshot) {
  for (const auto& [resource, list] : snapshot.lists) {
    const json::array* items_of = snapshot.Items(resource);
    // A list that was not read gets no entry in by_path_, whereas one that was read but is empty
    // gets an empty map.
    if (items_of == nullptr) continue;
    const json::array& items = *items_of;
    auto& paths = by_path_[resource];
    // emplace keeps the first object when two in a list share a path, so Find returns the earlier
    // one.
    paths.reserve(items.size());
    for (const auto& item : items)
      if (item.is_object()) paths.emplace(PathOf(item.as_object()), &item.as_object());
  }
  if (const json::array* pods = snapshot.Items("pods")) {
    // Set even for an empty list: "no pod uses this" may be concluded from zero pods, but not from
    // a list that is missing.
    pods_read_ = true;
    pods_.reserve(pods->size());
    for (const auto& item : *pods) {
      if (!item.is_object()) continue;
      const json::object* meta = Obj(&item.as_object(), "metadata");
      pods_.push_back(Pod{&item.as_object(), Labels(meta)});
    }
    // The maps hold positions in pods_, not copies of the pods. Nothing is added to pods_ after
    // this point, which also keeps the pointers that PodsMatching returns valid for the life of
    // the index.
    for (size_t i = 0; i < pods_.size(); ++i) {
      const json::object* meta = Obj(pods_[i].obj, "metadata");
      const json::object* spec = Obj(pods_[i].obj, "spec");
      const std::string ns = Str(meta, "namespace");
      pods_by_ns_[ns].push_back(i);
      auto& by_label = pods_by_label_[ns];
      // A pod labelled app: web is filed under "app=web". PodsMatching builds the same string, so
      // the two must change together.
      for (const auto& [k, v] : pods_[i].labels) by_label[k + "=" + v].push_back(i);
      const PodRefs refs = RefsOf(spec);
      // The second member of the pair is ignored: an optional reference counts as use just like a
      // required one.
      for (const auto& [name, optional] : refs.secrets) secrets_used_.insert(Join(ns, name));
      for (const auto& name : refs.pull_secrets) secrets_used_.insert(Join(ns, name));
      for (const auto& name : refs.configmaps) configmaps_used_.insert(Join(ns, name));
      accounts_used_.insert(Join(ns, ServiceAccountOf(spec)));
      // One flat list without the pod each came from, which is enough for CheckNode: it asks only
      // whether some pod tolerates a taint.
      Each(spec, "tolerations", [&](const json::object& t) { tolerations_.push_back(&t); });
    }
  }
  // A secret named by a service account counts as used even when no pod runs under that account.
  if (const json::array* accounts = snapshot.Items("serviceaccounts")) {
    for (const auto& item : *accounts) {
      if (!item.is_object()) continue;
      const std::string ns = Str(Obj(&item.as_object(), "metadata"), "namespace");
      Each(&item.as_object(), "secrets",
           [&](const json::object& s) { secrets_used_.insert(Join(ns, Str(&s, "name"))); });
      Each(&item.as_object(), "imagePullSecrets",
           [&](const json::object& s) { secrets_used_.insert(Join(ns, Str(&s, "name"))); });
    }
  }
  if (const json::array* ingresses = snapshot.Items("ingresses")) {
    for (const auto& item : *ingresses) {
      if (!item.is_object()) continue;
      const std::string ns = Str(Obj(&item.as_object(), "metadata"), "namespace");
      Each(Obj(&item.as_object(), "spec"), "tls",
           [&](const json::object& t) { secrets_used_.insert(Join(ns, Str(&t, "secretName"))); });
    }
  }
  if (const json::array* classes = snapshot.Items("ingressclasses")) {
    for (const auto& item : *classes) {
      if (!item.is_object()) continue;
      const json::object* ann = Obj(Obj(&item.as_object(), "metadata"), "annotations");
      // Annotation values are strings, hence the comparison with "true". One such class is enough
      // to set the flag.
      if (Str(ann, "ingressclass.kubernetes.io/is-default-class") == "true")
        default_ingress_class_ = true;
    }
  }
  // Keyed by the owner's uid, not its name, so a cron job that was deleted and created again under
  // the same name does not inherit the jobs of the earlier one.
  if (const json::array* jobs = snapshot.Items("jobs")) {
    for (const auto& item : *jobs) {
      if (!item.is_object()) continue;
      Each(Obj(&item.as_object(), "metadata"), "ownerReferences", [&](const json::object& r) {
        if (Str(&r, "kind") == "CronJob")
          jobs_by_owner_[Str(&r, "uid")].push_back(&item.as_object());
      });
    }
  }
}

std::vector<const Index::Pod*> Index::PodsMatching(const std::string& ns,
                                                   const LabelSelector& selector,
                                                   bool empty_matches_all) const {
  std::vector<const Pod*> out;
  // Without this an empty selector would reach the branch for selectors without labels and match
  // every pod of the namespace, which is what `empty_matches_all` asks for.
  if (selector.Empty() && !empty_matches_all) return out;
  const std::vector<size_t>* candidates = nullptr;
  if (!selector.labels.empty()) {
    // The pods that carry one of the wanted labels; the rest of the selector is checked below.
    auto by_ns = pods_by_label_.find(ns);
    if (by_ns == pods_by_label_.end()) return out;
    // A matching pod must carry every wanted label, so a label that no pod has ends the search,
    // and the shortest list is enough to scan. With 40 pods under app=web and 3 under tier=front,
    // only those 3 are tested.
    for (const auto& [k, v] : selector.labels) {
      auto it = by_ns->second.find(k + "=" + v);
      if (it == by_ns->second.end()) return out;
      if (candidates == nullptr || it->second.size() < candidates->size()) candidates = &it->second;
    }
  } else {
    // With expressions only there is no exact label to look up, so all pods of the namespace are
    // candidates.
    auto it = pods_by_ns_.find(ns);
    if (it == pods_by_ns_.end()) return out;
    candidates = &it->second;
  }
  for (size_t i : *candidates)
    if (selector.Matches(pods_[i].labels)) out.push_back(&pods_[i]);
  return out;
}

// True for a list that was read and is empty, where Has is false for any path. A false Has
// therefore means "missing" only once Read is true.
bool Index::Read(std::string_view resource) const { return snapshot_.Items(resource) != nullptr; }

bool Index::Has(std::string_view resource, const std::string& path) const {
  return Find(resource, path) != nullptr;
}

// Null both for an absent object and for an unread list. The pointer leads into the snapshot. The
// map's transparent comparator allows the lookup by string_view.
const json::object* Index::Find(std::string_view resource, const std::string& path) const {
  auto it = by_path_.find(resource);
  if (it == by_path_.end()) return nullptr;
  auto found = it->second.find(path);
  return found == it->second.end() ? nullptr : found->second;
}

std::vector<const json::object*> Index::JobsOf(const std::string& uid) const {
  auto it = jobs_by_owner_.find(uid);
  return it == jobs_by_owner_.end() ? std::vector<const json::object*>{} : it->second;
}

void Findings::Add(int level, const std::string& code, const std::string& text,
                   const std::string& group) {
  // Add keeps worst_ in step with the issues; an entry pushed onto the public vector directly
  // would not count in the tally.
  issues.push_back(Issue{group, gvr_, level, "[" + code + "] " + text});
  worst_ = std::max(worst_, level);
}

void Findings::Unchecked(const std::string& resource) {
  // Must repeat the wording that Add produces from the last line here, or the search below finds
  // nothing and the note is added again. The colon closes the name, so a resource whose name
  // merely begins another's is not taken for it.
  const std::string text = "[ZX010] Not checked against " + resource;
  for (const auto& i : issues)
    if (i.Message.rfind(text + ":", 0) == 0) return;
  Add(kLevelInfo, "ZX010", "Not checked against " + resource + ": the list could not be read");
}

// A resource without a branch gets no findings, and Lint would then count its objects as OK, so a
// new section in LintedKinds needs its line here.
void RunChecks(const std::string& resource, const json::object& obj, const Index& index,
               Findings& found) {
  if (resource == "pods") return CheckPod(obj, index, found);
  if (resource == "deployments" || resource == "statefulsets" || resource == "daemonsets" ||
      resource == "replicasets")
    return CheckWorkload(resource, obj, index, found);
  if (resource == "services") return CheckService(obj, index, found);
  if (resource == "nodes") return CheckNode(obj, index, found);
  if (resource == "namespaces") return CheckNamespace(obj, found);
  if (resource == "persistentvolumes") return CheckVolume(obj, found);
  if (resource == "persistentvolumeclaims") return CheckClaim(obj, found);
  if (resource == "configmaps") return CheckConfigMap(obj, index, found);
  if (resource == "secrets") return CheckSecret(obj, index, found);
  if (resource == "serviceaccounts") return CheckServiceAccount(obj, index, found);
  if (resource == "rolebindings" || resource == "clusterrolebindings")
    return CheckBinding(obj, index, found);
  if (resource == "ingresses") return CheckIngress(obj, index, found);
  if (resource == "horizontalpodautoscalers") return CheckAutoscaler(obj, index, found);
  if (resource == "poddisruptionbudgets") return CheckBudget(obj, index, found);
  if (resource == "cronjobs") return CheckCronJob(obj, index, found);
  if (resource == "networkpolicies") return CheckNetworkPolicy(obj, index, found);
}

}  // namespace zephranox::extensions
