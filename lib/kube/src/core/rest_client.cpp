/*
 * Turns calls on Kubernetes resources into HTTP requests and the answers into JSON. A
 * ResourceClient builds the path, query and body and passes them to RestClient::DoJson, which goes
 * through Do to the transport and parses the text that comes back; AsObject then insists on a JSON
 * object. Do turns a status outside 200 to 299 into an API error, whereas Raw hands every status
 * to its caller. Failures travel back as Result values through each of these layers, and invalid
 * arguments are refused before anything is sent.
 */
#include "zx/kube/rest_client.h"

#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

namespace zx::kube {
namespace json = boost::json;

// Options left at their defaults stay out of the query, so the server applies its own. A limit of
// 0 counts as unset, whereas a timeout explicitly set to 0 is still sent.
void ListOptions::AddTo(Query& q) const {
  q.AddIf(!label_selector.empty(), "labelSelector", label_selector);
  q.AddIf(!field_selector.empty(), "fieldSelector", field_selector);
  q.AddIf(limit > 0, "limit", std::to_string(limit));
  q.AddIf(!continue_token.empty(), "continue", continue_token);
  q.AddIf(!resource_version.empty(), "resourceVersion", resource_version);
  q.AddIf(!resource_version_match.empty(), "resourceVersionMatch", resource_version_match);
  // The arguments are evaluated even when the condition is false, so value_or() is needed: value()
  // would throw on an unset timeout.
  q.AddIf(timeout_seconds.has_value(), "timeoutSeconds",
          std::to_string(timeout_seconds.value_or(0)));
  q.AddIf(allow_watch_bookmarks, "allowWatchBookmarks", "true");
  q.AddIf(send_initial_events, "sendInitialEvents", "true");
}

// The views refer to string literals and stay valid for good. The return after the switch is
// reached only by a value that is none of the four enumerators.
std::string_view PatchContentType(PatchType type) {
  switch (type) {
    case PatchType::Json:
      return "application/json-patch+json";
    case PatchType::Merge:
      return "application/merge-patch+json";
    case PatchType::StrategicMerge:
      return "application/strategic-merge-patch+json";
    case PatchType::Apply:
      return "application/apply-patch+yaml";
  }
  return "application/merge-patch+json";
}

// Builds the body of a delete request. The grace period is tested for presence, not for its value,
// so an explicit 0 is sent and asks for immediate deletion.
json::object DeleteOptions::ToJson() const {
  json::object o{{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (grace_period_seconds) o["gracePeriodSeconds"] = *grace_period_seconds;
  if (!propagation_policy.empty()) o["propagationPolicy"] = propagation_policy;
  // The preconditions object appears only when at least one of its two fields is set, and then
  // holds just those that are.
  if (!precondition_uid.empty() || !precondition_resource_version.empty()) {
    json::object p;
    if (!precondition_uid.empty()) p["uid"] = precondition_uid;
    if (!precondition_resource_version.empty())
      p["resourceVersion"] = precondition_resource_version;
    o["preconditions"] = std::move(p);
  }
  // In the body dryRun is an array, unlike the plain "All" that the other writes put in the query.
  if (dry_run) o["dryRun"] = json::array{"All"};
  return o;
}

Result<std::shared_ptr<RestClient>> RestClient::Create(asio::any_io_executor executor,
                                                       RestConfig config) {
  auto t = Transport::Create(executor, std::move(config));
  if (!t) return t.error();
  // The client has to live in a shared_ptr, because Resource() calls shared_from_this(), which
  // throws on an object not owned by one.
  return std::make_shared<RestClient>(std::move(*t));
}

RestClient::RestClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

namespace {
// With an error code passed in, malformed text is reported and not thrown. An empty body is
// malformed too, so a successful answer without content becomes an error for callers that want
// JSON.
Result<json::value> ParseJson(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Error("decoding the server's answer: " + ec.message());
  return v;
}
// Passes an earlier error on unchanged, so callers can wrap a DoJson() result directly. Arrays and
// scalars are valid JSON but are refused here.
Result<json::object> AsObject(Result<json::value> v) {
  if (!v) return v.error();
  if (!v->is_object()) return Error("decoding the server's answer: not a JSON object");
  return std::move(v->get_object());
}
}  // namespace

asio::awaitable<Result<std::string>> RestClient::Do(http::verb method, const ApiPath& path,
                                                    const Query& query, std::string body,
                                                    std::string content_type,
                                                    std::shared_ptr<Cancellation> cancel) const {
  auto built = path.Build();
  if (!built) co_return built.error();
  Request r;
  r.method = method;
  r.target = *built;
  if (!query.empty()) r.target += "?" + query.Encode();
  // The content type goes out only along with a body: Get() names one, yet its empty body means
  // that no such header is sent.
  if (!body.empty()) r.headers.emplace_back("Content-Type", content_type);
  r.body = std::move(body);
  r.cancel = std::move(cancel);
  auto resp = co_await transport_->Send(std::move(r));
  if (!resp) co_return resp.error();
  // Redirects count as errors as well; a 302 is reported, not followed.
  if (resp->status < 200 || resp->status > 299)
    co_return ApiErrorFromResponse(resp->status, resp->body);
  co_return std::move(resp->body);
}

asio::awaitable<Result<json::value>> RestClient::DoJson(
    http::verb method, const ApiPath& path, const Query& query, std::string body,
    std::string content_type, std::shared_ptr<Cancellation> cancel) const {
  auto text =
      co_await Do(method, path, query, std::move(body), std::move(content_type), std::move(cancel));
  if (!text) co_return text.error();
  co_return ParseJson(*text);
}

// Sends a request as the caller wrote it: the query must already be encoded, and no Content-Type
// is added. An error means that the request was refused or the exchange failed; a 404 is an
// ordinary Response. Both views must stay valid until the call has been awaited, as the coroutine
// does not copy what they point to on entry.
asio::awaitable<Result<Response>> RestClient::Raw(
    http::verb method, std::string_view path, std::string_view query, std::string body,
    std::vector<std::pair<std::string, std::string>> headers) const {
  auto checked = ApiPath::CheckRaw(path);
  if (!checked) co_return checked.error();
  // A '#' starts a fragment in a URL, and a fragment is no part of a request target.
  if (query.find('#') != std::string_view::npos)
    co_return Error("invalid query: may not hold '#'").WithCode(zx::ErrorCode::kInvalidArgument);
  Request r;
  r.method = method;
  r.target = *checked;
  if (!query.empty()) r.target += "?" + std::string(query);
  r.headers = std::move(headers);
  r.body = std::move(body);
  co_return co_await transport_->Send(std::move(r));
}

// Adds to Raw() the status check that it leaves out, and accepts any JSON value, not just an
// object.
asio::awaitable<Result<json::value>> RestClient::GetRaw(std::string_view path) const {
  auto resp = co_await Raw(http::verb::get, path);
  if (!resp) co_return resp.error();
  if (resp->status < 200 || resp->status > 299)
    co_return ApiErrorFromResponse(resp->status, resp->body);
  co_return ParseJson(resp->body);
}

// The returned client shares ownership of this one, so it remains usable after the caller drops
// its own pointer.
ResourceClient RestClient::Resource(GroupVersionResource gvr) const {
  return ResourceClient(shared_from_this(), std::move(gvr));
}

ResourceClient::ResourceClient(std::shared_ptr<const RestClient> client, GroupVersionResource gvr,
                               std::string ns)
    : client_(std::move(client)), gvr_(std::move(gvr)), ns_(std::move(ns)) {}

// Returns a new client and leaves this one as it was, so one ResourceClient can serve several
// namespaces.
ResourceClient ResourceClient::Namespace(std::string ns) const {
  return ResourceClient(client_, gvr_, std::move(ns));
}

ApiPath ResourceClient::Path(std::string_view name, std::string_view subresource) const {
  return ApiPath::For(gvr_, ns_, name, subresource);
}

namespace {

void AddWrite(Query& q, const WriteOptions& o) {
  q.AddIf(!o.field_manager.empty(), "fieldManager", o.field_manager);
  q.AddIf(o.dry_run, "dryRun", "All");
  q.AddIf(!o.field_validation.empty(), "fieldValidation", o.field_validation);
}

// Returns an empty string when metadata or the name is missing or has the wrong type, so that
// objects of any shape can be passed in without an exception.
std::string NameOf(const json::object& obj) {
  const json::value* md = obj.if_contains("metadata");
  if (!md || !md->is_object()) return "";
  const json::value* n = md->get_object().if_contains("name");
  return n && n->is_string() ? std::string(n->get_string()) : "";
}
}  // namespace

asio::awaitable<Result<json::object>> ResourceClient::Get(std::string_view name, GetOptions options,
                                                          std::string_view subresource) const {
  // Without a name the path would be that of the collection, and the answer a list instead of one
  // object.
  if (name.empty())
    co_return Error("resource name may not be empty").WithCode(zx::ErrorCode::kInvalidArgument);
  Query q;
  q.AddIf(!options.resource_version.empty(), "resourceVersion", options.resource_version);
  co_return AsObject(co_await client_->DoJson(http::verb::get, Path(name, subresource), q, "",
                                              "application/json", std::move(options.cancel)));
}

asio::awaitable<Result<json::object>> ResourceClient::Create(const json::object& object,
                                                             WriteOptions options,
                                                             std::string_view subresource) const {
  Query q;
  AddWrite(q, options);
  // A plain create posts to the collection, and the object may leave its name to the server
  // (generateName). A subresource hangs below one object, so there the name goes into the path.
  ApiPath p = subresource.empty() ? Path() : Path(NameOf(object), subresource);
  co_return AsObject(co_await client_->DoJson(http::verb::post, p, q, json::serialize(object)));
}

// The name in the path comes from the object itself, so the two cannot disagree.
asio::awaitable<Result<json::object>> ResourceClient::Update(const json::object& object,
                                                             WriteOptions options,
                                                             std::string_view subresource) const {
  std::string name = NameOf(object);
  if (name.empty())
    co_return Error("the object has no metadata.name").WithCode(zx::ErrorCode::kInvalidArgument);
  Query q;
  AddWrite(q, options);
  co_return AsObject(co_await client_->DoJson(http::verb::put, Path(name, subresource), q,
                                              json::serialize(object)));
}

asio::awaitable<Result<json::object>> ResourceClient::Patch(std::string_view name, PatchType type,
                                                            std::string patch, PatchOptions options,
                                                            std::string_view subresource) const {
  if (name.empty())
    co_return Error("resource name may not be empty").WithCode(zx::ErrorCode::kInvalidArgument);
  // Server-side apply records who owns each field, so the manager is mandatory; checking here
  // saves a request bound to fail.
  if (type == PatchType::Apply && options.field_manager.empty())
    co_return Error("PatchOptions.fieldManager is required for apply requests")
        .WithCode(zx::ErrorCode::kInvalidArgument);
  Query q;
  q.AddIf(!options.field_manager.empty(), "fieldManager", options.field_manager);
  // Three states: unset sends nothing, while true and false are both sent explicitly.
  q.AddIf(options.force.has_value(), "force", options.force.value_or(false) ? "true" : "false");
  q.AddIf(options.dry_run, "dryRun", "All");
  q.AddIf(!options.field_validation.empty(), "fieldValidation", options.field_validation);
  co_return AsObject(co_await client_->DoJson(http::verb::patch, Path(name, subresource), q,
                                              std::move(patch),
                                              std::string(PatchContentType(type))));
}

asio::awaitable<Result<json::object>> ResourceClient::Delete(std::string_view name,
                                                             DeleteOptions options) const {
  // This check matters most here: a delete without a name is the request that DeleteCollection()
  // makes.
  if (name.empty())
    co_return Error("resource name may not be empty").WithCode(zx::ErrorCode::kInvalidArgument);
  // The query stays empty because all the options, dryRun included, travel in the body.
  co_return AsObject(co_await client_->DoJson(http::verb::delete_, Path(name), {},
                                              json::serialize(options.ToJson())));
}

// The list options go into the query and choose what is deleted; the delete options go into the
// body and say how. Default list options select the whole collection, within the namespace if one
// is set.
asio::awaitable<Result<json::object>> ResourceClient::DeleteCollection(
    ListOptions list_options, DeleteOptions options) const {
  Query q;
  list_options.AddTo(q);
  co_return AsObject(
      co_await client_->DoJson(http::verb::delete_, Path(), q, json::serialize(options.ToJson())));
}

}  // namespace zx::kube
