// The lint checks of pods: their containers' images, probes, resources and ports, the pod's
// state, and its security (service account, user, secrets it refers to).
#include "pkg/extensions/check_reads.h"

#include <set>

namespace zephranox::extensions {

using namespace check_reads;

namespace {

// --- containers ---

// The tag of an image reference: empty without one; a digest counts as pinned.
bool PinnedByDigest(const std::string& image) { return image.find('@') != std::string::npos; }
// A colon before the last slash belongs to a registry's port, not to a tag: "host:5000/app" has
// its colon at 4 and its slash at 9 and gives "", while "host:5000/app:1.2" gives "1.2". A digest
// reference would give part of its digest here, so callers must test PinnedByDigest first.
std::string TagOf(const std::string& image) {
  const auto slash = image.rfind('/');
  const auto colon = image.rfind(':');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) return "";
  return image.substr(colon + 1);
}

// Runs for init and ordinary containers alike. Each finding carries the container's name, so that
// findings of one pod can be told apart.
void CheckContainer(const json::object& c, bool init, Findings& f) {
  const std::string name = Str(&c, "name");
  const std::string image = Str(&c, "image");
  if (!PinnedByDigest(image)) {
    const std::string tag = TagOf(image);
    if (tag.empty())
      f.Add(kLevelWarning, "ZX100", "Image \"" + image + "\" has no tag", name);
    else if (tag == "latest")
      f.Add(kLevelWarning, "ZX101", "Image \"" + image + "\" uses the latest tag", name);
  }
  // Init containers normally run to completion before the others start, so a missing liveness or
  // readiness probe is not reported for them.
  if (!init) {
    if (!Has(&c, "livenessProbe")) f.Add(kLevelWarning, "ZX102", "No liveness probe", name);
    if (!Has(&c, "readinessProbe")) f.Add(kLevelWarning, "ZX103", "No readiness probe", name);
  }
  const json::object* res = Obj(&c, "resources");
  const json::object* req = Obj(res, "requests");
  const json::object* lim = Obj(res, "limits");
  // An absent object and an empty one count the same: "requests: {}" reserves nothing.
  if (req == nullptr || req->empty())
    f.Add(kLevelWarning, "ZX104", "No CPU or memory requests", name);
  if (lim == nullptr || lim->empty()) f.Add(kLevelInfo, "ZX105", "No CPU or memory limits", name);
  // Filled completely before the probes are looked at, since a probe may name any port of its
  // container.
  std::set<std::string> port_names;
  Each(&c, "ports", [&](const json::object& p) {
    const std::string pname = Str(&p, "name");
    if (pname.empty())
      f.Add(kLevelInfo, "ZX106",
            "Port " + std::to_string(Int(&p, "containerPort").value_or(0)) + " has no name", name);
    else
      port_names.insert(pname);
  });
  // Only ports given by name are checked. With a single port named "web", a probe on "http" yields
  // ZX107, while a probe on the number 8080 yields nothing, declared or not.
  for (const char* probe : {"livenessProbe", "readinessProbe", "startupProbe"}) {
    const json::object* p = Obj(&c, probe);
    for (const char* handler : {"httpGet", "tcpSocket", "grpc"}) {
      const json::object* h = Obj(p, handler);
      if (h == nullptr) continue;
      const json::value* port = h->if_contains("port");
      if (port != nullptr && port->is_string() && !port_names.count(std::string(port->as_string())))
        f.Add(kLevelError, "ZX107",
              std::string(probe) + " uses the port \"" + std::string(port->as_string()) +
                  "\", which the container does not declare",
              name);
    }
  }
}

}  // namespace

// --- pods and their security ---

