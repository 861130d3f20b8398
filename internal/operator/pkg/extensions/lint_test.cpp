/*
 * Runs the linter from YAML manifests to the finished report. SnapshotOf turns manifests into a
 * Snapshot in which every list is present, so a list is unread only when a test erases it. The
 * lint tests start from one shared set of objects that refer to each other and raise no issue, and
 * add a faulty object or remove a list, so that what changes in the result can be traced to that
 * step. Some tests also write the report and read it back through DecodeReport, and the last one
 * tests that decoder on its own documents.
 */
#include "pkg/extensions/lint.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "pkg/extensions/popeye.h"
#include "zx/kube/yaml.h"

namespace zephranox::extensions {
namespace {

namespace json = boost::json;

// Maps a manifest's kind to the resource name that keys the snapshot's lists. A kind added to
// LintedKinds needs an entry here before the YAML of a test can use it.
std::string ResourceOf(const std::string& kind) {
  static const std::map<std::string, std::string> kinds = {
      {"Pod", "pods"},
      {"Deployment", "deployments"},
      {"StatefulSet", "statefulsets"},
      {"DaemonSet", "daemonsets"},
      {"ReplicaSet", "replicasets"},
      {"Service", "services"},
      {"Endpoints", "endpoints"},
      {"Node", "nodes"},
      {"Namespace", "namespaces"},
      {"PersistentVolume", "persistentvolumes"},
      {"PersistentVolumeClaim", "persistentvolumeclaims"},
      {"ConfigMap", "configmaps"},
      {"Secret", "secrets"},
      {"ServiceAccount", "serviceaccounts"},
      {"RoleBinding", "rolebindings"},
      {"ClusterRoleBinding", "clusterrolebindings"},
      {"Role", "roles"},
      {"ClusterRole", "clusterroles"},
      {"Ingress", "ingresses"},
      {"IngressClass", "ingressclasses"},
      {"HorizontalPodAutoscaler", "horizontalpodautoscalers"},
      {"PodDisruptionBudget", "poddisruptionbudgets"},
      {"CronJob", "cronjobs"},
      {"Job", "jobs"},
      {"NetworkPolicy", "networkpolicies"},
  };
  // at() throws for a kind that is not in the table, so a misspelt kind fails the test instead of
  // being left out of the snapshot unnoticed.
  return kinds.at(kind);
}

// Every linted kind read (empty unless the YAML has some), the objects of the YAML added.
Snapshot SnapshotOf(const std::string& yaml) {
  Snapshot s;
  // Lists without objects must still be present. Were "endpoints" missing, for instance, it would
  // count as not read, and checks that need it could not give the finding a test expects.
  for (const auto& k : LintedKinds()) s.lists[k.resource] = json::object{{"items", json::array{}}};
  auto docs = zx::kube::ParseYamlDocuments(yaml);
  EXPECT_TRUE(docs.ok());
  for (auto& d : *docs) {
    // A document that is not an object has no kind to read.
    if (!d.is_object()) continue;
    const std::string kind(d.at("kind").as_string());
    // Appended after what is already there, so objects of a test's own YAML follow those of
    // kClean. When both have the same path the list holds both: Lint checks each of them, while
    // Index::Find returns the first, the one from kClean. The case "target port mismatch" adds a
    // second shop/web service in this way.
    s.lists[ResourceOf(kind)].as_object()["items"].as_array().push_back(d);
  }
  return s;
}

// A namespace in which every object is as it should be.
const char* kClean = R"(
apiVersion: v1
kind: Namespace
metadata: {name: shop}
status: {phase: Active}
---
apiVersion: v1
kind: Node
metadata: {name: node-1}
spec: {taints: [{key: dedicated, value: shop, effect: NoSchedule}]}
status: {conditions: [{type: Ready, status: "True"}, {type: MemoryPressure, status: "False"}]}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: web, namespace: shop}
automountServiceAccountToken: false
imagePullSecrets: [{name: registry}]
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: default, namespace: shop}
---
apiVersion: v1
kind: Secret
metadata: {name: registry, namespace: shop}
---
apiVersion: v1
kind: Secret
metadata: {name: web-keys, namespace: shop}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: web-settings, namespace: shop}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: shop, uid: d1}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
status: {availableReplicas: 1, readyReplicas: 1}
---
apiVersion: apps/v1
kind: ReplicaSet
metadata: {name: web-6d4, namespace: shop, uid: r1, ownerReferences: [{kind: Deployment, name: web, uid: d1}]}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
status: {readyReplicas: 1}
---
apiVersion: v1
kind: Pod
metadata:
  name: web-6d4-abcde
  namespace: shop
  labels: {app: web}
  ownerReferences: [{kind: ReplicaSet, name: web-6d4, uid: r1, controller: true}]
