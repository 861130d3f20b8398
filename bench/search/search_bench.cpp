// Resource search figures, each beside its floor in the same run:
//   1. writing 100,000 documents into an index (analysis, FTS5, batches of 1000) against a plain
//      SQLite insert of the same JSON documents in one transaction;
//   2. the p99 of 1,000 mixed queries on that index, and of the spotlight's queries (full names,
//      one- and two-letter prefixes) with how often the typed name is the first hit; and a pod's
//      name typed one key at a time among its Events, at 5,000 and 100,000 documents;
//   3. a whole rebuild of 100,000 objects from the fake API server against the fake's own list
//      time (curl);
//   4. a live search over 30,000 objects against kubectl get -A -o json | jq with the same
//      filter: the time, the counts and the peak RSS against the size of the JSON.
// It prints figures and never fails on a time.
#include <sqlite3.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pkg/search/search.h"
#include "pkg/searchindex/index.h"
#include "pkg/searchindex/indexer.h"
#include "zx/base/subprocess.h"
#include "zx/bench/memory.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/transport.h"
#include "zx/testing/fake_apiserver.h"

namespace fs = std::filesystem;
namespace si = zephranox::searchindex;
namespace search = zephranox::search;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

si::ResourceDocument Doc(int i) {
  si::ResourceDocument d;
  d.Namespace = "ns-" + std::to_string(i % 50);
  d.ResourceType = (i % 3 == 0) ? "pods" : (i % 3 == 1) ? "configmaps" : "services";
  d.Name = "app-" + std::to_string(i % 997) + "-web-" + std::to_string(i);
  d.ID = d.Namespace + ":" + d.ResourceType + ":" + d.Name;
  d.Version = "v1";
  d.Namespaced = true;
  d.ResourceVersion = std::to_string(i + 1);
  d.Labels = {{"app.kubernetes.io/name", "app-" + std::to_string(i % 997)},
              {"tier", i % 2 ? "backend" : "frontend"}};
  d.Annotations = {{"owner", "team-" + std::to_string(i % 13)}};
  return d;
}

// The p99 of `queries` as the spotlight sends them (5 hits), with how many had `want(i)` first.
void Spotlight(const si::Index& index, const char* what, const std::vector<std::string>& queries,
               const std::function<std::string(std::size_t)>& want = {}) {
  std::vector<double> times;
  int first = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    search::SearchOptions o;
    o.Query = queries[i];
    o.Limit = 5;
    auto start = Clock::now();
    auto r = index.Search(si::BuildQuery(o));
    times.push_back(Ms(Clock::now() - start));
    if (want && r && !r->empty() && (*r)[0].ResourceName == want(i)) ++first;
  }
  std::sort(times.begin(), times.end());
  const double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  std::printf("spotlight, %zu %s: p99 %.2f ms (target <= 20 ms)", queries.size(), what, p99);
  if (want)
    std::printf(", the typed name first for %d of %zu (target %zu of %zu)", first, queries.size(),
                queries.size(), queries.size());
  std::printf("\n");
}

// The spotlight on the 100,000 documents: full names, and the one- and two-letter prefixes
// that typing starts with.
void SpotlightFigures(const si::Index& index, const std::vector<si::ResourceDocument>& docs) {
  std::mt19937 rng(54);
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back(docs[rng() % docs.size()].Name);
  Spotlight(index, "full names", names, [&](std::size_t i) { return names[i]; });
  std::vector<std::string> one, two;
  for (char c = 'a'; c <= 'z'; ++c) {
    one.push_back(std::string(1, c));
    for (char d : std::string("aeiopstw")) two.push_back(std::string(1, c) + d);
  }
  Spotlight(index, "one-letter prefixes", one);
  Spotlight(index, "two-letter prefixes", two);
}

