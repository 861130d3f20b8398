#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "pkg/extensions/checks.h"

// What the groups of checks share: reads of an object's members that never fail, the walks
// of a pod spec, and the entry of each group that RunChecks calls.
namespace zephranox::extensions {
namespace check_reads {

namespace json = boost::json;

// Reads that never fail: a missing or mistyped member is empty, zero or false.
inline const json::object* Obj(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}
inline const json::array* Arr(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}
inline std::string Str(const json::object* o, std::string_view key) {
  if (o == nullptr) return "";
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}
inline bool Has(const json::object* o, std::string_view key) {
  return o != nullptr && o->contains(key);
}
inline std::optional<int64_t> Int(const json::object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const json::value* v = o->if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return std::nullopt;
}
inline std::optional<bool> Bool(const json::object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const json::value* v = o->if_contains(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}
// Each object element of a list member.
template <class F>
void Each(const json::object* o, std::string_view key, F fn) {
  if (const json::array* a = Arr(o, key))
    for (const auto& v : *a)
      if (v.is_object()) fn(v.as_object());
}

inline std::map<std::string, std::string> Labels(const json::object* meta) {
  std::map<std::string, std::string> out;
  if (const json::object* l = Obj(meta, "labels"))
    for (const auto& kv : *l)
      if (kv.value().is_string()) out[std::string(kv.key())] = std::string(kv.value().as_string());
  return out;
}

inline std::string Join(const std::string& ns, const std::string& name) {
  return ns.empty() ? name : ns + "/" + name;
}

// The condition of a type's status ("True", "False", "Unknown"), empty when absent.
inline std::string ConditionStatus(const json::object* status, std::string_view type) {
  std::string out;
  Each(status, "conditions", [&](const json::object& c) {
    if (Str(&c, "type") == type) out = Str(&c, "status");
  });
  return out;
}

// Every container of a pod spec: init containers, containers, ephemeral containers.
template <class F>
void EachContainer(const json::object* spec, F fn) {
  for (const char* list : {"initContainers", "containers", "ephemeralContainers"})
    Each(spec, list, fn);
}

// The names a pod spec refers to, by kind.
struct PodRefs {
  std::vector<std::pair<std::string, bool>> secrets;  // name, optional
  std::vector<std::string> configmaps;
  std::vector<std::string> pull_secrets;
};
inline PodRefs RefsOf(const json::object* spec) {
  PodRefs r;
  auto optional = [](const json::object* o) { return Bool(o, "optional").value_or(false); };
  Each(spec, "volumes", [&](const json::object& v) {
    if (const json::object* s = Obj(&v, "secret"))
      r.secrets.emplace_back(Str(s, "secretName"), optional(s));
    if (const json::object* c = Obj(&v, "configMap")) r.configmaps.push_back(Str(c, "name"));
    Each(Obj(&v, "projected"), "sources", [&](const json::object& src) {
      if (const json::object* s = Obj(&src, "secret"))
        r.secrets.emplace_back(Str(s, "name"), optional(s));
      if (const json::object* c = Obj(&src, "configMap")) r.configmaps.push_back(Str(c, "name"));
    });
  });
  EachContainer(spec, [&](const json::object& c) {
    Each(&c, "envFrom", [&](const json::object& e) {
      if (const json::object* s = Obj(&e, "secretRef"))
        r.secrets.emplace_back(Str(s, "name"), optional(s));
      if (const json::object* m = Obj(&e, "configMapRef")) r.configmaps.push_back(Str(m, "name"));
    });
    Each(&c, "env", [&](const json::object& e) {
      const json::object* from = Obj(&e, "valueFrom");
      if (const json::object* s = Obj(from, "secretKeyRef"))
        r.secrets.emplace_back(Str(s, "name"), optional(s));
      if (const json::object* m = Obj(from, "configMapKeyRef"))
        r.configmaps.push_back(Str(m, "name"));
    });
  });
  Each(spec, "imagePullSecrets",
       [&](const json::object& s) { r.pull_secrets.push_back(Str(&s, "name")); });
  return r;
}

inline std::string ServiceAccountOf(const json::object* spec) {
  std::string sa = Str(spec, "serviceAccountName");
  if (sa.empty()) sa = Str(spec, "serviceAccount");
  return sa.empty() ? "default" : sa;
}

}  // namespace check_reads

// Pods and their containers (pod_checks.cpp).
void CheckPod(const boost::json::object& pod, const Index& idx, Findings& f);

// Workloads and services (workload_checks.cpp).
void CheckWorkload(const std::string& resource, const boost::json::object& obj, const Index& idx,
                   Findings& f);
void CheckService(const boost::json::object& svc, const Index& idx, Findings& f);

// Nodes, namespaces, storage and unused configuration (cluster_checks.cpp).
void CheckNode(const boost::json::object& node, const Index& idx, Findings& f);
void CheckNamespace(const boost::json::object& ns, Findings& f);
void CheckVolume(const boost::json::object& pv, Findings& f);
void CheckClaim(const boost::json::object& pvc, Findings& f);
void CheckConfigMap(const boost::json::object& cm, const Index& idx, Findings& f);
void CheckSecret(const boost::json::object& secret, const Index& idx, Findings& f);
void CheckServiceAccount(const boost::json::object& sa, const Index& idx, Findings& f);

// References between objects: RBAC, ingresses, autoscaling, budgets, cron jobs, network
// policies (reference_checks.cpp).
void CheckBinding(const boost::json::object& b, const Index& idx, Findings& f);
void CheckIngress(const boost::json::object& ing, const Index& idx, Findings& f);
void CheckAutoscaler(const boost::json::object& hpa, const Index& idx, Findings& f);
void CheckBudget(const boost::json::object& pdb, const Index& idx, Findings& f);
void CheckCronJob(const boost::json::object& cj, const Index& idx, Findings& f);
void CheckNetworkPolicy(const boost::json::object& np, const Index& idx, Findings& f);

}  // namespace zephranox::extensions