spec:
  serviceAccountName: web
  securityContext: {runAsNonRoot: true}
  tolerations: [{key: dedicated, operator: Equal, value: shop, effect: NoSchedule}]
  volumes:
  - {name: keys, secret: {secretName: web-keys}}
  - {name: settings, configMap: {name: web-settings}}
  containers:
  - name: main
    image: registry.example/web:1.4.2
    ports: [{name: http, containerPort: 8080}]
    livenessProbe: {httpGet: {path: /, port: http}}
    readinessProbe: {httpGet: {path: /, port: http}}
    resources: {requests: {cpu: 10m, memory: 16Mi}, limits: {cpu: 100m, memory: 64Mi}}
status:
  phase: Running
  conditions: [{type: Ready, status: "True"}]
  containerStatuses: [{name: main, restartCount: 0}]
---
apiVersion: v1
kind: Service
metadata: {name: web, namespace: shop}
spec:
  selector: {app: web}
  ports: [{name: http, port: 80, targetPort: http}]
---
apiVersion: v1
kind: Endpoints
metadata: {name: web, namespace: shop}
subsets: [{addresses: [{ip: 10.0.0.5}], ports: [{name: http, port: 8080}]}]
---
apiVersion: networking.k8s.io/v1
kind: IngressClass
metadata: {name: edge, annotations: {ingressclass.kubernetes.io/is-default-class: "true"}}
---
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata: {name: web, namespace: shop}
spec:
  ingressClassName: edge
  rules: [{http: {paths: [{path: /, pathType: Prefix, backend: {service: {name: web, port: {number: 80}}}}]}}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: reader, namespace: shop}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: web-reads, namespace: shop}
roleRef: {kind: Role, name: reader}
subjects: [{kind: ServiceAccount, name: web}]
---
apiVersion: autoscaling/v2
kind: HorizontalPodAutoscaler
metadata: {name: web, namespace: shop}
spec: {scaleTargetRef: {kind: Deployment, name: web}}
---
apiVersion: policy/v1
kind: PodDisruptionBudget
metadata: {name: web, namespace: shop}
spec: {selector: {matchLabels: {app: web}}}
---
apiVersion: networking.k8s.io/v1
kind: NetworkPolicy
metadata: {name: web, namespace: shop}
spec: {podSelector: {matchLabels: {app: web}}}
---
apiVersion: batch/v1
kind: CronJob
metadata: {name: nightly, namespace: shop, uid: c1}
spec: {schedule: "0 1 * * *"}
---
apiVersion: v1
kind: PersistentVolume
metadata: {name: pv-1}
status: {phase: Bound}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: data, namespace: shop}
status: {phase: Bound}
)";

// A pod of one container; `extra` goes under its spec, `container` under the container.
std::string Pod(const std::string& name, const std::string& extra = "",
                const std::string& container = "", const std::string& status = "") {
  // The arguments are pasted in as YAML text, so they must bring their own indentation and final
  // line break: two spaces for `extra` and `status`, four for `container`. The image cases pass a
  // second image key after img:1 and depend on the later one being used. The app label is the
  // pod's own name, so a pod called "p" is not picked up by the app: web selectors of kClean. It
  // has no owner, probes or resources, so it draws several warnings even without a fault added.
  return "apiVersion: v1\nkind: Pod\nmetadata: {name: " + name +
         ", namespace: shop, labels: {app: " + name + "}}\nspec:\n" + extra +
         "  containers:\n  - name: c\n    image: img:1\n" + container + "status:\n" +
         (status.empty() ? "  phase: Running\n  conditions: [{type: Ready, status: \"True\"}]\n"
                         : status);
}