void CheckPod(const json::object& pod, const Index& idx, Findings& f) {
  const json::object* meta = Obj(&pod, "metadata");
  const json::object* spec = Obj(&pod, "spec");
  const json::object* status = Obj(&pod, "status");
  const std::string ns = Str(meta, "namespace");

  Each(spec, "initContainers", [&](const json::object& c) { CheckContainer(c, true, f); });
  Each(spec, "containers", [&](const json::object& c) { CheckContainer(c, false, f); });

  // Readiness is only asked of a running pod. A succeeded pod gives no finding here, and every
  // other phase, a missing one included, gives ZX112.
  const std::string phase = Str(status, "phase");
  if (phase == "Running") {
    if (ConditionStatus(status, "Ready") != "True") f.Add(kLevelError, "ZX110", "Pod is not ready");
  } else if (phase != "Succeeded") {
    f.Add(kLevelError, "ZX112", "Pod is in phase " + (phase.empty() ? "unknown" : phase));
  }
  // Four restarts pass and five are reported; a status without a count reads as 0.
  for (const char* list : {"initContainerStatuses", "containerStatuses"}) {
    Each(status, list, [&](const json::object& cs) {
      const int64_t restarts = Int(&cs, "restartCount").value_or(0);
      if (restarts >= 5)
        f.Add(kLevelWarning, "ZX111", "Restarted " + std::to_string(restarts) + " times",
              Str(&cs, "name"));
    });
  }
  // A pod without an owner is not recreated elsewhere when it is deleted or its node is lost.
  const json::array* owners = Arr(meta, "ownerReferences");
  if (owners == nullptr || owners->empty())
    f.Add(kLevelWarning, "ZX113", "Pod is not managed by a controller");

  // Security.
  const std::string sa = ServiceAccountOf(spec);
  if (sa == "default") f.Add(kLevelWarning, "ZX120", "Uses the default service account");
  // The pod's own setting wins over the service account's. If neither is set, or the account is
  // not found in the index, the token counts as mounted, which is the Kubernetes default. A pod
  // without the setting whose account says false gives no finding.
  std::optional<bool> automount = Bool(spec, "automountServiceAccountToken");
  if (!automount) {
    if (const json::object* account = idx.Find("serviceaccounts", Join(ns, sa)))
      automount = Bool(account, "automountServiceAccountToken");
  }
  if (automount.value_or(true))
    f.Add(kLevelInfo, "ZX121", "Mounts the service account's API token");
  const json::object* pod_sec = Obj(spec, "securityContext");
  const bool pod_non_root = Bool(pod_sec, "runAsNonRoot").value_or(false);
  // -1 stands for "no user set", which keeps it apart from an explicit 0, root.
  const int64_t pod_user = Int(pod_sec, "runAsUser").value_or(-1);
  // A container's value replaces the pod's, each field by itself. With runAsUser 1000 on the pod
  // and 0 on the container, user is 0 and ZX122 follows unless runAsNonRoot holds. An unset user
  // counts as possible root too, because the image then decides.
  EachContainer(spec, [&](const json::object& c) {
    const json::object* sec = Obj(&c, "securityContext");
    const bool non_root = Bool(sec, "runAsNonRoot").value_or(pod_non_root);
    const int64_t user = Int(sec, "runAsUser").value_or(pod_user);
    if (!non_root && user <= 0) f.Add(kLevelWarning, "ZX122", "May run as root", Str(&c, "name"));
  });
  // Without the list of secrets, a missing secret cannot be told from an unread one. The check is
  // then noted as not done, and only for a pod that refers to a secret.
  if (!idx.Read("secrets")) {
    const PodRefs refs = RefsOf(spec);
    if (!refs.secrets.empty() || !refs.pull_secrets.empty()) f.Unchecked("secrets");
  } else {
    const PodRefs refs = RefsOf(spec);
    // Reports a missing secret once per pod, however often it is referred to. The insert comes
    // last in the condition, so an optional reference does not use up the name and a later
    // required one is still reported.
    std::set<std::string> told;
    for (const auto& [name, optional] : refs.secrets) {
      if (optional || name.empty() || idx.Has("secrets", Join(ns, name)) ||
          !told.insert(name).second)
        continue;
      f.Add(kLevelError, "ZX123", "Refers to the missing secret \"" + name + "\"");
    }
    for (const auto& name : refs.pull_secrets) {
      if (name.empty() || idx.Has("secrets", Join(ns, name))) continue;
      f.Add(kLevelError, "ZX124", "Refers to the missing image pull secret \"" + name + "\"");
    }
  }
}

}  // namespace zephranox::extensions
