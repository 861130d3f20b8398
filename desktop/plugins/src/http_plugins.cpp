// The HTTP plugin (URL scope, streamed bodies) and the fetch bridge's native side.
#include <atomic>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "zx/desktop/plugins/http_client.h"
#include "zx/desktop/plugins/plugins.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;

// Absent headers give an empty list, not an error. Both forms end as name and value text:
// ["X-Count", 5] and {"X-Count": 5} each give "X-Count" and "5", since a value that is no string
// is written as its JSON text. Only the array form can carry the same name twice, and it keeps the
// page's order.
Result<HeaderList> HeadersArg(const json::value* v) {
  HeaderList out;
  if (!v) return out;
  auto text = [](const json::value& x) -> std::string {
    if (x.is_string()) return std::string(x.as_string());
    return json::serialize(x);
  };
  if (v->is_array()) {
    for (const auto& pair : v->as_array()) {
      if (!pair.is_array() || pair.as_array().size() != 2)
        return Error("headers must be [name, value] pairs");
      out.emplace_back(text(pair.as_array()[0]), text(pair.as_array()[1]));
    }
  } else if (v->is_object()) {
    for (const auto& [k, val] : v->as_object()) out.emplace_back(std::string(k), text(val));
  } else {
    return Error("headers must be [name, value] pairs");
  }
  return out;
}

// Pairs, not an object, so that a header name the server repeats keeps each of its values and
// their order.
json::array HeadersJson(const HeaderList& h) {
  json::array out;
  for (const auto& [n, v] : h) out.push_back(json::array{json::string(n), json::string(v)});
  return out;
}

// Reads the request fields that fetch and cors_request share. Only the url is required, and an
// empty method becomes GET. The first field that can't be read ends the parse with its error, so
// nothing is started from a half-read request. Number options of another JSON type are passed
// over, leaving the defaults of HttpRequest.
Result<HttpRequest> RequestFrom(const json::object& o) {
  HttpRequest r;
  r.method = StringArg(o, "method");
  if (r.method.empty()) r.method = "GET";
  r.url = StringArg(o, "url");
  if (r.url.empty()) return Error("the request has no url");
  auto headers = HeadersArg(Arg(o, "headers"));
  if (!headers) return headers.error();
  r.headers = std::move(*headers);
  auto body = BytesArg(Arg(o, "data"));
  if (!body) return body.error();
  r.body = std::move(*body);
  if (const auto* m = Arg(o, "maxRedirections"); m && m->is_number())
    r.max_redirections = static_cast<int>(m->to_number<double>());
  if (const auto* t = Arg(o, "connectTimeout"); t && t->is_number()) {
    // The page's number is taken as milliseconds and loses its fraction: 1500.7 becomes 1500 ms.
    r.connect_timeout = std::chrono::milliseconds(static_cast<long long>(t->to_number<double>()));
  }
  if (const auto* p = Arg(o, "proxy")) {
    if (p->is_string()) {
      r.proxy = std::string(p->as_string());
    } else if (p->is_object()) {
      // {all: url} or {all: {url}}, or per-scheme entries: the first address given.
      for (const char* k : {"all", "https", "http"}) {
        const auto* e = Arg(p->as_object(), k);
        if (!e) continue;
        if (e->is_string())
          r.proxy = std::string(e->as_string());
        else if (e->is_object())
          r.proxy = StringArg(e->as_object(), "url");
        // An empty address doesn't end the search: {all: "", http: "p"} goes on past "all" and
        // ends with "p".
        if (r.proxy && !r.proxy->empty()) break;
      }
    }
  }
  return r;
}

// Resources of one plugin, each owned by the page that made it.
template <typename T>
class Resources {
 public:
  // Ids start at 1 and are not reused within a table, so a removed id stays unknown. Each table
  // counts for itself, which means the same number can name a prepared request and an unrelated
  // body.
  std::uint64_t Add(const std::string& owner, T value) {
    std::lock_guard lock(mu_);
    std::uint64_t id = next_++;
    items_.emplace(id, Item{owner, std::move(value)});
    return id;
  }
  // An id of another page looks just like an unknown one: both give nullopt. With remove set, the
  // lookup and the erase happen under one lock, so of two racing calls only one receives the
  // value.
  std::optional<T> Get(const std::string& owner, std::uint64_t id, bool remove = false) {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end() || it->second.owner != owner) return std::nullopt;
    // Taken before the erase, which would destroy the stored item. For the shared_ptr types used
    // here this shares the object and doesn't duplicate it.
    T v = it->second.value;
    if (remove) items_.erase(it);
    return v;
  }

 private:
  struct Item {
    std::string owner;
    T value;
  };
  std::mutex mu_;  // guards next_ and items_
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Item> items_;
};