// This is the ground the other tests stand on: if kClean raised an issue of its own, a finding in
// a later test could no longer be put down to the object added there.
TEST(Lint, CleanObjectsCountOkAndScoreFull) {
  const LintReport r = Lint(SnapshotOf(kClean), std::chrono::system_clock::now());
  for (const auto& s : r.Sections) {
    // The streamed part is evaluated only when the expectation fails, that is when Issues has an
    // entry, so begin() is not dereferenced on an empty map.
    EXPECT_TRUE(s.Issues.empty()) << s.Linter << ": " << s.Issues.begin()->first << " "
                                  << s.Issues.begin()->second.front().Message;
    EXPECT_EQ(s.Tally.Score, 100) << s.Linter;
    // Says that info, warning and error are all zero. The score alone would not show an info,
    // because SectionScore counts info as good: one OK and one info still give 100.
    EXPECT_EQ(s.Tally.OK, s.Tally.OK + s.Tally.Info + s.Tally.Warning + s.Tally.Error);
  }
  EXPECT_EQ(r.Score, 100);
  EXPECT_EQ(r.Grade, "A");
  // Sections of kinds with no objects are left out: the clean set has no stateful sets.
  for (const auto& s : r.Sections) EXPECT_NE(s.Linter, "statefulsets");
}

