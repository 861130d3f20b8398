/*
 * Scores how well an object's name answers typed text, so that hits can be sorted by it. The
 * TypedName constructor reads the text once into several alternatives, each an optional namespace
 * plus words for the name. Match tries them all against one object and keeps the best result, and
 * RankOf joins that with the type's tier and the name's length into a sort key.
 */
#include "pkg/searchindex/name_rank.h"

#include <algorithm>

namespace zephranox::searchindex {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Folds only A to Z; other bytes, such as those of UTF-8 letters, pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Runs of separators yield no empty words. "shop/web api" gives "shop/web" and "api" without
// `slash`, and "shop", "web" and "api" with it.
std::vector<std::string> SplitAt(std::string_view s, bool slash) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto sep = [&](char c) { return IsSpace(c) || (slash && c == '/'); };
    while (i < s.size() && sep(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !sep(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

TypedName::TypedName(std::string_view typed) {
  const std::string text = Lower(typed);
  const std::vector<std::string> words = SplitAt(text, false);
  if (words.empty()) return;
  words_ = SplitAt(text, true);
  alternatives_.push_back({{}, false, words});
  // "shop/web": the namespace and the name (the first "/" only: a name may hold one too).
  if (const auto slash = text.find('/'); slash != std::string::npos) {
    std::vector<std::string> before = SplitAt(text.substr(0, slash), false);
    std::vector<std::string> name = SplitAt(text.substr(slash + 1), false);
    if (!before.empty() && !name.empty()) {
      // The word next to the slash is the namespace, and earlier words go behind the name's own.
      // "a shop/web b" gives the namespace "shop" and the words "web", "b", "a", so that "web"
      // stays first, where Match looks for the start of the name.
      std::string ns = std::move(before.back());
      before.pop_back();
      name.insert(name.end(), before.begin(), before.end());
      alternatives_.push_back({std::move(ns), false, std::move(name)});
    }
  }
  // "shop web" and "web shop": one word may be the namespace, the last one as it is typed.
  if (words.size() >= 2) {
    // Only the last word may be an unfinished namespace: "web sh" finds "web" in "shop", but "sh
    // web" does not find it through this reading.
    alternatives_.push_back({words.front(), false, {words.begin() + 1, words.end()}});
    alternatives_.push_back({words.back(), true, {words.begin(), words.end() - 1}});
  }
}

NameMatch TypedName::Match(std::string_view name, std::string_view ns) const {
  if (alternatives_.empty()) return NameMatch::kNone;
  const std::string n = Lower(name);
  const std::string space = Lower(ns);
  NameMatch best = NameMatch::kNone;
  for (const auto& alt : alternatives_) {
    if (!alt.ns.empty() && space != alt.ns && !(alt.ns_prefix && StartsWith(space, alt.ns)))
      continue;
    const auto& w = alt.name_words;
    // The words after the first may stand anywhere in the name and in any order. Starting at
    // begin() + 1 needs at least one word, which the constructor ensures for every alternative.
    const bool rest = std::all_of(w.begin() + 1, w.end(), [&](const std::string& x) {
      return n.find(x) != std::string::npos;
    });
    if (!rest) continue;
    NameMatch m = NameMatch::kNone;
    // Only a single word can be exact. For "shop web" and the object "web" in "shop", the reading
    // with "shop" as namespace leaves just "web", which is exact.
    if (w.size() == 1 && n == w.front())
      m = NameMatch::kExact;
    else if (StartsWith(n, w.front()))
      m = NameMatch::kBegins;
    else if (n.find(w.front()) != std::string::npos)
      m = NameMatch::kHolds;
    // The minimum is the best match because the enum's values grow as matches get weaker.
    best = std::min(best, m);
  }
  return best;
}

// Compares whole lower-case plural names, so "Pods" would land in the default tier 2.
int KindTier(std::string_view resource_type) {
  static const std::string_view kWorkloads[] = {"deployments", "statefulsets", "daemonsets",
                                                "cronjobs",    "jobs",         "pods"};
  static const std::string_view kFronts[] = {"services", "ingresses"};
  static const std::string_view kSupporting[] = {
      "configmaps",  "secrets",      "serviceaccounts",     "endpoints",
      "endpointslices", "roles",     "rolebindings",        "poddisruptionbudgets",
      "horizontalpodautoscalers",    "verticalpodautoscalers", "leases"};
  auto in = [&](const auto& list) {
    return std::find(std::begin(list), std::end(list), resource_type) != std::end(list);
  };
  if (in(kWorkloads)) return 0;
  if (in(kFronts)) return 1;
  if (in(kSupporting)) return 3;
  return 2;
}

NameRank RankOf(const TypedName& typed, std::string_view name, std::string_view ns,
                std::string_view resource_type) {
  NameRank r;
  r.match = typed.Match(name, ns);
  // Set even when the name does not match, so Events sort behind other objects among the misses
  // too.
  r.event = resource_type == "events";
  if (r.match != NameMatch::kNone) {
    r.kind = KindTier(resource_type);
    r.length = name.size();
  }
  return r;
}

}  // namespace zephranox::searchindex
