/*
 * Turns a request for a cluster into the key under which the context store holds its context, and
 * files contexts that arrive inside a request header. GetContextKeyFromRequest starts from the
 * plain cluster name; with dynamic clusters on and a header present, HandleStatelessRequest
 * decodes it, picks one context and files it through SetKeyInCache, whose key replaces the name.
 * For an upgrade, a token among the offered sub-protocols has the last word on the key.
 * ParseKubeConfig stands apart: it describes the contexts of posted kubeconfigs and leaves the
 * store untouched. The manager's state is the shared store and a flag.
 */
#include "pkg/stateless/cluster_manager.h"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include "pkg/kubeconfig/loader.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"
#include "zx/base/ascii.h"

namespace zephranox::stateless {
namespace json = boost::json;

using logger::LevelError;
using logger::LevelWarn;
using logger::Log;

namespace {

// Two lowercase digits per byte, high half first: byte 0xAF gives "af", so a SHA-256 digest comes
// out as 64 characters.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The base64url alphabet without padding, so '=' or '.' ends a token. The cast is needed because
// isalnum is undefined for negative char values.
bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Header-supplied kubeconfigs come from outside: they may carry only inline credentials.
std::optional<std::string> OutsideReference(const kubeconfig::Context& c) {
  if (c.AuthInfo) {
    const auto& u = *c.AuthInfo;
    if (u.exec) return "an exec credential plugin";
    if (u.auth_provider) return "an auth provider";
    if (!u.client_certificate.empty()) return "a client-certificate file";
    if (!u.client_key.empty()) return "a client-key file";
    if (!u.token_file.empty()) return "a token file";
  }
  if (c.Cluster && !c.Cluster->certificate_authority.empty()) return "a certificate-authority file";
  return std::nullopt;
}

}  // namespace

std::shared_ptr<ClusterManager> NewClusterManager(std::shared_ptr<kubeconfig::ContextStore> store,
                                                  bool enableDynamicClusters) {
  return std::make_shared<ClusterManager>(std::move(store), enableDynamicClusters);
}

// The decoding error is logged here with the context's name and also returned, so a caller can
// skip that one context and go on with others.
zx::Result<kubeconfig::CustomObject> MarshalCustomObject(const json::value& value,
                                                         const std::string& contextName) {
  auto custom = kubeconfig::DecodeCustomObject(value);
  if (!custom) {
    Log(LevelError, {{"cluster", contextName}}, custom.error(), "unmarshaling into CustomObject");
    return custom.error();
  }
  return custom;
}

std::string extractWebSocketContextKey(std::optional<std::string>& subProtocols,
                                       const std::string& clusterName,
                                       const std::string& fallback) {
  // An absent header reads as one empty entry, which yields neither a token nor a kept entry; the
  // result is then the fallback and the optional stays empty.
  const std::string value = subProtocols.value_or("");
  const std::string prefix = kTokenProtocolPrefix;
  std::string token;
  std::vector<std::string> kept;
  size_t start = 0;
  for (;;) {
    size_t sep = value.find(", ", start);
    std::string entry =
        value.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (entry.rfind(prefix, 0) == 0) {
      std::string rest = entry.substr(prefix.size());
      size_t n = 0;
      while (n < rest.size() && TokenChar(rest[n])) ++n;
      // The first entry with a non-empty token wins. Later token entries are still left out of the
      // kept list, and whatever follows the token characters within an entry is ignored.
      if (token.empty() && n > 0) token = rest.substr(0, n);
    } else if (!entry.empty()) {
      kept.push_back(entry);
    }
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  // Rewritten only if the header was there. An empty list resets the optional rather than leaving
  // an empty string, so "no header" has a single form.
  if (subProtocols) {
    std::string joined;
    for (const auto& k : kept) joined += (joined.empty() ? "" : ", ") + k;
    if (joined.empty())
      subProtocols.reset();
    else
      subProtocols = joined;
  }
  // The token follows the name with no separator: "dev" and "abc" give "devabc".
  return token.empty() ? fallback : clusterName + token;
}

zx::Result<std::string> ClusterManager::GetContextKeyFromRequest(
    ClusterRequest& req, const std::string& clusterName) const {
  if (clusterName.empty()) return zx::Error("cluster name is required");
  std::string key = clusterName;
  const std::string& header = req.kubeconfig;
  // With dynamic clusters off, the header is ignored and the key stays the plain cluster name.
  if (!header.empty() && enableDynamicClusters_) {
    auto k = HandleStatelessRequest(req, clusterName, header);
    if (!k) {
      Log(LevelError, {}, k.error(), "handling stateless request");
      return k.error();
    }
    key = *k;
  }
  // Must come after the header step, whose key serves as the fallback: an offered token overrides
  // it, though the header's context has been filed by then.
  if (req.upgrade) key = extractWebSocketContextKey(req.subProtocols, clusterName, key);
  return key;
}

zx::Result<std::string> ClusterManager::HandleStatelessRequest(
    const ClusterRequest& req, const std::string& clusterName,
    const std::string& kubeconfigHeader) const {
  const std::string& userID = req.userID;
  const std::string defaultKey = clusterName + userID;
  auto loaded =
      kubeconfig::LoadContextsFromBase64String(kubeconfigHeader, kubeconfig::DynamicCluster);
  // Contexts that fail to load are logged and do not stop the request by themselves; it fails here
  // only if the load also reports an overall error or leaves no usable context.
  if (!loaded.failures.empty()) {
    for (const auto& f : loaded.failures)
      Log(LevelError, {}, f.Error, "loading contexts from kubeconfig");
    if (loaded.error) {
      Log(LevelError, {}, *loaded.error, "loading contexts from kubeconfig");
      return *loaded.error;
    }
    if (loaded.contexts.empty())
      return zx::Error("failed to load any valid contexts from kubeconfig");
  } else if (loaded.contexts.empty()) {
    Log(LevelError, {}, nullptr, "no contexts found in kubeconfig");
    return zx::Error("no contexts found in kubeconfig");
  }
  // The digest covers the header text as sent, still in base64, so a different encoding of the
  // same kubeconfig counts as a different one.
  const std::string digest = Sha256Hex(kubeconfigHeader);
  // Contexts are tried in the order loaded, and the first one that is filed gives the key.
  for (const auto& c : loaded.contexts) {
    std::string key;
    const json::value* ext =
        c.KubeContext ? c.KubeContext->extensions.if_contains(kHeaderInfoExtension) : nullptr;
    if (ext != nullptr && !ext->is_null()) {
      auto custom = MarshalCustomObject(*ext, c.Name);
      if (!custom) {
        Log(LevelError, {{"cluster", c.Name}}, custom.error(), "marshaling custom object");
        continue;
      }
      // With clusterName "dev", userID "u1" and CustomName "prod" the key is "produ1"; with an
      // empty CustomName it is "devu1". A context carrying the extension is taken without
      // comparing its own name to clusterName.
      key = custom->CustomName.empty() ? defaultKey : custom->CustomName + userID;
    } else if (c.Name == clusterName) {
      key = defaultKey;
    } else {
      continue;
    }
    // Checked only for a context that was picked, and before it is filed. A hit fails the whole
    // request instead of moving on to the next context.
    if (auto why = OutsideReference(c))
      return zx::Error("a kubeconfig sent in a header may carry only inline credentials; context " +
                       c.Name + " uses " + *why);
    // The loop sees the contexts as const, so the digest goes on a copy; SetKeyInCache later
    // compares it to tell a renewal from a replacement.
    kubeconfig::Context copy(c);
    copy.HeaderDigest = digest;
    if (auto s = SetKeyInCache(key, copy); !s) {
      Log(LevelError, {{"key", key}}, s.error(), "setting key in cache");
      // A conflict means the key belongs to a context from elsewhere, so the request ends here.
      // After another store error the next context gets its chance.
      if (s.error().code() == zx::ErrorCode::kConflict) return s.error();
      continue;
    }
    return key;
  }
  // Also reached when contexts did match but their extension could not be decoded or the store did
  // not take them.
  return zx::Error("no matching context found for cluster: " + clusterName);
}

zx::Status ClusterManager::SetKeyInCache(const std::string& key,
                                         const kubeconfig::Context& context) const {
  auto existing = kubeConfigStore_->GetContext(key);
  if (existing.ok()) {
    if (!(*existing)->Internal)
      return zx::Error("the key " + key + " belongs to a context that did not come from a header")
          .WithCode(zx::ErrorCode::kConflict);
    // The same kubeconfig only gets a new lifetime. The stored object stays as it is, so pointers
    // to it still match what the store returns.
    if ((*existing)->HeaderDigest == context.HeaderDigest) {
      if (auto s = kubeConfigStore_->UpdateTTL(key, ContextUpdateCacheTTL); !s) {
        Log(LevelError, {{"key", key}}, s.error(), "updating context ttl");
        return s;
      }
      return zx::Ok();
    }
  } else if (existing.error().what().find("not found") == std::string::npos) {
    // Only an error whose text contains "not found" counts as a free key. On another error it is
    // unknown what the key holds, so nothing is written.
    return existing.error();
  }
  auto copy = std::make_shared<kubeconfig::Context>(context);
  // This mark is what lets a later registration under the same key pass the check above; without
  // it the second request would be refused as a conflict.
  copy->Internal = true;
  if (auto s = kubeConfigStore_->AddContextWithKeyAndTTL(copy, key, ContextCacheTTL); !s) {
    Log(LevelError, {{"key", key}}, s.error(), "adding context to cache");
    return s;
  }
  return zx::Ok();
}

zx::Result<json::object> ClusterManager::ParseKubeConfig(std::string_view text) const {
  json::value body;
  try {
    body = json::parse(text);
  } catch (const std::exception&) {
    // Text that is not JSON becomes a null value, which the object check below turns into the same
    // "invalid request body" answer.
    body = nullptr;
  }
  const json::value* list = nullptr;
  if (body.is_object()) {
    // The name is matched without regard to case, and if several spellings are present the last
    // one is used.
    for (const auto& kv : body.get_object())
      if (zx::EqualsIgnoreCase(kv.key(), "kubeconfigs")) list = &kv.value();
  }
  if (!body.is_object() || (list != nullptr && !list->is_array() && !list->is_null())) {
    Log(LevelError, {}, "invalid request body", "decoding kubeconfig request");
    return zx::Error("invalid request body").WithCode(zx::ErrorCode::kInvalidArgument);
  }
  std::vector<std::string> problems;
  json::array clusters;
  if (list != nullptr && list->is_array()) {
    for (const auto& item : list->get_array()) {
      // A bad entry is noted and skipped, so the other kubeconfigs in the list are still reported.
      if (!item.is_string()) {
        problems.push_back("kubeconfig entry is not a string");
        continue;
      }
      auto loaded = kubeconfig::LoadContextsFromBase64String(std::string(item.get_string()),
                                                             kubeconfig::DynamicCluster);
      if (loaded.error) problems.push_back(loaded.error->what());
      for (const auto& f : loaded.failures)
        problems.push_back("context '" + f.ContextName + "': " + f.Error.what());
      for (const auto& c : loaded.contexts) {
        json::object cl;
        cl["name"] = c.Name;
        const std::string server = c.Cluster ? c.Cluster->server : "";
        if (!server.empty()) cl["server"] = server;
        cl["auth_type"] = (c.AuthInfo && c.AuthInfo->auth_provider) ? "token" : "";
        json::object meta;
        meta["extensions"] = json::object();
        meta["namespace"] = c.KubeContext ? c.KubeContext->namespace_ : "";
        meta["source"] = "dynamic_cluster";
        cl["meta_data"] = std::move(meta);
        clusters.push_back(std::move(cl));
      }
    }
  }
  // Problems go to the log only; the reply carries just the contexts that loaded.
  if (!problems.empty())
    Log(LevelWarn, {}, utils::ListText(problems), "setting up contexts from kubeconfig");
  json::object reply;
  // With no contexts the field is null, not an empty array. A missing or null "kubeconfigs" ends
  // here too.
  reply["clusters"] = clusters.empty() ? json::value(nullptr) : json::value(std::move(clusters));
  reply["dynamicClustersEnabled"] = enableDynamicClusters_;
  return reply;
}

}  // namespace zephranox::stateless