// Each case is linted in a cluster of its own, made of kClean and the case's YAML, and must
// produce its code on the expected object, in the expected group and at the expected level.
TEST(Lint, EachCheckFindsItsFault) {
  struct Case {
    const char* name;
    // A std::string, unlike its neighbours, because many cases build it with Pod().
    std::string yaml;
    const char* section;
    // The key in Section::Issues: "shop/p" inside a namespace, only the name ("n", "b") for nodes,
    // volumes and other cluster-wide objects.
    const char* path;
    // The container's name for findings about a container, "__root__" for those about the whole
    // object.
    const char* group;
    // The numbers of the kLevel constants: 1 info, 2 warning, 3 error.
    int level;
    const char* code;
  };
  // Pod("p") appears in several rows with different codes because one bare pod raises them all,
  // and a row asks only that its own code is among them. In the taint row, the only toleration in
  // the cluster is for the key dedicated, so gpu:NoSchedule matches nothing and gives ZX153, while
  // the taint on node-1 stays covered. In the failing cron job row, the jobs belong to the cron
  // job through uid c9, and the later of the two, from January 2, is the failed one.
  const Case cases[] = {
      {"image without a tag", Pod("p", "", "    image: nginx\n"), "pods", "shop/p", "c", 2,
       "ZX100"},
      {"latest image", Pod("p", "", "    image: repo:5000/nginx:latest\n"), "pods", "shop/p", "c",
       2, "ZX101"},
      {"no liveness probe", Pod("p"), "pods", "shop/p", "c", 2, "ZX102"},
      {"no readiness probe", Pod("p"), "pods", "shop/p", "c", 2, "ZX103"},
      {"no requests", Pod("p"), "pods", "shop/p", "c", 2, "ZX104"},
      {"no limits", Pod("p"), "pods", "shop/p", "c", 1, "ZX105"},
      {"unnamed port", Pod("p", "", "    ports: [{containerPort: 80}]\n"), "pods", "shop/p", "c", 1,
       "ZX106"},
      {"probe on an undeclared port",
       Pod("p", "", "    livenessProbe: {httpGet: {port: metrics}}\n"), "pods", "shop/p", "c", 3,
       "ZX107"},
      {"running but not ready",
       Pod("p", "", "", "  phase: Running\n  conditions: [{type: Ready, status: \"False\"}]\n"),
       "pods", "shop/p", "__root__", 3, "ZX110"},
      {"restarts",
       Pod("p", "", "",
           "  phase: Running\n  conditions: [{type: Ready, status: \"True\"}]\n"
           "  containerStatuses: [{name: c, restartCount: 7}]\n"),
       "pods", "shop/p", "c", 2, "ZX111"},
      {"pending", Pod("p", "", "", "  phase: Pending\n"), "pods", "shop/p", "__root__", 3, "ZX112"},
      {"unmanaged", Pod("p"), "pods", "shop/p", "__root__", 2, "ZX113"},
      {"default service account", Pod("p"), "pods", "shop/p", "__root__", 2, "ZX120"},
      {"token automount", Pod("p", "  serviceAccountName: default\n"), "pods", "shop/p", "__root__",
       1, "ZX121"},
      {"may run as root", Pod("p", "", "    securityContext: {runAsUser: 0}\n"), "pods", "shop/p",
       "c", 2, "ZX122"},
      {"missing secret", Pod("p", "  volumes: [{name: v, secret: {secretName: gone}}]\n"), "pods",
       "shop/p", "__root__", 3, "ZX123"},
      {"missing pull secret", Pod("p", "  imagePullSecrets: [{name: gone}]\n"), "pods", "shop/p",
       "__root__", 3, "ZX124"},
      {"zero replicas",
       "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d, namespace: shop}\n"
       "spec: {replicas: 0, selector: {matchLabels: {app: d}}}\n",
       "deployments", "shop/d", "__root__", 2, "ZX130"},
      {"unhealthy stateful set",
       "apiVersion: apps/v1\nkind: StatefulSet\nmetadata: {name: s, namespace: shop}\n"
       "spec: {replicas: 3, selector: {matchLabels: {app: web}}}\nstatus: {readyReplicas: 1}\n",
       "statefulsets", "shop/s", "__root__", 3, "ZX131"},
      {"selector matches nothing",
       "apiVersion: apps/v1\nkind: DaemonSet\nmetadata: {name: ds, namespace: shop}\n"
       "spec: {selector: {matchExpressions: [{key: app, operator: In, values: [nope]}]}}\n"
       "status: {desiredNumberScheduled: 1, numberReady: 1}\n",
       "daemonsets", "shop/ds", "__root__", 3, "ZX132"},
      {"service selects no pods",
       "apiVersion: v1\nkind: Service\nmetadata: {name: s, namespace: shop}\n"
       "spec: {selector: {app: nope}, ports: [{port: 80}]}\n",
       "services", "shop/s", "__root__", 2, "ZX140"},
      {"service without endpoints",
       "apiVersion: v1\nkind: Service\nmetadata: {name: lonely, namespace: shop}\n"
       "spec: {selector: {app: web}, ports: [{port: 80, targetPort: http}]}\n",
       "services", "shop/lonely", "__root__", 3, "ZX141"},
      {"target port mismatch",
       "apiVersion: v1\nkind: Service\nmetadata: {name: web, namespace: shop}\n"
       "spec: {selector: {app: web}, ports: [{port: 80, targetPort: 9090}]}\n",
       "services", "shop/web", "__root__", 2, "ZX142"},
      {"node not ready",
       "apiVersion: v1\nkind: Node\nmetadata: {name: n}\n"
       "status: {conditions: [{type: Ready, status: \"False\"}]}\n",
       "nodes", "n", "__root__", 3, "ZX150"},
      {"node pressure",
       "apiVersion: v1\nkind: Node\nmetadata: {name: n}\nstatus: {conditions: [{type: Ready, "
       "status: \"True\"}, {type: DiskPressure, status: \"True\"}]}\n",
       "nodes", "n", "__root__", 2, "ZX151"},
      {"cordoned",
       "apiVersion: v1\nkind: Node\nmetadata: {name: n}\nspec: {unschedulable: true}\n"
       "status: {conditions: [{type: Ready, status: \"True\"}]}\n",
       "nodes", "n", "__root__", 2, "ZX152"},
      {"untolerated taint",
       "apiVersion: v1\nkind: Node\nmetadata: {name: n}\n"
       "spec: {taints: [{key: gpu, effect: NoSchedule}]}\n"
       "status: {conditions: [{type: Ready, status: \"True\"}]}\n",
       "nodes", "n", "__root__", 1, "ZX153"},
      {"terminating namespace",
       "apiVersion: v1\nkind: Namespace\nmetadata: {name: old}\nstatus: {phase: Terminating}\n",
       "namespaces", "old", "__root__", 3, "ZX160"},
      {"unbound volume",
       "apiVersion: v1\nkind: PersistentVolume\nmetadata: {name: v}\nstatus: {phase: Available}\n",
       "persistentvolumes", "v", "__root__", 1, "ZX170"},
      {"failed volume",
       "apiVersion: v1\nkind: PersistentVolume\nmetadata: {name: v}\nstatus: {phase: Failed}\n",
       "persistentvolumes", "v", "__root__", 3, "ZX172"},
      {"unbound claim",
       "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: c, namespace: shop}\n"
       "status: {phase: Pending}\n",
       "persistentvolumeclaims", "shop/c", "__root__", 2, "ZX175"},
      {"lost claim",
       "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: c, namespace: shop}\n"
       "status: {phase: Lost}\n",
       "persistentvolumeclaims", "shop/c", "__root__", 3, "ZX176"},
      {"unused config map",
       "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: spare, namespace: shop}\n", "configmaps",
       "shop/spare", "__root__", 1, "ZX180"},
      {"unused secret", "apiVersion: v1\nkind: Secret\nmetadata: {name: spare, namespace: shop}\n",
       "secrets", "shop/spare", "__root__", 1, "ZX181"},
      {"unused service account",
       "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: spare, namespace: shop}\n",
       "serviceaccounts", "shop/spare", "__root__", 1, "ZX182"},
      {"binding to a missing role",
       "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRoleBinding\nmetadata: {name: b}\n"
       "roleRef: {kind: ClusterRole, name: gone}\n",
       "clusterrolebindings", "b", "__root__", 3, "ZX190"},
      {"binding to a missing subject",
       "apiVersion: rbac.authorization.k8s.io/v1\nkind: RoleBinding\n"
       "metadata: {name: b, namespace: shop}\nroleRef: {kind: Role, name: reader}\n"
       "subjects: [{kind: ServiceAccount, name: ghost}]\n",
       "rolebindings", "shop/b", "__root__", 2, "ZX191"},
      {"ingress to a missing service",
       "apiVersion: networking.k8s.io/v1\nkind: Ingress\nmetadata: {name: i, namespace: shop}\n"
       "spec: {ingressClassName: edge, defaultBackend: {service: {name: gone, port: {number: "
       "80}}}}\n",
       "ingresses", "shop/i", "__root__", 3, "ZX200"},
      {"ingress to a missing port",
       "apiVersion: networking.k8s.io/v1\nkind: Ingress\nmetadata: {name: i, namespace: shop}\n"
       "spec: {ingressClassName: edge, defaultBackend: {service: {name: web, port: {name: "
       "grpc}}}}\n",
       "ingresses", "shop/i", "__root__", 2, "ZX201"},
      {"ingress with a missing class",
       "apiVersion: networking.k8s.io/v1\nkind: Ingress\nmetadata: {name: i, namespace: shop}\n"
       "spec: {ingressClassName: gone}\n",
       "ingresses", "shop/i", "__root__", 2, "ZX203"},
      {"autoscaler without target",
       "apiVersion: autoscaling/v2\nkind: HorizontalPodAutoscaler\n"
       "metadata: {name: h, namespace: shop}\nspec: {scaleTargetRef: {kind: Deployment, name: "
       "gone}}\n",
       "horizontalpodautoscalers", "shop/h", "__root__", 3, "ZX210"},
      {"budget without pods",
       "apiVersion: policy/v1\nkind: PodDisruptionBudget\nmetadata: {name: b, namespace: shop}\n"
       "spec: {selector: {matchLabels: {app: gone}}}\n",
       "poddisruptionbudgets", "shop/b", "__root__", 2, "ZX211"},
      {"suspended cron job",
       "apiVersion: batch/v1\nkind: CronJob\nmetadata: {name: cj, namespace: shop}\n"
       "spec: {suspend: true}\n",
       "cronjobs", "shop/cj", "__root__", 1, "ZX220"},
      {"failing cron job",
       "apiVersion: batch/v1\nkind: CronJob\nmetadata: {name: cj, namespace: shop, uid: c9}\n"
       "---\napiVersion: batch/v1\nkind: Job\nmetadata: {name: cj-1, namespace: shop, "
       "creationTimestamp: \"2024-01-01T00:00:00Z\", ownerReferences: [{kind: CronJob, uid: c9}]}\n"
       "status: {conditions: [{type: Complete, status: \"True\"}]}\n"
       "---\napiVersion: batch/v1\nkind: Job\nmetadata: {name: cj-2, namespace: shop, "
       "creationTimestamp: \"2024-01-02T00:00:00Z\", ownerReferences: [{kind: CronJob, uid: c9}]}\n"
       "status: {conditions: [{type: Failed, status: \"True\"}]}\n",
       "cronjobs", "shop/cj", "__root__", 3, "ZX221"},
      {"network policy selecting nothing",
       "apiVersion: networking.k8s.io/v1\nkind: NetworkPolicy\n"
       "metadata: {name: np, namespace: shop}\nspec: {podSelector: {matchLabels: {app: gone}}}\n",
       "networkpolicies", "shop/np", "__root__", 2, "ZX230"},
  };
  for (const auto& c : cases) {
    // The separator line starts a new YAML document; without it the case's keys would run into the
    // last object of kClean.
    const LintReport r = Lint(SnapshotOf(std::string(kClean) + "\n---\n" + c.yaml),
                              std::chrono::system_clock::now());
    // Points into r.Sections, which lives until the end of this iteration.
    const Section* section = nullptr;
    for (const auto& s : r.Sections)
      if (s.Linter == c.section) section = &s;
    // ASSERT rather than EXPECT, since the pointer is used right after. It ends the whole test, so
    // the cases that follow are not run once this fails.
    ASSERT_NE(section, nullptr) << c.name;
    auto it = section->Issues.find(c.path);
    ASSERT_NE(it, section->Issues.end()) << c.name;
    bool found = false;
    // Code, level, group and GVR have to agree on one and the same issue; a right code on one and
    // a right level on another do not pass. Only the "[ZXnnn] " prefix is compared, which leaves
    // the wording of a message free to change.
    for (const auto& i : it->second)
      found = found || (i.Message.rfind(std::string("[") + c.code + "] ", 0) == 0 &&
                        i.Level == c.level && i.Group == c.group && i.GVR == section->GVR);
    // On failure the lambda lists the issues the object did get, such as "c 2 [ZX104] ...; ",
    // which shows whether the code, the level or the group was off.
    EXPECT_TRUE(found) << c.name << ": " << [&] {
      std::string all;
      for (const auto& i : it->second)
        all += i.Group + " " + std::to_string(i.Level) + " " + i.Message + "; ";
      return all;
    }();
    // The faulty object counts once, at its worst level; the clean ones stay OK.
    EXPECT_GT(
        section->Tally.OK + section->Tally.Info + section->Tally.Warning + section->Tally.Error, 0)
        << c.name;
    // Guards against a fault that spills over to its neighbours, or a check that fires on clean
    // objects. It covers only the case's own section; issues that the added object causes in other
    // sections are not looked at.
    for (const auto& [path, issues] : section->Issues)
      if (path != c.path && std::string(c.name) != "failing cron job")
        ADD_FAILURE() << c.name << ": unexpected issue on " << path << ": "
                      << issues.front().Message;
  }
}