std::optional<std::uint64_t> Rid(const json::object& o, std::string_view key = "rid") {
  const auto* v = Arg(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->to_number<double>();
  if (d < 0) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

// A page fetches in steps. "fetch" checks and stores the request and answers a rid; "fetch_send"
// uses up that rid, starts the transfer and answers the head with a second rid for the body;
// "fetch_read_body" is then repeated until done. The request waits in prepared_, the running
// transfer in sending_ until its head has come, and the open body in bodies_.
class HttpPlugin : public Plugin {
 public:
  std::string_view name() const override { return "http"; }

  // True means the command belongs to this plugin, even when the call was rejected; false is kept
  // for unknown command names.
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted& g) override {
    const auto owner = inv.caller().view_label;
    const auto& args = inv.args();
    if (command == "fetch") {
      const auto* cfg = Arg(args, "clientConfig");
      if (!cfg || !cfg->is_object()) {
        inv.Reject(json::value("invalid args `clientConfig` for command `fetch`"));
        return true;
      }
      auto req = RequestFrom(cfg->as_object());
      if (!req) {
        inv.Reject(json::value(req.error().what()));
        return true;
      }
      if (Status s = CheckUrlScope(g.command_scope, req->url); !s) {
        inv.Reject(json::value(s.error().what()));
        return true;
      }
      // The redirect check runs after this call has returned, once fetch_send starts the transfer,
      // so it holds its own scope and not the reference g. Without the check, a redirect could
      // lead from an allowed address to one outside the scope.
      ScopeValues scope = g.command_scope;
      req->redirect_check = [scope](const std::string& url) { return CheckUrlScope(scope, url); };
      inv.Resolve(
          json::value(prepared_.Add(owner, std::make_shared<HttpRequest>(std::move(*req)))));
      return true;
    }
    if (command == "fetch_send") {
      auto rid = Rid(args);
      // Taking the request out makes its rid good for one send; a second fetch_send with it
      // answers "resource not found".
      auto req = rid ? prepared_.Get(owner, *rid, true) : std::nullopt;
      if (!req) {
        inv.Reject(json::value("resource not found"));
        return true;
      }
      auto transfer = HttpTransfer::Start(**req);
      {
        std::lock_guard lock(mu_);
        // Entered before the wait for the head begins, so that fetch_cancel can find the transfer
        // during that wait.
        sending_[*rid] = transfer;
      }
      AnswerLater(inv, [this, transfer, rid = *rid, owner]() -> Result<json::value> {
        auto head = transfer->Head();
        {
          std::lock_guard lock(mu_);
          // Runs before the head is examined, so a failed transfer leaves the map as well.
          sending_.erase(rid);
        }
        if (!head) return head.error();
        // The body gets a number from another table: request rid 3 may well answer body rid 1.
        // Reads and fetch_cancel_body need this new one.
        std::uint64_t body = bodies_.Add(owner, transfer);
        // Boost.JSON turns a braced list made only of pairs that begin with a string into an
        // object, so each row here becomes a member.
        return json::value{{"status", head->status},
                           {"statusText", head->status_text},
                           {"url", head->url},
                           {"headers", HeadersJson(head->headers)},
                           {"rid", body}};
      });
      return true;
    }
    if (command == "fetch_read_body") {
      auto rid = Rid(args);
      auto t = rid ? bodies_.Get(owner, *rid) : std::nullopt;
      if (!t) {
        inv.Reject(json::value("resource not found"));
        return true;
      }
      AnswerLater(inv, [this, t = *t, rid = *rid, owner]() -> Result<json::value> {
        auto piece = t->Read();
        if (!piece) return piece.error();
        // The last piece closes the body, so a further read with this rid answers "resource not
        // found".
        if (piece->done) bodies_.Get(owner, rid, true);
        return json::value{{"data", Base64(piece->bytes)}, {"done", piece->done}};
      });
      return true;
    }
    if (command == "fetch_cancel") {
      auto rid = Rid(args);
      if (rid) {
        // A request not yet sent is simply dropped, and a later fetch_send won't find it.
        prepared_.Get(owner, *rid, true);
        std::lock_guard lock(mu_);
        if (auto it = sending_.find(*rid); it != sending_.end()) it->second->Cancel();
      }
      inv.Resolve(nullptr);
      return true;
    }
    if (command == "fetch_cancel_body") {
      auto rid = Rid(args);
      if (rid) {
        // The body leaves the table first, so new reads are refused; a read already waiting holds
        // its own pointer to the transfer, which stays alive until that read returns.
        if (auto t = bodies_.Get(owner, *rid, true)) (*t)->Cancel();
      }
      inv.Resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  Resources<std::shared_ptr<HttpRequest>> prepared_;
  Resources<std::shared_ptr<HttpTransfer>> bodies_;
  std::mutex mu_;  // guards sending_
  std::map<std::uint64_t, std::shared_ptr<HttpTransfer>> sending_;
};

// Answers a whole response, head and body, in one call. The page picks the request id itself and
// can cancel with it at any point until the body is complete.
class CorsFetchPlugin : public Plugin {
 public:
  std::string_view name() const override { return "cors-fetch"; }

  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted& g) override {
    const auto& args = inv.args();
    const std::string owner = inv.caller().view_label;
    if (command == "cors_request") {
      const auto* r = Arg(args, "request");
      if (!r || !r->is_object()) {
        inv.Reject(json::value("invalid args `request` for command `cors_request`"));
        return true;
      }
      auto req = RequestFrom(r->as_object());
      if (!req) {
        inv.Reject(json::value(req.error().what()));
        return true;
      }
      // Pages whose grant names addresses (the splash page) may reach those addresses only.
      if (g.has_command_scope) {
        if (Status s = CheckUrlScope(g.command_scope, req->url); !s) {
          inv.Reject(json::value(s.error().what()));
          return true;
        }
        ScopeValues scope = g.command_scope;
        req->redirect_check = [scope](const std::string& url) { return CheckUrlScope(scope, url); };
      }
      auto id = Rid(r->as_object(), "requestId").value_or(0);
      auto transfer = HttpTransfer::Start(std::move(*req));
      // The view label keeps equal ids of different pages apart: id 7 of view "main" is "main#7".
      // The part after the last "#" is always the decimal id, so two different pairs can't form
      // the same key.
      const std::string key = owner + "#" + std::to_string(id);
      {
        std::lock_guard lock(mu_);
        running_[key] = transfer;
      }
      AnswerLater(inv, [this, transfer, key]() -> Result<json::value> {
        auto head = transfer->Head();
        // The body is read only after a good head; otherwise the head's error stands in for it.
        // The transfer is still in running_ meanwhile, so a cancel reaches it during the body too.
        Result<std::string> body = head ? transfer->ReadAll() : Result<std::string>(head.error());
        {
          std::lock_guard lock(mu_);
          // A page may reuse an id while the first request runs, and the newer transfer then takes
          // over the key. Comparing the pointers stops the older one from erasing the newer one's
          // entry when it ends.
          if (auto it = running_.find(key); it != running_.end() && it->second == transfer)
            running_.erase(it);
        }
        if (!head) return head.error();
        if (!body) return body.error();
        return json::value{{"status", head->status},
                           {"statusText", head->status_text},
                           {"url", head->url},
                           {"headers", HeadersJson(head->headers)},
                           {"body", Base64(*body)}};
      });
      return true;
    }
    if (command == "cancel_cors_request") {
      auto id = Rid(args, "requestId");
      if (id) {
        std::lock_guard lock(mu_);
        if (auto it = running_.find(owner + "#" + std::to_string(*id)); it != running_.end())
          it->second->Cancel();
      }
      // A cancel also resolves when no request has that id, as happens when the response came
      // first.
      inv.Resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  std::mutex mu_;                                                 // guards running_
  std::map<std::string, std::shared_ptr<HttpTransfer>> running_;  // "<view>#<request id>"
};

}  // namespace

std::shared_ptr<Plugin> MakeHttpPlugin() { return std::make_shared<HttpPlugin>(); }
std::shared_ptr<Plugin> MakeCorsFetchPlugin() { return std::make_shared<CorsFetchPlugin>(); }

}  // namespace zx::desktop
