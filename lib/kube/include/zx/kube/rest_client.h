#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "zx/base/result.h"
#include "zx/kube/api_error.h"
#include "zx/kube/api_path.h"
#include "zx/kube/rest_config.h"
#include "zx/kube/transport.h"

namespace zx::kube {

struct ListOptions {
  std::string label_selector;  // raw selector text, or LabelSelector::Build()
  std::string field_selector;  // raw selector text, or FieldSelector::Build()
  std::int64_t limit = 0;      // 0: no paging
  std::string continue_token;
  std::string resource_version;
  std::string resource_version_match;
  std::optional<int> timeout_seconds;
  bool allow_watch_bookmarks = false;
  bool send_initial_events = false;
  // The Accept header of a list or watch, empty for plain JSON: kMetadataListAccept and
  // kMetadataWatchAccept ask for metadata only. Not part of the query.
  std::string accept;
  // When not empty, each listed item keeps only these members ("apiVersion", "kind",
  // "metadata" for metadata alone, whatever the server sent); the others are read past and
  // never built. Not part of the query.
  std::vector<std::string> item_members;
  // Ends the exchange (every page of ListAll) when cancelled; the read then fails with code()
  // kCancelled. Not part of the query.
  std::shared_ptr<Cancellation> cancel;
  // Adds the options to a query ("watch" is not added here).
  void AddTo(Query& query) const;
};

// The members that the metadata-only form keeps of each object (for ListOptions::item_members).
inline const std::vector<std::string> kMetadataMembers{"apiVersion", "kind", "metadata"};

// Accept headers that ask for PartialObjectMetadata (apiVersion, kind and metadata of each
// object, never its spec, status or data), with plain JSON as the fallback of servers that
// do not offer it.
inline constexpr std::string_view kMetadataListAccept =
    "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json";
inline constexpr std::string_view kMetadataWatchAccept =
    "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json";

struct GetOptions {
  std::string resource_version;
  // As for ListOptions::cancel.
  std::shared_ptr<Cancellation> cancel;
};

struct WriteOptions {  // create and update
  std::string field_manager;
  bool dry_run = false;
  std::string field_validation;  // "Strict", "Warn", "Ignore"
};

enum class PatchType { Json, Merge, StrategicMerge, Apply };
// "application/json-patch+json", "application/merge-patch+json",
// "application/strategic-merge-patch+json", "application/apply-patch+yaml".
std::string_view PatchContentType(PatchType type);

struct PatchOptions {
  std::string field_manager;  // required by the server for Apply
  std::optional<bool> force;  // Apply only
  bool dry_run = false;
  std::string field_validation;
};

struct DeleteOptions {
  std::optional<std::int64_t> grace_period_seconds;
  std::string propagation_policy;  // "Foreground", "Background", "Orphan"
  std::string precondition_uid;
  std::string precondition_resource_version;
  bool dry_run = false;
  boost::json::object ToJson() const;
};

class ResourceClient;

// The REST client of one configuration. Answers outside 2xx become the typed API errors of
// api_error.h. Thread-safe; cheap to share.
class RestClient : public std::enable_shared_from_this<RestClient> {
 public:
  static Result<std::shared_ptr<RestClient>> Create(asio::any_io_executor executor,
                                                    RestConfig config);
  explicit RestClient(std::shared_ptr<Transport> transport);

  Transport& transport() const { return *transport_; }
  std::shared_ptr<Transport> shared_transport() const { return transport_; }
  const RestConfig& config() const { return transport_->config(); }

  // A request on a built path. `content_type` applies to a non-empty body. The answer's body
  // is returned as text; a non-2xx status is the typed error.
  asio::awaitable<Result<std::string>> Do(http::verb method, const ApiPath& path,
                                          const Query& query = {}, std::string body = "",
                                          std::string content_type = "application/json",
                                          std::shared_ptr<Cancellation> cancel = nullptr) const;
  // The same with a JSON answer.
  asio::awaitable<Result<boost::json::value>> DoJson(
      http::verb method, const ApiPath& path, const Query& query = {}, std::string body = "",
      std::string content_type = "application/json",
      std::shared_ptr<Cancellation> cancel = nullptr) const;
  // A raw path given as text, checked by ApiPath::CheckRaw; `query` is appended as given
  // after its own check (no "#"). The whole answer comes back, whatever its status.
  asio::awaitable<Result<Response>> Raw(
      http::verb method, std::string_view path, std::string_view query = "", std::string body = "",
      std::vector<std::pair<std::string, std::string>> headers = {}) const;
  // GET of a raw path as JSON, with the typed error for non-2xx answers.
  asio::awaitable<Result<boost::json::value>> GetRaw(std::string_view path) const;

  // The dynamic client of one resource (all namespaces until Namespace() is called).
  ResourceClient Resource(GroupVersionResource gvr) const;

 private:
  std::shared_ptr<Transport> transport_;
};

// Any group, version and resource as Boost.JSON objects. A value type; copies share the client.
class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<const RestClient> client, GroupVersionResource gvr,
                 std::string ns = "");
  ResourceClient Namespace(std::string ns) const;
  const GroupVersionResource& gvr() const { return gvr_; }
  const std::string& ns() const { return ns_; }

  // The path of the collection (name empty) or of one object / subresource.
  ApiPath Path(std::string_view name = "", std::string_view subresource = "") const;

  asio::awaitable<Result<boost::json::object>> Get(std::string_view name, GetOptions options = {},
                                                   std::string_view subresource = "") const;
  // One page; the list's metadata.continue tells whether more follows.
  //
  // A list is parsed as its body arrives, with no copy of the body, and the configuration's
  // time-out covers the whole exchange ("DeadlineExceeded" when the body is late). Its values
  // share one memory arena (storage()), which is freed when the last of them is gone: an item
  // moved out keeps the whole arena alive, so copy it into the default storage
  // (boost::json::object(item, {})) to hold it apart for long. Listed values may be changed,
  // and copied from several threads at once, like any other.
  asio::awaitable<Result<boost::json::object>> List(ListOptions options = {}) const;
  // Every page (options.limit per page, 500 when 0), the items joined into the first page's
  // list, all in one arena as for List; its metadata.resourceVersion is the first page's. A 410
  // on a later page fails.
  asio::awaitable<Result<boost::json::object>> ListAll(ListOptions options = {}) const;
  asio::awaitable<Result<boost::json::object>> Create(const boost::json::object& object,
                                                      WriteOptions options = {},
                                                      std::string_view subresource = "") const;
  // PUT of the object under its metadata.name.
  asio::awaitable<Result<boost::json::object>> Update(const boost::json::object& object,
                                                      WriteOptions options = {},
                                                      std::string_view subresource = "") const;
  asio::awaitable<Result<boost::json::object>> Patch(std::string_view name, PatchType type,
                                                     std::string patch, PatchOptions options = {},
                                                     std::string_view subresource = "") const;
  // The server's answer: the deleted object, or a Status.
  asio::awaitable<Result<boost::json::object>> Delete(std::string_view name,
                                                      DeleteOptions options = {}) const;
  asio::awaitable<Result<boost::json::object>> DeleteCollection(ListOptions list_options,
                                                                DeleteOptions options = {}) const;

 private:
  std::shared_ptr<const RestClient> client_;
  GroupVersionResource gvr_;
  std::string ns_;
};

}  // namespace zx::kube