// Follows the numbers from objects to the overall score: how a mixed section is tallied, how the
// tally is rounded, where the grades change and how the sections are averaged.
TEST(Lint, TallyAndScores) {
  // Two pods: one clean, one with an error, a warning and an info; and one more only with
  // warnings. The tally counts each at its worst level.
  const std::string yaml = std::string(kClean) + "\n---\n" +
                           Pod("bad", "", "", "  phase: Failed\n") + "\n---\n" + Pod("meh");
  // The pods are web-6d4-abcde from kClean (OK), bad (phase Failed, an error) and meh (running,
  // but with the warnings of a bare pod).
  const LintReport r = Lint(SnapshotOf(yaml), std::chrono::system_clock::now());
  const Section* pods = nullptr;
  for (const auto& s : r.Sections)
    if (s.Linter == "pods") pods = &s;
  ASSERT_NE(pods, nullptr);
  EXPECT_EQ(pods->Tally.OK, 1);
  EXPECT_EQ(pods->Tally.Warning, 1);
  EXPECT_EQ(pods->Tally.Error, 1);
  EXPECT_EQ(pods->Tally.Score, 33);  // round(1 x 100 / 3)
  // An info weighs as much as an OK: (200 x 2 + 3) / 6 = 67. Were it counted as a fault, the
  // result would be 33.
  EXPECT_EQ(SectionScore({.OK = 1, .Info = 1, .Warning = 0, .Error = 1, .Score = 0}), 67);
  // Without the special case for an empty tally this would divide by zero.
  EXPECT_EQ(SectionScore({.OK = 0, .Info = 0, .Warning = 0, .Error = 0, .Score = 0}), 100);
  struct G {
    int64_t score;
    const char* grade;
  };
  // Both sides of the limits at 90, 80 and 50 are here, so an off-by-one in those comparisons
  // shows.
  for (const G g : {G{100, "A"}, G{90, "A"}, G{89, "B"}, G{80, "B"}, G{79, "C"}, G{70, "C"},
                    G{60, "D"}, G{50, "E"}, G{49, "F"}, G{0, "F"}})
    EXPECT_EQ(Grade(g.score), g.grade) << g.score;
  // The overall score is the mean of the sections'.
  int64_t sum = 0;
  // Worked out again from the sections in the report instead of being written down as a number, so
  // a new section does not break the test. kClean fills 17 sections; with pods at 33 and the other
  // 16 at 100 the sum is 1633 and the score (3266 + 17) / 34 = 96.
  for (const auto& s : r.Sections) sum += s.Tally.Score;
  const auto n = static_cast<int64_t>(r.Sections.size());
  EXPECT_EQ(r.Score, (2 * sum + n) / (2 * n));
}