// A cluster as the spotlight meets it: 30 pods of a ReplicaSet, each with the five Events a
// kubelet writes about it ("<pod>.<16 hex>"), in an index of `total` documents (the rest
// config maps, services and pods of other apps). Every prefix of each pod's name is typed, one
// key at a time: the p99 per keystroke, and on how many of the keystrokes at which only that
// pod's name begins so (as `kubectl get pods | grep` shows just it) the pod is the first hit.
void TypingFigures(const fs::path& dir, int total) {
  const fs::path where = dir / ("typing-" + std::to_string(total));
  fs::remove_all(where);
  auto index = si::Index::Open(where.string(), true);
  if (!index) return;
  std::mt19937 rng(54);
  const std::string alphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::vector<std::string> pods;
  std::vector<si::IndexOp> ops;
  auto put = [&](std::string ns, std::string type, std::string name,
                 std::map<std::string, std::string> labels) {
    si::ResourceDocument d;
    d.Namespace = std::move(ns);
    d.ResourceType = std::move(type);
    d.Name = std::move(name);
    d.ID = d.Namespace + ":" + d.ResourceType + ":" + d.Name;
    d.Version = "v1";
    d.Namespaced = true;
    d.Labels = std::move(labels);
    ops.push_back(si::IndexOp{si::IndexOp::Kind::kPut, {}, std::move(d)});
    if (ops.size() == si::kBatchSize) {
      (void)(*index)->Apply(ops);
      ops.clear();
    }
  };
  for (int i = 0; i < 30; ++i) {
    std::string name = "web-7d4b9c8f6-";
    for (int k = 0; k < 5; ++k) name += alphabet[rng() % alphabet.size()];
    pods.push_back(name);
    put("shop", "pods", name, {{"app", "web"}, {"pod-template-hash", "7d4b9c8f6"}});
    for (int e = 0; e < 5; ++e) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()) << 20);
      put("shop", "events", name + "." + hex, {});
    }
  }
  for (int i = 180; i < total; ++i) {
    const si::ResourceDocument d = Doc(i);
    put(d.Namespace, d.ResourceType, d.Name, d.Labels);
  }
  (void)(*index)->Apply(ops);
  std::vector<double> times;
  int unique = 0, first = 0;
  // Per pod: whether it leads at every keystroke from the first one only its name begins so,
  // and how many characters that first keystroke has.
  int pods_first = 0;
  std::size_t shortest = SIZE_MAX, longest = 0;
  for (const auto& name : pods) {
    bool led = true;
    std::size_t from = 0;
    for (std::size_t n = 1; n <= name.size(); ++n) {
      search::SearchOptions o;
      o.Query = name.substr(0, n);
      o.Limit = 5;
      auto start = Clock::now();
      auto r = (*index)->Search(si::BuildQuery(o));
      times.push_back(Ms(Clock::now() - start));
      const auto sharing = std::count_if(
          pods.begin(), pods.end(), [&](const std::string& p) { return p.rfind(o.Query, 0) == 0; });
      if (sharing != 1) continue;
      ++unique;
      if (from == 0) from = n;
      if (r && !r->empty() && (*r)[0].ResourceName == name)
        ++first;
      else
        led = false;
    }
    if (led) ++pods_first;
    shortest = std::min(shortest, from);
    longest = std::max(longest, from);
  }
  std::sort(times.begin(), times.end());
  const double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  std::printf(
      "typing, %d documents, %zu keystrokes: p50 %.2f ms, p99 %.2f ms (target <= 20 ms); the pod "
      "first at %d of the %d keystrokes that only its name begins (target all); %d of %zu pods "
      "first from that keystroke on, at %zu to %zu characters typed\n",
      total, times.size(), times[times.size() / 2], p99, first, unique, pods_first, pods.size(),
      shortest, longest);
  fs::remove_all(where);
}

