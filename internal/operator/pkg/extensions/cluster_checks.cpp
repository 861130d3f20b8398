// The lint checks of nodes, namespaces and storage, and of configuration that nothing uses.
#include "pkg/extensions/check_reads.h"

namespace zephranox::extensions {

using namespace check_reads;

// --- nodes, namespaces, storage ---

namespace {

// Follows the Kubernetes matching rules. The toleration {key: dedicated, operator: Equal, value:
// shop, effect: NoSchedule} covers the taint dedicated=shop:NoSchedule, but not gpu:NoSchedule,
// where the keys differ. A toleration without an effect covers any effect.
bool Tolerates(const json::object& tol, const json::object& taint) {
  const std::string key = Str(&tol, "key"), op = Str(&tol, "operator");
  const std::string effect = Str(&tol, "effect");
  if (!effect.empty() && effect != Str(&taint, "effect")) return false;
  // Without a key only Exists is meaningful, and it tolerates every taint that passed the effect
  // test.
  if (key.empty()) return op == "Exists";
  if (key != Str(&taint, "key")) return false;
  // Any operator but Exists is compared by value, including a missing one, which Kubernetes reads
  // as Equal.
  return op == "Exists" || Str(&tol, "value") == Str(&taint, "value");
}

}  // namespace

void CheckNode(const json::object& node, const Index& idx, Findings& f) {
  const json::object* spec = Obj(&node, "spec");
  const json::object* status = Obj(&node, "status");
  // Any status but "True" counts, so a node whose condition is "Unknown" is reported as well.
  if (ConditionStatus(status, "Ready") != "True") f.Add(kLevelError, "ZX150", "Node is not ready");
  for (const char* type : {"MemoryPressure", "DiskPressure", "PIDPressure", "NetworkUnavailable"})
    if (ConditionStatus(status, type) == "True")
      f.Add(kLevelWarning, "ZX151", std::string("Node reports ") + type);
  if (Bool(spec, "unschedulable").value_or(false))
    f.Add(kLevelWarning, "ZX152", "Node is cordoned");
  // With no pod list the tolerations are empty, and every taint would look untolerated.
  if (!idx.PodsRead()) return;
  Each(spec, "taints", [&](const json::object& taint) {
    const std::string effect = Str(&taint, "effect");
    // PreferNoSchedule is only a preference of the scheduler and keeps no pod away.
    if (effect != "NoSchedule" && effect != "NoExecute") return;
    // A cordon's own taint is told by ZX152.
    if (Str(&taint, "key") == "node.kubernetes.io/unschedulable") return;
    // One match from any pod settles this taint. The return leaves only the lambda, so the node's
    // next taint is still looked at.
    for (const json::object* tol : idx.Tolerations())
      if (Tolerates(*tol, taint)) return;
    const std::string value = Str(&taint, "value");
    f.Add(kLevelInfo, "ZX153",
          "Taint " + Str(&taint, "key") + (value.empty() ? "" : "=" + value) + ":" + effect +
              " is tolerated by no pod");
  });
}

void CheckNamespace(const json::object& ns, Findings& f) {
  const std::string phase = Str(Obj(&ns, "status"), "phase");
  // A namespace without a phase is not reported; one that is Terminating is an error.
  if (!phase.empty() && phase != "Active") f.Add(kLevelError, "ZX160", "Namespace is " + phase);
}

void CheckVolume(const json::object& pv, Findings& f) {
  const std::string phase = Str(Obj(&pv, "status"), "phase");
  if (phase == "Available") f.Add(kLevelInfo, "ZX170", "Volume is not bound");
  if (phase == "Released") f.Add(kLevelWarning, "ZX171", "Volume was released by its claim");
  if (phase == "Failed") f.Add(kLevelError, "ZX172", "Volume failed");
}

void CheckClaim(const json::object& pvc, Findings& f) {
  const std::string phase = Str(Obj(&pvc, "status"), "phase");
  if (phase == "Pending") f.Add(kLevelWarning, "ZX175", "Claim is not bound");
  if (phase == "Lost") f.Add(kLevelError, "ZX176", "Claim lost its volume");
}

// --- unused configuration ---

void CheckConfigMap(const json::object& cm, const Index& idx, Findings& f) {
  const std::string path = PathOf(cm);
  // Kubernetes itself puts this config map into every namespace, so its lack of users says
  // nothing.
  if (Str(Obj(&cm, "metadata"), "name") == "kube-root-ca.crt" || !idx.PodsRead()) return;
  if (!idx.ConfigMapUsed(path)) f.Add(kLevelInfo, "ZX180", "Used by no pod");
}

void CheckSecret(const json::object& secret, const Index& idx, Findings& f) {
  const json::object* meta = Obj(&secret, "metadata");
  // Service-account tokens and helm's release records are not ours to use.
  if (Has(Obj(meta, "annotations"), "kubernetes.io/service-account.name")) return;
  if (Str(Obj(meta, "labels"), "owner") == "helm") return;
  if (Str(&secret, "type") == "kubernetes.io/service-account-token") return;
  if (!idx.PodsRead()) return;
  // The used set comes from pods, service accounts and the tls entries of ingresses, which is why
  // the message names those three.
  if (!idx.SecretUsed(PathOf(secret)))
    f.Add(kLevelInfo, "ZX181", "Used by no pod, service account or ingress");
}

void CheckServiceAccount(const json::object& sa, const Index& idx, Findings& f) {
  // Kubernetes creates the "default" account in each namespace, so an unused one is not a finding.
  if (Str(Obj(&sa, "metadata"), "name") == "default" || !idx.PodsRead()) return;
  if (!idx.ServiceAccountUsed(PathOf(sa))) f.Add(kLevelInfo, "ZX182", "Used by no pod");
}

}  // namespace zephranox::extensions