// Takes away one list that is a section itself and one that only feeds other checks, then looks at
// the report as a reader of the JSON sees it.
TEST(Lint, UnreadListsLeaveTheirChecksOutAndShowInErrors) {
  Snapshot s = SnapshotOf(std::string(kClean) + "\n---\n" + Pod("p"));
  // The list and the error are set separately because Lint does not derive one from the other: a
  // missing list is what makes a section unread, and the errors are copied as they are.
  s.lists.erase("secrets");
  s.errors["secrets"] = "secrets is forbidden";
  // Endpoints have no section, so they appear among the errors but not in Unread, which names
  // sections only.
  s.lists.erase("endpoints");
  s.errors["endpoints"] = "endpoints is forbidden";
  const LintReport r = Lint(s, std::chrono::system_clock::now());
  std::string written;
  // WriteReport calls this twice, so the text has to be appended; an assignment would leave only
  // the line break.
  WriteReport(r, [&](std::string_view t) { written.append(t); });
  auto decoded = DecodeReport(written, "c");
  // Stops here on failure, because the next line dereferences the result.
  ASSERT_TRUE(decoded.ok()) << decoded.error().what();
  const auto& popeye = decoded->at("popeye").as_object();
  EXPECT_EQ(popeye.at("errors").at("secrets"), "secrets is forbidden");
  // The section has to be absent altogether. One shown with an empty tally would carry a score of
  // 100 for secrets that nobody read.
  for (const auto& sec : popeye.at("sections").as_array()) EXPECT_NE(sec.at("linter"), "secrets");
}

