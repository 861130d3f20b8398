#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "zx/base/blocking.h"
#include "zx/base/result.h"
#include "zx/kube/rest_client.h"

// The object calls of the add-on packages with every option named before the co_await: g++ 12
// destroys twice a defaulted "Options options = {}" argument or a braced resource written
// inside a co_await expression (see zx/http/task.h).
namespace zephranox::utils {

inline zx::Task<zx::Result<boost::json::object>> GetObject(const zx::kube::RestClient& client,
                                                           zx::kube::GroupVersionResource gvr,
                                                           std::string ns, std::string name) {
  zx::kube::GetOptions opts;
  auto rc = client.Resource(std::move(gvr)).Namespace(std::move(ns));
  co_return co_await rc.Get(name, opts);
}

// Every page of a collection.
inline zx::Task<zx::Result<boost::json::object>> ListObjects(const zx::kube::RestClient& client,
                                                             zx::kube::GroupVersionResource gvr,
                                                             std::string ns,
                                                             std::string label_selector = "") {
  zx::kube::ListOptions opts;
  opts.label_selector = std::move(label_selector);
  auto rc = client.Resource(std::move(gvr)).Namespace(std::move(ns));
  co_return co_await rc.ListAll(opts);
}

// One cluster-wide list of a kind, in the API server's order (by namespace, then name): with a
// name, only the objects of that name (a field selector); with `metadata_only`, each item holds
// its metadata alone.
inline zx::Task<zx::Result<boost::json::object>> ListClusterWide(const zx::kube::RestClient& client,
                                                                 zx::kube::GroupVersionResource gvr,
                                                                 std::string name,
                                                                 bool metadata_only) {
  zx::kube::ListOptions opts;
  if (!name.empty()) opts.field_selector = "metadata.name=" + name;
  if (metadata_only) opts.accept = std::string(zx::kube::kMetadataListAccept);
  auto rc = client.Resource(std::move(gvr));
  co_return co_await rc.ListAll(opts);
}

inline zx::Task<zx::Result<boost::json::object>> CreateObject(const zx::kube::RestClient& client,
                                                              zx::kube::GroupVersionResource gvr,
                                                              std::string ns,
                                                              boost::json::object object) {
  zx::kube::WriteOptions opts;
  auto rc = client.Resource(std::move(gvr)).Namespace(std::move(ns));
  co_return co_await rc.Create(object, opts);
}

inline zx::Task<zx::Result<boost::json::object>> UpdateObject(const zx::kube::RestClient& client,
                                                              zx::kube::GroupVersionResource gvr,
                                                              std::string ns,
                                                              boost::json::object object) {
  zx::kube::WriteOptions opts;
  auto rc = client.Resource(std::move(gvr)).Namespace(std::move(ns));
  co_return co_await rc.Update(object, opts);
}

inline zx::Task<zx::Result<boost::json::object>> DeleteObject(const zx::kube::RestClient& client,
                                                              zx::kube::GroupVersionResource gvr,
                                                              std::string ns, std::string name) {
  zx::kube::DeleteOptions opts;
  auto rc = client.Resource(std::move(gvr)).Namespace(std::move(ns));
  co_return co_await rc.Delete(name, opts);
}

// A GET of a built path with an encoded query; the whole answer, whatever its status.
inline zx::Task<zx::Result<zx::kube::Response>> RawGet(const zx::kube::RestClient& client,
                                                       std::string path, std::string query) {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  co_return co_await client.Raw(zx::kube::http::verb::get, path, query, std::move(body),
                                std::move(headers));
}

}  // namespace zephranox::utils
