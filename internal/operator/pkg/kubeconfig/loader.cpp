/*
 * Turns kubeconfig text into Contexts one at a time, so that a broken context does not cost the
 * others. The file, base64 and list loaders all end in loadContextsFromData, which parses the YAML
 * once and passes each item of "contexts" to ProcessContext. That step cuts a one-context
 * kubeconfig out of the document, has the library load and check it, and lets convertToContext
 * build the record. Unusable input sets LoadResult::error, while a bad context only adds to
 * failures. Entries travel as pointers into the parsed document, which must outlive them.
 */
#include "pkg/kubeconfig/loader.h"

#include <sys/stat.h>

#include <filesystem>

#include <boost/json.hpp>

#include "pkg/kubeconfig/errors.h"
#include "pkg/logger/logger.h"
#include "zx/base/atomic_file.h"
#include "zx/kube/kubeconfig.h"
#include "zx/kube/yaml.h"

namespace zephranox::kubeconfig {
namespace json = boost::json;

using logger::LevelInfo;
using logger::Log;

namespace {

// Accepts null and gives null for any other type, so lookups can be chained without a check at
// each step.
const json::object* AsObject(const json::value* v) {
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// The fallback stands in for a missing key or a value of the wrong type. An empty string that is
// present is returned as it is.
std::string StringOr(const json::object* o, const char* key, std::string fallback = "") {
  if (o == nullptr) return fallback;
  const auto* v = o->if_contains(key);
  if (v == nullptr || !v->is_string()) return fallback;
  return std::string(v->get_string());
}

// The first map of the list under `list_key` whose "name" is `name`.
const json::object* FindNamed(const json::object& raw, const char* list_key,
                              const std::string& name) {
  const auto* list = raw.if_contains(list_key);
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const auto& item : list->get_array()) {
    const auto* o = AsObject(&item);
    // Malformed items are passed over, so one bad entry does not hide a good one after it. With
    // duplicate names the first wins.
    if (o == nullptr) continue;
    const auto* n = o->if_contains("name");
    if (n != nullptr && n->is_string() && n->get_string() == name) return o;
  }
  return nullptr;
}

// The pointer leads into `raw` and is valid only as long as that is. It is the outer entry with
// the "name" key; the settings sit one level down, under "cluster".
zx::Result<const json::object*> getCluster(const json::object& raw, const std::string& name) {
  if (const auto* c = FindNamed(raw, "clusters", name)) return c;
  return zx::Error("cluster " + name + " not found");
}

// A missing or malformed users list gets its own message, whereas getCluster reports the same case
// as a cluster not found.
zx::Result<const json::object*> getUser(const json::object& raw, const std::string& name) {
  const auto* list = raw.if_contains("users");
  if (list == nullptr || !list->is_array())
    return zx::Error("invalid or missing users in kubeconfig");
  if (const auto* u = FindNamed(raw, "users", name)) return u;
  return zx::Error("user " + name + " not found");
}

bool DecodesAsBase64(const json::value* v) {
  // An absent, empty or non-string value counts as decodable: there is no base64 here to complain
  // about.
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return true;
  return zx::kube::Base64Decode(std::string(v->get_string())).ok();
}

std::vector<zx::Error> checkUserBase64Fields(const json::object& user, const std::string& name) {
  std::vector<zx::Error> out;
  // Both fields are checked even when the first fails, so a user with two broken fields gets two
  // errors.
  for (const char* field : {"client-certificate-data", "client-key-data"}) {
    if (!DecodesAsBase64(user.if_contains(field)))
      out.push_back(UserError(name, std::string("Invalid base64 encoding in ") + field +
                                        ". Please ensure it's correctly encoded."));
  }
  return out;
}

std::vector<zx::Error> checkClusterBase64Fields(const json::object& cluster,
                                                const std::string& name) {
  std::vector<zx::Error> out;
  if (!DecodesAsBase64(cluster.if_contains("certificate-authority-data")))
    out.push_back(ClusterError(name,
                               "Invalid base64 encoding in certificate-authority-data. Please "
                               "ensure it's correctly encoded."));
  return out;
}

// Looks for the broken fields by decoding them again from the raw document. Entries that cannot be
// found are skipped here, since ProcessContext reports them itself.
zx::Error checkBase64Errors(const json::object& raw, const zx::Error& original,
                            const std::string& contextName, const std::string& clusterName,
                            const std::string& userName) {
  std::vector<zx::Error> problems;
  if (auto user = getUser(raw, userName); user.ok()) {
    if (const auto* u = AsObject((*user)->if_contains("user"))) {
      auto found = checkUserBase64Fields(*u, userName);
      problems.insert(problems.end(), found.begin(), found.end());
    }
  }
  if (auto cluster = getCluster(raw, clusterName); cluster.ok()) {
    if (const auto* c = AsObject((*cluster)->if_contains("cluster"))) {
      auto found = checkClusterBase64Fields(*c, clusterName);
      problems.insert(problems.end(), found.begin(), found.end());
    }
  }
  // No field could be blamed, so the loader's own text is passed on under the context's name.
  if (problems.empty())
    return ContextError(contextName, "Error loading config: " + original.what());
  return Base64Error(contextName, clusterName, userName, problems);
}

// The single-context kubeconfig, loaded and checked the way the client library checks it.
zx::Result<zx::kube::Kubeconfig> createAndValidateConfig(const std::string& contextName,
                                                         const json::object* contextEntry,
                                                         const json::object* clusterEntry,
                                                         const json::object* userEntry,
                                                         const json::object& raw,
                                                         const std::string& origin) {
  // Each list holds at most one entry, so a fault in some other context, cluster or user of the
  // same file cannot fail this one.
  json::object cfg;
  auto list_of = [](const json::object* entry) {
    json::array a;
    // An absent entry contributes nothing: the loader would refuse a nameless one.
    if (entry != nullptr) a.push_back(*entry);
    return a;
  };
  cfg["contexts"] = list_of(contextEntry);
  cfg["clusters"] = list_of(clusterEntry);
  cfg["users"] = list_of(userEntry);
  cfg["apiVersion"] = "v1";
  cfg["kind"] = "Config";
  cfg["current-context"] = contextName;
  // These names serve only the error texts; "unknown" stands in when the entry was not found.
  const std::string clusterName = StringOr(clusterEntry, "name", "unknown");
  const std::string userName = StringOr(userEntry, "name", "unknown");
  auto loaded = zx::kube::KubeconfigFromJson(std::move(cfg), origin);
  if (!loaded)
    return HandleConfigLoadError(loaded.error(), contextName, clusterName, userName, raw);
  // The checks of a usable context (server, readable files) apply once the cluster is there;
  // a missing cluster is reported by the conversion.
  auto ctx = loaded->contexts.find(contextName);
  if (ctx != loaded->contexts.end() && loaded->clusters.count(ctx->second.cluster)) {
    if (auto s = zx::kube::ValidateContext(*loaded, contextName); !s)
      return HandleConfigLoadError(s.error(), contextName, clusterName, userName, raw);
  }
  return loaded;
}

// stat follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// examined. A folder counts as existing and fails later, when it is read.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// "a::b" gives "a", "" and "b", and an empty input gives one empty piece. The caller drops the
// empty ones.
std::vector<std::string> SplitPaths(const std::string& paths) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = paths.find(':', start);
    out.push_back(
        paths.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// Recognises the failure by phrases in the library's message, so these phrases must stay in step
// with it: a reworded message falls through to the general ContextError at the end. The first
// match wins.
zx::Error HandleConfigLoadError(const zx::Error& err, const std::string& contextName,
                                const std::string& clusterName, const std::string& userName,
                                const json::object& raw) {
  const std::string text = err.what();
  auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
  if (has("illegal base64")) return checkBase64Errors(raw, err, contextName, clusterName, userName);
  if (has("no server found"))
    return ClusterError(clusterName,
                        "No server URL specified. Please check the cluster configuration.");
  if (has("unable to read client-cert"))
    return UserError(userName,
                     "Unable to read client certificate. Please ensure the certificate file "
                     "exists and is readable.");
  if (has("unable to read client-key"))
    return UserError(userName,
                     "Unable to read client key. Please ensure the key file exists and is "
                     "readable.");
  if (has("unable to read certificate-authority"))
    return ClusterError(clusterName,
                        "Unable to read certificate authority. Please ensure the CA file exists "
                        "and is readable.");
  if (has("unable to read token"))
    return UserError(userName,
                     "Unable to read token. Please ensure the token file exists and is readable.");
  return ContextError(contextName, "Error loading config: " + text);
}

// Accepts any YAML that parses, even a bare string or a list. loadContextsFromData checks the
// shape.
zx::Result<json::value> UnmarshalKubeconfig(const std::string& data) {
  auto doc = zx::kube::ParseYaml(data);
  if (!doc) return DataError("kubeconfig", "error unmarshaling YAML: " + doc.error().what());
  return std::move(*doc);
}

// Carries on after a problem instead of returning at the first, so one pass reports everything
// wrong with a context. The price is that any entry pointer may be null and any name empty in the
// later steps.
ProcessedContext ProcessContext(const json::value& rawContext, const json::object& raw, int source,
                                bool skipProxySetup, const std::string& origin) {
  std::vector<zx::Error> problems;
  ProcessedContext out;

  // 1. The entry and its name.
  const json::object* entry = AsObject(&rawContext);
  std::string name;
  if (entry == nullptr) {
    problems.push_back(DataError("context", "invalid context format: " + ValueText(&rawContext)));
  } else {
    const auto* n = entry->if_contains("name");
    if (n == nullptr || !n->is_string()) {
      // For an absent name ValueText gets a null pointer and writes "<nil>".
      problems.push_back(
          DataError("context.name", "missing or invalid context name: " + ValueText(n)));
    } else {
      name = std::string(n->get_string());
    }
  }

  // 2. Cluster and user names.
  std::string clusterName, userName;
  {
    const json::value* data = entry != nullptr ? entry->if_contains("context") : nullptr;
    const json::object* d = AsObject(data);
    if (d == nullptr) {
      problems.push_back(ContextError(name, "invalid context data: " + ValueText(data)));
    } else {
      // A missing reference becomes an empty name, which the lookups in the next step then
      // normally report as not found.
      clusterName = StringOr(d, "cluster");
      userName = StringOr(d, "user");
    }
  }

  // 3. The cluster and user entries.
  const json::object* clusterEntry = nullptr;
  const json::object* userEntry = nullptr;
  {
    std::vector<zx::Error> found;
    if (auto c = getCluster(raw, clusterName); c.ok())
      clusterEntry = *c;
    else
      found.push_back(c.error());
    if (auto u = getUser(raw, userName); u.ok())
      userEntry = *u;
    else
      found.push_back(u.error());
    // A missing cluster and a missing user become one problem of two lines.
    if (auto joined = JoinErrors(found)) problems.push_back(*joined);
  }

  // 4. The single-context kubeconfig, loaded and checked.
  auto loaded = createAndValidateConfig(name, entry, clusterEntry, userEntry, raw, origin);
  // This step runs even when earlier ones failed, to collect its own errors too. Error keeps this
  // step's text alone, while out.error joins all of them.
  if (!loaded) {
    problems.push_back(loaded.error());
    out.context.Error = loaded.error().what();
  } else {
    // 5. The Context itself.
    auto ctx = convertToContext(name, *loaded, source, skipProxySetup);
    // The conversion is also tried when problems are already known, but its result is kept only if
    // there are none. A context whose user is missing is therefore refused, although
    // convertToContext accepts it.
    if (!ctx)
      problems.push_back(ctx.error());
    else if (problems.empty()) {
      out.context = *ctx;
      out.context.OriginFile = origin;
    }
  }

  if (!problems.empty()) {
    out.error = JoinErrors(problems);
    // The name is given as read, so a failure for "a/b" is listed as "a/b", while a loaded context
    // would be called "a--b".
    out.context.Name = name;
  }
  return out;
}

LoadResult loadContextsFromData(const std::string& data, int source, bool skipProxySetup,
                                const std::string& origin) {
  LoadResult out;
  auto doc = UnmarshalKubeconfig(data);
  if (!doc) {
    out.error = doc.error();
    return out;
  }
  // Points into `doc`, which therefore has to stay in place until the loop is done.
  const json::object* raw = AsObject(&*doc);
  const json::value* contexts = raw != nullptr ? raw->if_contains("contexts") : nullptr;
  // A missing list fails the whole input, but an empty one is a success with no contexts.
  if (contexts == nullptr || !contexts->is_array()) {
    out.error = DataError("contexts", "invalid or missing contexts in kubeconfig");
    return out;
  }
  for (const auto& item : contexts->get_array()) {
    auto processed = ProcessContext(item, *raw, source, skipProxySetup, origin);
    if (processed.error) {
      out.failures.push_back({processed.context.Name, *processed.error});
    } else {
      out.contexts.push_back(processed.context);
    }
  }
  return out;
}

LoadResult LoadContextsFromFile(const std::string& kubeConfigPath, int source) {
  auto data = zx::ReadRegularFile(kubeConfigPath, kMaxKubeconfigSize);
  if (!data) {
    LoadResult out;
    // Keeps the code of the read failure, so that a caller can still tell a missing file from one
    // that is too large.
    out.error = zx::Error("error reading kubeconfig file", data.error()).WithCodeOf(data.error());
    return out;
  }
  std::error_code ec;
  // This overload reports through `ec` instead of throwing; on failure the path is kept as given.
  // An absolute path still names the same file after a change of working directory.
  std::string origin = std::filesystem::absolute(kubeConfigPath, ec).string();
  if (ec) origin = kubeConfigPath;
  // Only contexts from the main kubeconfig set up their proxy while loading, so a failed setup
  // there counts as a load failure. For other sources SetupProxy first runs when a request needs
  // it.
  return loadContextsFromData(*data, source, source != KubeConfig, origin);
}

LoadResult LoadContextsFromBase64String(const std::string& kubeConfig, int source) {
  auto data = zx::kube::Base64Decode(kubeConfig);
  if (!data) {
    LoadResult out;
    out.error = zx::Error("error decoding base64 kubeconfig", data.error());
    return out;
  }
  // No origin is passed, so OriginFile stays empty for these contexts.
  return loadContextsFromData(*data, source, source != KubeConfig);
}

LoadResult LoadContextsFromMultipleFiles(const std::string& kubeConfigs, int source) {
  LoadResult out;
  std::optional<zx::Error> first_missing;
  bool any_read = false;
  for (const auto& path : SplitPaths(kubeConfigs)) {
    if (path.empty()) continue;
    if (!Exists(path)) {
      // The load is attempted only to obtain its error, which is needed if it turns out that no
      // file in the list exists.
      if (!first_missing) first_missing = LoadContextsFromFile(path, source).error;
      Log(LevelInfo, {{"path", path}}, nullptr, "skipping missing kubeconfig file");
      continue;
    }
    auto one = LoadContextsFromFile(path, source);
    // A file that exists but cannot be used fails the whole call. A fresh result is returned so
    // that contexts gathered from earlier files do not travel along with the error.
    if (one.error) {
      LoadResult failed;
      failed.error = one.error;
      return failed;
    }
    any_read = true;
    // Contexts are appended in list order without comparing names, so the same name in two files
    // appears twice.
    for (auto& c : one.contexts) out.contexts.push_back(c);
    for (auto& f : one.failures) out.failures.push_back(std::move(f));
  }
  // With "/a:/b" and only /b present, the contexts of /b are returned; with neither, the error is
  // the one for /a. A list of nothing but empty pieces gives an empty result without an error.
  if (!any_read && first_missing) {
    LoadResult failed;
    failed.error = first_missing;
    return failed;
  }
  return out;
}

}  // namespace zephranox::kubeconfig