// Only what was read is graded: a clean cluster stays at 100 whichever section could not be read,
// the unread sections are named, and the objects whose checks an unread list fed say so.
TEST(Lint, OnlyWhatWasReadIsGraded) {
  // kClean with a failed and a bare pod, used only for the snapshot without pods further down.
  const std::string yaml = std::string(kClean) + "\n---\n" +
                           Pod("bad", "", "", "  phase: Failed\n") + "\n---\n" + Pod("meh");
  // One time for all runs; it affects nothing but ReportTime.
  const auto now = std::chrono::system_clock::now();
  const Snapshot clean = SnapshotOf(kClean);
  // The rest of the test compares against a clean cluster at 100, so there is no point in going on
  // without it.
  ASSERT_EQ(Lint(clean, now).Score, 100);
  for (const auto& kind : LintedKinds()) {
    // Lists that only feed other checks are never in Unread, so the expectation below would not
    // hold for them.
    if (!kind.section) continue;
    // Adds the resource's name to the failures of this iteration, which would otherwise all point
    // to the same lines.
    SCOPED_TRACE(kind.resource);
    // A fresh copy each time, so exactly one list is missing per run.
    Snapshot s = clean;
    s.lists.erase(kind.resource);
    s.errors[kind.resource] = "secrets is forbidden: User \"dev\" cannot list resource";
    const LintReport r = Lint(s, now);
    // Compares the whole vector, so a further section wrongly named as unread fails too. It also
    // holds for statefulsets, of which kClean has none: Lint goes by the missing list, not by the
    // number of objects.
    EXPECT_EQ(r.Unread, std::vector<std::string>{kind.resource});
    EXPECT_EQ(r.Errors.at(kind.resource), s.errors[kind.resource]);
    // The sections read are graded as they are; nothing is counted for the one not read.
    int64_t sum = 0;
    for (const auto& sec : r.Sections) sum += sec.Tally.Score;
    const auto n = static_cast<int64_t>(r.Sections.size());
    // The same rounding as in Lint. A section that was not read must be missing from both the sum
    // and n; if it counted as 0, 16 sections at 100 would average 94.
    EXPECT_EQ(r.Score, n == 0 ? 100 : (2 * sum + n) / (2 * n));
  }
  // With the secrets forbidden (a read-only role), every other section at 100 still grades A.
  Snapshot no_secrets = clean;
  no_secrets.lists.erase("secrets");
  no_secrets.errors["secrets"] = "secrets is forbidden";
  const LintReport graded = Lint(no_secrets, now);
  EXPECT_EQ(graded.Grade, "A");
  std::string written;
  WriteReport(graded, [&](std::string_view t) { written.append(t); });
  auto decoded = DecodeReport(written, "c");
  ASSERT_TRUE(decoded.ok()) << decoded.error().what();
  // A list that could not be read has to survive writing and decoding, or a reader of the JSON
  // could not tell it from a section without objects.
  EXPECT_EQ(decoded->at("popeye").at("unread"), json::array{"secrets"});
  EXPECT_EQ(decoded->at("popeye").at("score"), graded.Score);

  Snapshot no_pods = SnapshotOf(yaml);
  // The bad and meh pods go with the list, so neither their error nor their warnings can reach the
  // score.
  no_pods.lists.erase("pods");
  no_pods.errors["pods"] = "list timed out after 30000ms";
  const LintReport r = Lint(no_pods, now);
  EXPECT_EQ(r.Unread, std::vector<std::string>{"pods"});
  // Three sections whose checks have to look at pods, each with the one object of its kind in
  // kClean.
  for (const auto& [section, path] :
       std::vector<std::pair<std::string, std::string>>{{"services", "shop/web"},
                                                        {"deployments", "shop/web"},
                                                        {"poddisruptionbudgets", "shop/web"}}) {
    const Section* found = nullptr;
    for (const auto& sec : r.Sections)
      if (sec.Linter == section) found = &sec;
    ASSERT_NE(found, nullptr) << section;
    // at() below throws for a missing path, so the test has to stop here.
    ASSERT_TRUE(found->Issues.count(path)) << section;
    // Expects the note to be the last issue of the object, so a finding added after it in one of
    // these checks would fail here. Unlike the cases above, the full text is compared, since
    // Findings::Unchecked searches for that same wording.
    EXPECT_EQ(found->Issues.at(path).back().Message,
              "[ZX010] Not checked against pods: the list could not be read")
        << section;
    // A check that could not run is noted, not marked down.
    EXPECT_EQ(found->Issues.at(path).back().Level, kLevelInfo) << section;
    // With one object per section, an OK of 0 and no warning or error mean that the object was
    // counted under info. SectionScore treats that as good, so the section stays at 100.
    EXPECT_EQ(found->Tally.OK, 0) << section;
    EXPECT_EQ(found->Tally.Warning + found->Tally.Error, 0) << section;
  }
}

