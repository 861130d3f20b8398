#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "pkg/canvas/canvas.h"
#include "zx/base/result.h"
#include "zx/kube/discovery.h"
#include "zx/kube/rest_client.h"

// The reads of one graph request: a client of its own (no client-side rate limit), the
// request's cancellation on every read, each collection listed at most once per selector, an
// object a list brought answered from that list instead of a GET of its own, and batches of
// GETs with a bounded number in flight. Made for one request and dropped after it.
namespace zephranox::canvas {

namespace json = boost::json;
namespace asio = boost::asio;

// GETs in flight at once.
inline constexpr std::size_t kParallelGets = 16;
// Objects per page of a list.
inline constexpr std::int64_t kListPage = 5000;

// A collection's group, version and resource (a constructor, not an aggregate, for the same
// reason as ResourceIdentifier's).
struct Kind {
  Kind(std::string group, std::string version, std::string resource)
      : gvr{std::move(group), std::move(version), std::move(resource)} {}
  Kind(zx::kube::GroupVersionResource g) : gvr(std::move(g)) {}
  zx::kube::GroupVersionResource gvr;
};

class Reader {
 public:
  // Fails with the client's error when the configuration cannot be used.
  static zx::Result<std::unique_ptr<Reader>> Create(asio::any_io_executor executor,
                                                    zx::kube::RestConfig config,
                                                    std::shared_ptr<zx::kube::Cancellation> cancel);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // One object: named in `id.Namespace`, or cluster-scoped when that is empty. An object of a
  // list made before is taken from it, with the list's kind and apiVersion; one that a whole
  // list of its namespace (or of every namespace) made before does not hold is NotFound, with
  // no request.
  asio::awaitable<zx::Result<json::object>> Get(const ResourceIdentifier& id);
  // Each object of `ids`, up to kParallelGets at a time; results in the order of `ids`.
  asio::awaitable<std::vector<zx::Result<json::object>>> GetAll(
      const std::vector<ResourceIdentifier>& ids);
  // The items of a collection in `ns` (every namespace, or the cluster scope, when empty). The
  // answer, success or failure, is kept for the rest of the request under the collection, the
  // selectors and the form. `metadataOnly` asks for each object's metadata alone (what a node
  // of a config map or a secret shows), and keeps nothing else of what the server sends: a
  // Secret's values never come into memory. An object such a list brought answers Listed and
  // Get only while no whole list brought it.
  asio::awaitable<zx::Result<std::shared_ptr<const json::array>>> List(
      const Kind& kind, const std::string& ns, const std::string& labelSelector = "",
      const std::string& fieldSelector = "", bool metadataOnly = false);
  // The object as a list made before brought it, shared with the list rather than copied (with
  // the list's kind and apiVersion, as Get gives it); null when no list brought it, or when
  // getEachObject is set.
  std::shared_ptr<const json::object> Listed(const ResourceIdentifier& id) const;
  // The resource of a kind by discovery (for owner references).
  asio::awaitable<zx::Result<zx::kube::ApiResource>> ForKind(const std::string& group,
                                                             const std::string& version,
                                                             const std::string& kind);

  // Each object with a GET of its own even when a list brought it, as graphs were once read
  // (only for the benchmark's comparison).
  bool getEachObject = false;

 private:
  Reader(std::shared_ptr<zx::kube::RestClient> client,
         std::shared_ptr<zx::kube::Cancellation> cancel);
  asio::awaitable<std::optional<zx::Result<json::object>>> GetOne(ResourceIdentifier id);
  // NotFound for an object that a successful list without selectors should have brought.
  std::optional<zx::Error> Unlisted(const ResourceIdentifier& id) const;

  std::shared_ptr<zx::kube::RestClient> client_;
  std::shared_ptr<zx::kube::Cancellation> cancel_;
  std::unique_ptr<zx::kube::Discovery> discovery_;
  using ListKey = std::tuple<std::string, std::string, std::string, std::string, std::string,
                             std::string, bool>;
  std::map<ListKey, zx::Result<std::shared_ptr<const json::array>>> lists_;
  // The objects the lists brought, by ObjectKey; each shares ownership of its list's array in
  // lists_.
  std::unordered_map<std::string, std::shared_ptr<const json::object>> listed_;
};

// Readers of nested fields of an object read from the cluster. A field of another shape than
// the one asked for counts as absent.
// Each has a form for an object, so that no object is copied into a value to be read.
const json::value* Field(const json::object& o, std::initializer_list<std::string_view> path);
const json::value* Field(const json::value& v, std::initializer_list<std::string_view> path);
const json::object* ObjectAt(const json::object& o, std::initializer_list<std::string_view> path);
const json::object* ObjectAt(const json::value& v, std::initializer_list<std::string_view> path);
const json::array* ArrayAt(const json::object& o, std::initializer_list<std::string_view> path);
const json::array* ArrayAt(const json::value& v, std::initializer_list<std::string_view> path);
// The text at the path; "" when absent or not a text.
std::string TextAt(const json::object& o, std::initializer_list<std::string_view> path);
std::string TextAt(const json::value& v, std::initializer_list<std::string_view> path);
// A map of texts; none when absent; an error text when a value is not a text.
struct StringMapRead {
  bool found = false;
  std::map<std::string, std::string> values;
  std::string error;  // set when the field is there but is no map of texts
};
StringMapRead StringMapAt(const json::object& o, std::initializer_list<std::string_view> path);
StringMapRead StringMapAt(const json::value& v, std::initializer_list<std::string_view> path);

}  // namespace zephranox::canvas
