/*
 * Reads cluster objects for one graph and answers what it can from earlier lists. List keeps its
 * answers in lists_ and files every object they hold in listed_. Get and GetAll ask Listed first,
 * then Unlisted, and send a request only when neither settles the matter, so listing a collection
 * before reading its objects saves their GETs. These caches have no lock, so calls on one Reader
 * must not run on several threads at once. The free functions at the end walk parsed JSON by a
 * path of member names, and List uses them on what it decodes.
 */
#include "pkg/canvas/reader.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "zx/kube/api_error.h"

namespace zephranox::canvas {

zx::Result<std::unique_ptr<Reader>> Reader::Create(asio::any_io_executor executor,
                                                   zx::kube::RestConfig config,
                                                   std::shared_ptr<zx::kube::Cancellation> cancel) {
  // A graph's reads are bounded by what it shows; the API server's own flow control applies.
  config.qps = 0;
  auto client = zx::kube::RestClient::Create(std::move(executor), std::move(config));
  if (!client) return client.error();
  return std::unique_ptr<Reader>(new Reader(std::move(*client), std::move(cancel)));
}

// A null `cancel` is replaced by a fresh one, so cancel_ is never null; ForKind dereferences it
// without a check.
Reader::Reader(std::shared_ptr<zx::kube::RestClient> client,
               std::shared_ptr<zx::kube::Cancellation> cancel)
    : client_(std::move(client)),
      cancel_(cancel ? std::move(cancel) : std::make_shared<zx::kube::Cancellation>()) {}

// Create made this client for the one reader. The body runs before the members are destroyed, so
// client_ is still there to be shut down.
Reader::~Reader() { client_->transport().Shutdown(); }

namespace {
// Group, version, resource, namespace and name, NUL-separated (no part holds a NUL).
std::string ObjectKey(std::string_view group, std::string_view version, std::string_view resource,
                      std::string_view ns, std::string_view name) {
  // Group "", version "v1", resource "pods", namespace "a" and name "b" give "\0v1\0pods\0a\0b":
  // four separators, the 4 in the reserve. Without them "ab" + "c" and "a" + "bc" would make the
  // same key.
  std::string key;
  key.reserve(group.size() + version.size() + resource.size() + ns.size() + name.size() + 4);
  for (std::string_view part : {group, version, resource, ns}) key.append(part).push_back('\0');
  key.append(name);
  return key;
}
}  // namespace

// The lookup uses the namespace just as `id` gives it, while List files by the object's own
// metadata. A namespaced object asked for with an empty namespace is therefore not found here.
std::shared_ptr<const json::object> Reader::Listed(const ResourceIdentifier& id) const {
  if (getEachObject) return nullptr;
  auto it =
      listed_.find(ObjectKey(id.Group, id.Version, id.ResourceType, id.Namespace, id.ResourceName));
  return it == listed_.end() ? nullptr : it->second;
}

// Says only that a whole list was made, not that the object is missing from it: call Listed first,
// as Get and GetAll do, or an object that was listed would be reported as NotFound.
std::optional<zx::Error> Reader::Unlisted(const ResourceIdentifier& id) const {
  if (getEachObject) return std::nullopt;
  // For namespace "a" this tries the list of "a" and then the list of every namespace. The
  // selectors in the key are empty because a selected list may leave out objects that exist.
  for (const std::string& ns : {id.Namespace, std::string()}) {
    auto whole = [&](bool metadataOnly) {
      auto it =
          lists_.find(ListKey{id.Group, id.Version, id.ResourceType, ns, "", "", metadataOnly});
      // A failed list is kept in lists_ too, but it proves nothing about what exists.
      return it != lists_.end() && it->second.ok();
    };
    // A metadata-only list names every object as well, so it proves absence as well as a full one.
    if (whole(false) || whole(true))
      return zx::kube::ApiErrorFromStatus(
          {404,
           "Failure",
           "NotFound",
           id.ResourceType + " \"" + id.ResourceName + "\" not found",
           {}});
    // With an empty namespace the second pass would look up the same key again.
    if (id.Namespace.empty()) break;
  }
  return std::nullopt;
}

asio::awaitable<zx::Result<json::object>> Reader::Get(const ResourceIdentifier& id) {
  // The listed object is const and shared with its list, so the caller gets a copy it may change.
  if (auto listed = Listed(id)) co_return json::object(*listed);
  if (auto missing = Unlisted(id)) co_return *missing;
  zx::kube::GetOptions options;
  options.cancel = cancel_;
  // Named, not temporaries of the co_await expression (g++ 12 destroys those twice).
  const zx::kube::ResourceClient resource =
      client_->Resource({id.Group, id.Version, id.ResourceType}).Namespace(id.Namespace);
  auto got = co_await resource.Get(id.ResourceName, options);
  co_return got;
}

// Takes `id` by value so that the coroutine owns it while it runs on its own. When a coroutine
// throws, co_spawn hands over a default-made value beside the exception; the optional provides
// one, and GetAll checks for it.
asio::awaitable<std::optional<zx::Result<json::object>>> Reader::GetOne(ResourceIdentifier id) {
  co_return co_await Get(id);
}

// `ids` is held by reference across every wait, so it must outlive the coroutine.
asio::awaitable<std::vector<zx::Result<json::object>>> Reader::GetAll(
    const std::vector<ResourceIdentifier>& ids) {
  // The error is a filler: each slot is overwritten below, either from the lists or by its read.
  std::vector<zx::Result<json::object>> out(ids.size(), zx::Error(""));
  // What the lists brought at once; the rest read kParallelGets at a time.
  std::vector<std::size_t> toRead;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto listed = Listed(ids[i]))
      out[i] = json::object(*listed);
    else if (auto missing = Unlisted(ids[i]))
      out[i] = *missing;
    else
      toRead.push_back(i);
  }
  auto executor = co_await asio::this_coro::executor;
  // With 40 objects to read the batches are 0-15, 16-31 and 32-39, and each batch ends before the
  // next starts. With nothing to read the loop does not run, so no empty group is made.
  for (std::size_t start = 0; start < toRead.size(); start += kParallelGets) {
    const std::size_t end = std::min(toRead.size(), start + kParallelGets);
    using Op = decltype(asio::co_spawn(executor, GetOne(ids[0]), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(end - start);
    for (std::size_t k = start; k < end; ++k)
      ops.push_back(asio::co_spawn(executor, GetOne(ids[toRead[k]]), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    // wait_for_all lets the other reads finish when one fails. `errors` and `results` follow the
    // order of `ops`, whichever read ended first.
    auto [order, errors, results] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::size_t k = 0; k < results.size(); ++k) {
      // Two steps lead back to the caller's order: `start + k` is the place in toRead, and the
      // value there is the place in `ids`. With start 16 and k 3 that is toRead[19].
      const std::size_t i = toRead[start + k];
      // Only a thrown exception gets this text. An error the API returned is already inside the
      // result and passes through unchanged below.
      if (errors[k] || !results[k].has_value())
        out[i] = zx::Error("reading " + ids[i].ResourceName + " failed");
      else
        out[i] = std::move(*results[k]);
    }
  }
  co_return out;
}

// The arguments are references, and `gvr` is read again after the request, so they must stay alive
// until the coroutine ends.
asio::awaitable<zx::Result<std::shared_ptr<const json::array>>> Reader::List(
    const Kind& kind, const std::string& ns, const std::string& labelSelector,
    const std::string& fieldSelector, bool metadataOnly) {
  const zx::kube::GroupVersionResource& gvr = kind.gvr;
  ListKey key{gvr.group, gvr.version, gvr.resource, ns, labelSelector, fieldSelector, metadataOnly};
  if (auto it = lists_.find(key); it != lists_.end()) co_return it->second;
  zx::kube::ListOptions options;
  options.label_selector = labelSelector;
  options.field_selector = fieldSelector;
  options.cancel = cancel_;
  if (metadataOnly) {
    options.accept = zx::kube::kMetadataListAccept;
    // Also from a server that answers with whole objects.
    options.item_members = zx::kube::kMetadataMembers;
  }
  // Large pages: a graph wants the whole collection, and each page costs the server a pass
  // over it.
  options.limit = kListPage;
  const zx::kube::ResourceClient resource = client_->Resource(gvr).Namespace(ns);
  auto list = co_await resource.ListAll(options);
  zx::Result<std::shared_ptr<const json::array>> result = zx::Error("");
  if (!list) {
    result = list.error();
  } else {
    // The items stay where the list was decoded: pointers into the list, which they keep.
    auto whole = std::make_shared<json::object>(std::move(*list));
    std::string kind = TextAt(*whole, {"kind"});
    // "PodList" becomes "Pod"; a bare "List" names no item kind and is left as it is. This `kind`
    // hides the parameter, which is still reached through `gvr`.
    if (kind.size() > 4 && kind.ends_with("List")) kind.resize(kind.size() - 4);
    const std::string apiVersion = TextAt(*whole, {"apiVersion"});
    std::shared_ptr<const json::array> items;
    if (json::value* v = whole->if_contains("items"); v && v->is_array()) {
      json::array& array = v->get_array();
      // Items of a list may leave out what every item shares; an object read from the list
      // reads as a GET of it would.
      for (json::value& item : array) {
        json::object* o = item.if_object();
        if (!o) continue;
        // An item's own kind and apiVersion win over those taken from the list. They are filled in
        // here because the array is handed out as const afterwards.
        if (!kind.empty() && !o->contains("kind")) o->emplace("kind", kind);
        if (!apiVersion.empty() && !o->contains("apiVersion")) o->emplace("apiVersion", apiVersion);
      }
      // Points at the array but owns the whole decoded list, so the list lives as long as anyone
      // holds its items.
      items = std::shared_ptr<const json::array>(whole, &array);
    } else {
      items = std::make_shared<const json::array>();
    }
    // Returns a view into the object instead of a copy; ObjectKey copies it into the key at once.
    auto meta = [](const json::object& o, std::string_view member) -> std::string_view {
      const json::value* f = Field(o, {"metadata", member});
      return f && f->is_string() ? std::string_view(f->get_string()) : std::string_view();
    };
    listed_.reserve(listed_.size() + items->size());
    for (const json::value& v : *items) {
      const json::object* o = v.if_object();
      if (!o) continue;
      // Filed under the object's own namespace, not `ns`: a list of every namespace that brings
      // "web" of "shop" then answers a Get for "web" in "shop".
      std::string id =
          ObjectKey(gvr.group, gvr.version, gvr.resource, meta(*o, "namespace"), meta(*o, "name"));
      // Shares ownership through `items`, so holding one object keeps its whole list in memory.
      std::shared_ptr<const json::object> shared(items, o);
      // A metadata-only object never replaces one already filed, while a full object replaces
      // whatever is there. The order in which the two lists are made thus does not matter.
      if (metadataOnly)
        listed_.try_emplace(std::move(id), std::move(shared));
      else
        listed_.insert_or_assign(std::move(id), std::move(shared));
    }
    result = std::move(items);
  }
  // A failure is filed here but adds nothing to listed_, and Unlisted passes over it, so single
  // GETs still go to the server after a failed list.
  lists_.emplace(key, result);
  co_return result;
}

asio::awaitable<zx::Result<zx::kube::ApiResource>> Reader::ForKind(const std::string& group,
                                                                   const std::string& version,
                                                                   const std::string& kind) {
  // Discovery's reads take no cancellation: none starts once the request is cancelled.
  if (cancel_->cancelled())
    co_return zx::Error("the request was cancelled").WithCode(zx::ErrorCode::kCancelled);
  // Made on the first call and kept for later ones; a reader that is never asked for a kind makes
  // none.
  if (!discovery_) discovery_ = std::make_unique<zx::kube::Discovery>(client_);
  co_return co_await discovery_->ForKind(group, version, kind);
}

namespace {
// Follows the path one member at a time and returns a pointer into the document, valid only while
// that stays alive and unchanged. For {"metadata", "name"} the first pass finds metadata and the
// second looks inside it; if metadata is a text, if_object gives null and so does the result. A
// member holding a JSON null is returned as a value, not as absent.
const json::value* FieldFrom(const json::object* o, std::initializer_list<std::string_view> path) {
  const json::value* cur = nullptr;
  for (std::string_view key : path) {
    if (cur) o = cur->if_object();
    if (!o) return nullptr;
    cur = o->if_contains(key);
    if (!cur) return nullptr;
  }
  return cur;
}
}  // namespace

// An empty path gives null here, since a bare object has no json::value to point to.
const json::value* Field(const json::object& o, std::initializer_list<std::string_view> path) {
  return FieldFrom(&o, path);
}

const json::value* Field(const json::value& v, std::initializer_list<std::string_view> path) {
  // An empty path means the value itself; FieldFrom would answer null.
  if (path.size() == 0) return &v;
  return FieldFrom(v.if_object(), path);
}

const json::object* ObjectAt(const json::object& o, std::initializer_list<std::string_view> path) {
  const json::value* f = Field(o, path);
  return f ? f->if_object() : nullptr;
}

const json::object* ObjectAt(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* f = Field(v, path);
  return f ? f->if_object() : nullptr;
}

const json::array* ArrayAt(const json::object& o, std::initializer_list<std::string_view> path) {
  const json::value* f = Field(o, path);
  return f ? f->if_array() : nullptr;
}

const json::array* ArrayAt(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* f = Field(v, path);
  return f ? f->if_array() : nullptr;
}

// Returns a copy, which may outlive the object, unlike the pointers the functions above return.
std::string TextAt(const json::object& o, std::initializer_list<std::string_view> path) {
  const json::value* f = Field(o, path);
  return f && f->is_string() ? std::string(f->get_string()) : std::string();
}

std::string TextAt(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* f = Field(v, path);
  return f && f->is_string() ? std::string(f->get_string()) : std::string();
}

namespace {
// Declared ahead because both StringMapAt forms come before the definition. They find the field
// and pass the path along only for the error text.
StringMapRead StringMapOf(const json::value* f, std::initializer_list<std::string_view> path);
}  // namespace

StringMapRead StringMapAt(const json::object& o, std::initializer_list<std::string_view> path) {
  return StringMapOf(Field(o, path), path);
}

StringMapRead StringMapAt(const json::value& v, std::initializer_list<std::string_view> path) {
  return StringMapOf(Field(v, path), path);
}

namespace {
// There are three outcomes. An absent or null field leaves `found` false and `error` empty; a
// field of the wrong shape leaves `found` false and sets `error`; a good map sets `found`, even
// when it is empty.
StringMapRead StringMapOf(const json::value* f, std::initializer_list<std::string_view> path) {
  StringMapRead out;
  if (!f || f->is_null()) return out;
  auto where = [&] {
    std::string text;
    // {"metadata", "labels"} becomes ".metadata.labels".
    for (std::string_view p : path) text += "." + std::string(p);
    return text;
  };
  const json::object* o = f->if_object();
  if (!o) {
    out.error = where() + " accessor error: " + json::serialize(*f) + " is of the type " +
                std::string(zx::detail::JsonKindName(*f)) + ", expected map[string]interface{}";
    return out;
  }
  for (const auto& [k, val] : *o) {
    if (!val.is_string()) {
      out.error = where() + " accessor error: contains non-string value in the map under key \"" +
                  std::string(k) + "\": " + json::serialize(val) + " is of the type " +
                  std::string(zx::detail::JsonKindName(val)) + ", expected string";
      // Drops the entries read before the bad one, so that a failed read never shows half a map.
      out.values.clear();
      return out;
    }
    out.values[std::string(k)] = std::string(val.get_string());
  }
  out.found = true;
  return out;
}
}  // namespace

}  // namespace zephranox::canvas