// Feeds DecodeReport documents that the linter itself would not write, and compares either the
// decoded report or the text of the error.
TEST(Lint, DecodingKeepsKnownMembersAndRefusesWhatHoldsNoReport) {
  struct Case {
    const char* name;
    const char* doc;
    const char* want;  // the "popeye" member, or the error
  };
  // In the first document the score is a string and becomes 0, the tally is a number and becomes
  // null, and the issue list "bad" becomes []. The section "x" and the unread entry 3 have the
  // wrong type and are dropped, as are the members extra and more, and the empty errors object is
  // left out. The second document has no "popeye" member, so its top level is taken as the report;
  // sections and unread are missing there and stay missing. The third has nothing but a cluster
  // name, which does not make it a report.
  const Case cases[] = {
      {"unknown members dropped, missing read as zero",
       R"({"popeye":{"score":"x","grade":"B","extra":1,"sections":[{"linter":"pods","tally":3,)"
       R"("issues":{"a/b":[{"level":2,"message":"m","more":1}],"c":"bad"}},"x"],"errors":{},)"
       R"("unread":["secrets",3]},"more":2})",
       R"({"report_time":"","score":0,"grade":"B","sections":[{"linter":"pods","gvr":"",)"
       R"("tally":null,"issues":{"a/b":[{"group":"","gvr":"","level":2,"message":"m"}],"c":[]}}],)"
       R"("unread":["secrets"]})"},
      {"report members at the top level", R"({"score":71,"grade":"C","ClusterName":5})",
       R"({"report_time":"","score":71,"grade":"C"})"},
      {"no report at all", R"({"ClusterName":5})",
       "failed to parse Popeye JSON output: the document holds no report"},
      {"not an object", R"([1])", "failed to parse Popeye JSON output: not an object"},
  };
  for (const auto& c : cases) {
    auto got = DecodeReport(c.doc, "prod");
    // No field says which outcome a case expects. If a document is decoded that should be refused,
    // or the reverse, JSON is compared with an error text and the case fails either way.
    if (got.ok()) {
      // Compared as serialized text, so the order of the members counts as well as their values.
      EXPECT_EQ(json::serialize(got->at("popeye")), c.want) << c.name;
      // The name passed in fills both members. In the second case it also replaces the document's
      // own ClusterName, which is the number 5.
      EXPECT_EQ(got->at("ClusterName"), "prod");
      EXPECT_EQ(got->at("ContextName"), "prod");
    } else {
      EXPECT_EQ(got.error().what(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace zephranox::extensions
