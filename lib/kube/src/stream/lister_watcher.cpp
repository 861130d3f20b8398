/*
 * Connects the informer to the REST client by building its list and watch requests for one
 * resource, namespace and pair of selectors. List reduces the response to the objects and the
 * resource version, and that version is what the informer hands to Watch to go on from there. Both
 * use the same selectors, since a watch with others would report objects that do not match the
 * list.
 */
#include <random>

#include <boost/json/array.hpp>

#include "zx/kube/informer.h"

namespace zx::kube {
namespace json = boost::json;
namespace {

class RestListerWatcher : public ListerWatcher {
 public:
  // client_ is declared before resource_ and so is set first. resource_ has to be built from the
  // member, because the parameter has been moved from by then.
  RestListerWatcher(std::shared_ptr<RestClient> client, GroupVersionResource gvr, std::string ns,
                    std::string label_selector, std::string field_selector, bool metadata_only)
      : client_(std::move(client)),
        resource_(client_->Resource(std::move(gvr)).Namespace(std::move(ns))),
        label_selector_(std::move(label_selector)),
        field_selector_(std::move(field_selector)),
        metadata_only_(metadata_only),
        engine_(std::random_device{}()) {}

  asio::awaitable<Result<ObjectList>> List(std::shared_ptr<Cancellation> cancel) override {
    ListOptions options;
    options.label_selector = label_selector_;
    options.field_selector = field_selector_;
    // The API's limit is a bound on one response, here 500 objects, so a large collection is not
    // asked for in a single piece.
    options.limit = 500;
    if (metadata_only_) {
      options.accept = kMetadataListAccept;
      // A server that ignores the Accept header sends whole objects: only these are kept.
      options.item_members = kMetadataMembers;
    }
    Result<json::object> list = co_await resource_.ListAll(options);
    if (!list.ok()) co_return list.error();
    // The version stays empty if the response has none, which the informer accepts: it then keeps
    // its last reported version.
    ObjectList out;
    if (auto meta = list->find("metadata"); meta != list->end() && meta->value().is_object()) {
      auto rv = meta->value().get_object().find("resourceVersion");
      if (rv != meta->value().get_object().end() && rv->value().is_string()) {
        out.resource_version = std::string(rv->value().get_string());
      }
    }
    if (auto items = list->find("items"); items != list->end() && items->value().is_array()) {
      out.items.reserve(items->value().get_array().size());
      // The response is local to this call, so the objects are moved out of it instead of being
      // copied.
      for (json::value& item : items->value().get_array()) {
        if (item.is_object()) out.items.push_back(std::move(item.get_object()));
      }
    }
    co_return out;
  }

  asio::awaitable<Result<std::unique_ptr<WatchStream>>> Watch(
      std::string resource_version, std::shared_ptr<Cancellation> cancel) override {
    ListOptions options;
    options.label_selector = label_selector_;
    options.field_selector = field_selector_;
    options.resource_version = std::move(resource_version);
    // Bookmarks carry a newer version without a change to an object, which lets a quiet watch
    // resume from a recent point.
    options.allow_watch_bookmarks = true;
    if (metadata_only_) options.accept = kMetadataWatchAccept;
    // Spread the servers' stream ends over 5 to 10 minutes.
    options.timeout_seconds = std::uniform_int_distribution<int>(300, 599)(engine_);
    // The qualified name is needed because this member function hides the free function Watch.
    // options lives in this coroutine's frame, so the call is awaited here and not returned
    // unawaited.
    co_return co_await zx::kube::Watch(client_->transport(), resource_.Path(), options,
                                       std::move(cancel));
  }

 private:
  std::shared_ptr<RestClient> client_;
  ResourceClient resource_;
  std::string label_selector_;
  std::string field_selector_;
  bool metadata_only_;
  // Drawn from by each Watch call without a lock, so calls on one object must not overlap; the
  // informer awaits them one after another.
  std::mt19937 engine_;
};

}  // namespace

std::unique_ptr<ListerWatcher> NewListerWatcher(std::shared_ptr<RestClient> client,
                                                GroupVersionResource gvr, std::string ns,
                                                std::string label_selector,
                                                std::string field_selector, bool metadata_only) {
  return std::make_unique<RestListerWatcher>(std::move(client), std::move(gvr), std::move(ns),
                                             std::move(label_selector), std::move(field_selector),
                                             metadata_only);
}

}  // namespace zx::kube