// Figures 1 and 2: the index alone.
void IndexFigures(const fs::path& dir) {
  constexpr int kDocs = 100000;
  std::vector<si::ResourceDocument> docs;
  docs.reserve(kDocs);
  for (int i = 0; i < kDocs; ++i) docs.push_back(Doc(i));

  // The floor: the same JSON documents into one plain table, one transaction.
  fs::remove_all(dir / "plain");
  fs::create_directories(dir / "plain");
  sqlite3* db = nullptr;
  sqlite3_open((dir / "plain" / "plain.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, "CREATE TABLE docs(id TEXT PRIMARY KEY, doc TEXT NOT NULL)", nullptr, nullptr,
               nullptr);
  auto plain_start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(id, doc) VALUES(?1, ?2)", -1, &st, nullptr);
  for (const auto& d : docs) {
    const std::string json = boost::json::serialize(si::ToJson(d));
    sqlite3_bind_text(st, 1, d.ID.data(), static_cast<int>(d.ID.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double plain_ms = Ms(Clock::now() - plain_start);
  sqlite3_close(db);

  fs::remove_all(dir / "index");
  auto index = si::Index::Open((dir / "index").string(), true);
  if (!index) {
    std::printf("index: %s\n", index.error().message().c_str());
    return;
  }
  auto write_start = Clock::now();
  std::vector<si::IndexOp> batch;
  for (const auto& d : docs) {
    batch.push_back(si::IndexOp{si::IndexOp::Kind::kPut, {}, d});
    if (batch.size() == si::kBatchSize) {
      (void)(*index)->Apply(batch);
      batch.clear();
    }
  }
  (void)(*index)->Apply(batch);
  const double write_ms = Ms(Clock::now() - write_start);
  std::printf(
      "index write, %d documents: %.0f ms; plain SQLite insert: %.0f ms; ratio %.2fx (target <= "
      "8x)\n",
      kDocs, write_ms, plain_ms, write_ms / plain_ms);

  // 1,000 mixed queries: names, labels, two words, namespace and type filters, stop words.
  std::mt19937 rng(7);
  std::vector<double> times;
  std::size_t hits = 0;
  for (int i = 0; i < 1000; ++i) {
    search::SearchOptions o;
    const int n = static_cast<int>(rng() % 997);
    switch (i % 6) {
      case 0:
        o.Query = "app-" + std::to_string(n);
        break;
      case 1:
        o.Query = "backend web";
        break;
      case 2:
        o.Query = "team-" + std::to_string(n % 13);
        o.ResourceType = "pods";
        break;
      case 3:
        o.Query = "frontend";
        o.Namespaces = {"ns-" + std::to_string(n % 50)};
        break;
      case 4:
        o.Query = "the app.kubernetes.io";
        break;
      default:
        o.Query = "web-" + std::to_string(rng() % 100000);
        break;
    }
    auto start = Clock::now();
    auto r = (*index)->Search(si::BuildQuery(o));
    times.push_back(Ms(Clock::now() - start));
    if (r) hits += r->size();
  }
  std::sort(times.begin(), times.end());
  std::printf("queries: 1000 mixed, p50 %.2f ms, p99 %.2f ms (target < 20 ms), %zu hits\n",
              times[499], times[989], hits);
  SpotlightFigures(**index, docs);
}

std::string Run(const std::vector<std::string>& argv, double* ms = nullptr) {
  zx::Subprocess p(argv);
  p.Timeout(std::chrono::minutes(5));
  auto start = Clock::now();
  auto out = p.Run();
  if (ms) *ms = Ms(Clock::now() - start);
  return out ? out->out : std::string();
}

std::shared_ptr<zx::kube::RestClient> Client(zx::kube::IoThread& io, const std::string& url) {
  zx::kube::RestConfig cfg;
  cfg.host = url;
  cfg.qps = 0;
  cfg.timeout = std::chrono::seconds(120);
  return *zx::kube::RestClient::Create(io.executor(), cfg);
}

// Figure 3: a rebuild from the fake.
void RebuildFigures(const fs::path& dir) {
  zx::testing::FakeApiServerOptions options;
  options.controllers = false;
  options.extra_args = {"--max-old-space-size=4096"};
  options.extra_args.clear();
  auto fake = zx::testing::FakeApiServer::Start(options);
  if (!fake) {
    std::printf("rebuild: the fake did not start: %s\n", fake.error().message().c_str());
    return;
  }
  auto made =
      (*fake)->Control("POST", "/__fake/generate",
                       R"({"kind":"ConfigMap","count":100000,"namespaces":50,"prefix":"cm"})");
  if (!made) {
    std::printf("rebuild: generate failed: %s\n", made.error().message().c_str());
    return;
  }
  double curl_ms = 0;
  Run({"curl", "-s", "-o", "/dev/null", "-H",
       "Accept: application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json",
       (*fake)->url() + "/api/v1/configmaps"},
      &curl_ms);
  zx::kube::IoThread io(2);
  auto rest = Client(io, (*fake)->url());
  fs::remove_all(dir / "rebuild");
  auto index = si::Index::Open((dir / "rebuild").string(), true);
  si::Indexer indexer(*index, rest);
  si::IndexOptions opts;
  opts.Action = "rebuild";
  auto start = Clock::now();
  auto stats = indexer.IndexAllResources(opts, true);
  const double ms = Ms(Clock::now() - start);
  std::printf(
      "rebuild from the fake: %llu documents in %.0f ms (target < 10 s); the fake's own "
      "configmap list (curl): %.0f ms\n",
      stats ? static_cast<unsigned long long>(stats->DocumentCount) : 0ULL, ms, curl_ms);
}

// The live search in a child process of its own, for its peak RSS: prints
// "<count> <ms> <peak kB> <kB before>".
int LiveChild(const std::string& url, const std::string& query) {
  zx::kube::IoThread io(2);
  auto rest = Client(io, url);
  search::DiscoveryCache cache;
  search::Controller controller(rest, cache);
  search::SearchOptions o;
  o.Query = query;
  const long before = zx::bench::PeakRssKiB();
  auto start = Clock::now();
  auto hits = controller.Search(o, Clock::now() + std::chrono::minutes(2));
  const double ms = Ms(Clock::now() - start);
  std::printf("%zu %.0f %ld %ld\n", hits ? hits->size() : 0, ms, zx::bench::PeakRssKiB(), before);
  return 0;
}

// Figure 4: live search against kubectl and jq.
void LiveFigures(const char* self) {
  zx::testing::FakeApiServerOptions options;
  options.controllers = false;
  auto fake = zx::testing::FakeApiServer::Start(options);
  if (!fake) return;
  (void)(*fake)->Control(
      "POST", "/__fake/generate",
      R"({"kind":"ConfigMap","count":30000,"namespaces":30,"prefix":"live","annotations":{"owner":"team-blue"}})");
  auto kubeconfig = (*fake)->WriteKubeconfig();
  const std::string types =
      "pods,configmaps,secrets,services,endpoints,nodes,namespaces,events,persistentvolumes,"
      "persistentvolumeclaims,resourcequotas,serviceaccounts,deployments,statefulsets,daemonsets,"
      "replicasets,jobs,cronjobs,horizontalpodautoscalers,ingresses,ingressclasses,networkpolicies,"
      "storageclasses,clusterroles,clusterrolebindings,roles,rolebindings";
  // The same filter: the word in the name, namespace, or a label or annotation key or value.
  const std::string word = "live-7";
  const std::string jq =
      "[.items[] | select([.metadata.name, .metadata.namespace // \"\", ((.metadata.labels // {}) "
      "| to_entries[] | .key, .value), ((.metadata.annotations // {}) | to_entries[] | .key, "
      ".value)] | map(ascii_downcase) | any(contains(\"" +
      word + "\")))] | length";
  const fs::path json_file = (*fake)->dir() / "all.json";
  double kubectl_ms = 0;
  Run({"bash", "-c",
       "kubectl --kubeconfig=" + kubeconfig->string() +
           " --cache-dir=" + ((*fake)->dir() / "kc").string() + " get " + types +
           " -A -o json | tee " + json_file.string() + " | jq '" + jq + "'"},
      &kubectl_ms);
  std::string kubectl_count = Run({"jq", jq, json_file.string()});
  kubectl_count.erase(kubectl_count.find_last_not_of("\n") + 1);
  std::error_code ec;
  const auto json_bytes = fs::file_size(json_file, ec);
  std::string child = Run({self, "--live-child", (*fake)->url(), word});
  std::size_t count = 0;
  double ms = 0;
  long rss_kb = 0, start_kb = 0;
  std::sscanf(child.c_str(), "%zu %lf %ld %ld", &count, &ms, &rss_kb, &start_kb);
  std::printf(
      "live search, 30000 objects: %.0f ms, %zu hits; kubectl | jq: %.0f ms, %s hits; "
      "speed-up %.2fx (target >= 3x)\n",
      ms, count, kubectl_ms, kubectl_count.c_str(), ms > 0 ? kubectl_ms / ms : 0.0);
  std::printf(
      "live search peak RSS %.1f MB (%.1f MB before the search); kubectl JSON %.1f MB; "
      "ratio %.2f (target <= 3)\n",
      rss_kb / 1024.0, start_kb / 1024.0, static_cast<double>(json_bytes) / 1e6,
      json_bytes ? rss_kb * 1024.0 / static_cast<double>(json_bytes) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && std::string(argv[1]) == "--live-child") return LiveChild(argv[2], argv[3]);
  const fs::path dir =
      fs::temp_directory_path() / ("zx-search-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "--index") IndexFigures(dir);
  if (only.empty() || only == "--typing")
    for (int total : {5000, 100000}) TypingFigures(dir, total);
  if (only.empty() || only == "--rebuild") RebuildFigures(dir);
  if (only.empty() || only == "--live") LiveFigures(argv[0]);
  fs::remove_all(dir);
  return 0;
}
