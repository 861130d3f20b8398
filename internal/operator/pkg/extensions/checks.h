#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "pkg/extensions/lint.h"

// The linter's checks, one group per kind of resource, and the lookups they share.
namespace zephranox::extensions {

// A label selector: matchLabels and matchExpressions (In, NotIn, Exists, DoesNotExist).
struct LabelSelector {
  std::map<std::string, std::string> labels;
  struct Requirement {
    std::string key, op;
    std::vector<std::string> values;
  };
  std::vector<Requirement> expressions;
  bool Empty() const { return labels.empty() && expressions.empty(); }
  bool Matches(const std::map<std::string, std::string>& object_labels) const;
};
// {"matchLabels": ..., "matchExpressions": ...}; a missing selector is the empty one.
LabelSelector SelectorOf(const boost::json::value* selector);
// A plain map of labels, as services write their selector.
LabelSelector MapSelector(const boost::json::value* selector);

// The lookups of one run, built once from the snapshot.
class Index {
 public:
  explicit Index(const Snapshot& snapshot);

  struct Pod {
    const boost::json::object* obj;
    std::map<std::string, std::string> labels;
  };
  // The pods of a namespace that the selector matches (an empty selector matches none unless
  // `empty_matches_all`).
  std::vector<const Pod*> PodsMatching(const std::string& ns, const LabelSelector& selector,
                                       bool empty_matches_all = false) const;
  bool PodsRead() const { return pods_read_; }

  // Whether a list was read, and whether it holds "<ns>/<name>" (or "<name>").
  bool Read(std::string_view resource) const;
  bool Has(std::string_view resource, const std::string& path) const;
  const boost::json::object* Find(std::string_view resource, const std::string& path) const;

  bool ConfigMapUsed(const std::string& path) const { return configmaps_used_.count(path) > 0; }
  bool SecretUsed(const std::string& path) const { return secrets_used_.count(path) > 0; }
  bool ServiceAccountUsed(const std::string& path) const { return accounts_used_.count(path) > 0; }
  // Every toleration of every pod.
  const std::vector<const boost::json::object*>& Tolerations() const { return tolerations_; }
  bool HasDefaultIngressClass() const { return default_ingress_class_; }
  // The jobs that a cron job (by uid) owns.
  std::vector<const boost::json::object*> JobsOf(const std::string& uid) const;

 private:
  const Snapshot& snapshot_;
  bool pods_read_ = false;
  std::vector<Pod> pods_;
  // namespace -> pod indexes, and namespace -> "key=value" -> pod indexes.
  std::unordered_map<std::string, std::vector<size_t>> pods_by_ns_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<size_t>>>
      pods_by_label_;
  std::map<std::string, std::unordered_map<std::string, const boost::json::object*>, std::less<>>
      by_path_;
  std::set<std::string> configmaps_used_, secrets_used_, accounts_used_;
  std::vector<const boost::json::object*> tolerations_;
  bool default_ingress_class_ = false;
  std::unordered_map<std::string, std::vector<const boost::json::object*>> jobs_by_owner_;
};

// The issues of one resource.
class Findings {
 public:
  explicit Findings(std::string gvr) : gvr_(std::move(gvr)) {}
  void Add(int level, const std::string& code, const std::string& text,
           const std::string& group = kRootGroup);
  // A check that could not run because the list `resource` was not read: an info ("[ZX010]
  // Not checked against <resource>: the list could not be read"), once per resource. What was
  // not read is not graded, so it does not lower the object's grade.
  void Unchecked(const std::string& resource);
  int Worst() const { return worst_; }
  std::vector<Issue> issues;

 private:
  std::string gvr_;
  int worst_ = kLevelOk;
};

// "<namespace>/<name>", or "<name>" for a resource outside namespaces.
std::string PathOf(const boost::json::object& obj);

// The checks of one resource of the section `resource`.
void RunChecks(const std::string& resource, const boost::json::object& obj, const Index& index,
               Findings& found);

}  // namespace zephranox::extensions
