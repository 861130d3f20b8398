/*
 * Stores routes in a tree of path segments and runs each request through middleware, guard and
 * body-size check to the matching handler. Handle adds routes, RouteGroup only prefixes patterns
 * before doing the same, and Dispatch walks the middleware with Run and ends in Final. Literal
 * segments win over parameters, and parameters over catch-alls. Dispatch works on the live lists
 * and tree, so routes and middleware have to be set up before requests are served. A moved-from
 * Router has no state and may only be destroyed or assigned to.
 */
#include "zx/http/router.h"

#include <map>
#include <stdexcept>

#include <boost/container/small_vector.hpp>

namespace zx::http {

namespace {

struct Leaf {
  Handler handler;
  std::string pattern;
  std::vector<std::string> param_names;  // in pattern order, the catch-all's last
};

// Parameter names are kept in the leaf and not here, so "/u/:id" for GET and "/u/:name" for POST
// can share one param node.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::map<std::string, Leaf, std::less<>> leaves;     // method ("" = any) -> route ending here
  std::map<std::string, Leaf, std::less<>> catch_all;  // method -> "*name" route from here
};

// The segments of a raw path that starts with "/", with the offset of each in the path. Kept
// inline for the usual depths: looking a route up allocates nothing.
struct Segments {
  boost::container::small_vector<std::string_view, 16> parts;
  boost::container::small_vector<size_t, 16> offsets;
};

// The values of a route's parameters, in pattern order.
using ParamValues = boost::container::small_vector<std::string_view, 8>;

// A trailing slash yields a last empty segment: "/a/b/" gives "a", "b", "" at offsets 1, 3, 5, and
// "/" gives one empty segment at 1. The parts are views, so the path must outlive the result.
Segments Split(std::string_view path) {
  Segments s;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    s.parts.push_back(
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    s.offsets.push_back(start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return s;
}

const Leaf* PickMethod(const std::map<std::string, Leaf, std::less<>>& leaves,
                       std::string_view method) {
  if (auto it = leaves.find(method); it != leaves.end()) return &it->second;
  if (auto it = leaves.find(kAnyMethod); it != leaves.end()) return &it->second;
  return nullptr;
}

std::string JoinPaths(std::string_view prefix, std::string_view pattern) {
  if (prefix.empty()) return std::string(pattern);
  if (pattern.empty()) return std::string(prefix);
  // One slash is kept or added at the seam: "/api/" with "/x", and "/api" with "x", both give
  // "/api/x".
  if (prefix.back() == '/' && pattern.front() == '/') pattern.remove_prefix(1);
  if (prefix.back() != '/' && pattern.front() != '/')
    return std::string(prefix) + "/" + std::string(pattern);
  return std::string(prefix) + std::string(pattern);
}

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<std::string> listing;
  std::vector<Middleware> middleware;
  Guard guard;
  Handler not_found;
  Handler too_large;

  void Add(std::string_view method, std::string_view pattern, Handler handler) {
    if (pattern.empty() || pattern.front() != '/')
      throw std::invalid_argument("route pattern must start with \"/\": " + std::string(pattern));
    if (!handler) throw std::invalid_argument("route without handler: " + std::string(pattern));
    Segments segs = Split(pattern);
    Node* node = &root;
    Leaf leaf{std::move(handler), std::string(pattern), {}};
    for (size_t i = 0; i < segs.parts.size(); ++i) {
      std::string_view seg = segs.parts[i];
      if (!seg.empty() && seg.front() == '*') {
        if (i + 1 != segs.parts.size() || seg.size() == 1)
          throw std::invalid_argument("bad catch-all in route: " + std::string(pattern));
        leaf.param_names.emplace_back(seg.substr(1));
        auto [it, inserted] = node->catch_all.emplace(std::string(method), std::move(leaf));
        if (!inserted)
          throw std::invalid_argument("route registered twice: " + std::string(pattern));
        return;
      }
      if (!seg.empty() && seg.front() == ':') {
        if (seg.size() == 1)
          throw std::invalid_argument("unnamed parameter in route: " + std::string(pattern));
        leaf.param_names.emplace_back(seg.substr(1));
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
        continue;
      }
      auto it = node->literal.find(seg);
      if (it == node->literal.end())
        it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
    // The method is the key, so only the same method on the same path shape counts as a duplicate;
    // "/u/:id" and "/u/:name" clash here when both are for GET.
    auto [it, inserted] = node->leaves.emplace(std::string(method), std::move(leaf));
    if (!inserted) throw std::invalid_argument("route registered twice: " + std::string(pattern));
  }

  // Searches depth first and backs out of a branch that has no route for the method, so a literal
  // match can still give way to a parameter or catch-all. When it returns null, values is as it
  // was on entry.
  const Leaf* Match(const Node& node, const Segments& segs, std::string_view path, size_t idx,
                    std::string_view method, ParamValues& values) const {
    if (idx == segs.parts.size()) return PickMethod(node.leaves, method);
    std::string_view seg = segs.parts[idx];
    if (auto it = node.literal.find(seg); it != node.literal.end()) {
      if (const Leaf* l = Match(*it->second, segs, path, idx + 1, method, values)) return l;
    }
    // A parameter never takes an empty segment, so "/u/" does not match "/u/:id".
    if (node.param && !seg.empty()) {
      values.push_back(seg);
      if (const Leaf* l = Match(*node.param, segs, path, idx + 1, method, values)) return l;
      values.pop_back();
    }
    if (const Leaf* l = PickMethod(node.catch_all, method)) {
      values.push_back(path.substr(segs.offsets[idx] - 1));
      return l;
    }
    return nullptr;
  }

  // out is written only on success, which lets Find reuse it after a miss. The handler pointer
  // refers into the route tree, while parameter values are copied because they view the path.
  bool Lookup(std::string_view method, std::string_view path, RouteMatch& out) const {
    if (path.empty() || path.front() != '/') return false;
    Segments segs = Split(path);
    ParamValues values;
    const Leaf* leaf = Match(root, segs, path, 0, method, values);
    if (leaf == nullptr) return false;
    out.kind = RouteMatch::Kind::kFound;
    out.handler = &leaf->handler;
    out.pattern = leaf->pattern;
    out.params.raw.clear();
    for (size_t i = 0; i < leaf->param_names.size() && i < values.size(); ++i)
      out.params.raw.emplace_back(leaf->param_names[i], std::string(values[i]));
    return true;
  }

  struct Step {
    const Impl* impl;
    Exchange* ex;
    size_t index;
  };

  // Each call runs one middleware, in order of registration; one that never calls next ends the
  // chain before Final. next refers to step in this frame, so a middleware may call it only until
  // its own task finishes.
  Task<void> Run(Exchange& ex, size_t index) const {
    if (index < middleware.size()) {
      // Named, not a temporary: see the note on lambdas in co_await expressions in task.h.
      // The next step is held in this frame, so that the function's single capture fits its
      // inline storage.
      const Step step{this, &ex, index + 1};
      Next next = [&step]() { return step.impl->Run(*step.ex, step.index); };
      co_await middleware[index](ex, std::move(next));
      co_return;
    }
    co_await Final(ex);
  }

  Task<void> Final(Exchange& ex) const {
    // The guard comes before the size check and the route lookup, so a refused request learns
    // nothing of either.
    if (guard) {
      if (std::optional<Response> refusal = guard(ex.request())) {
        ex.Reply(std::move(*refusal));
        co_return;
      }
    }
    if (ex.body_too_large()) {
      if (too_large) {
        co_await too_large(ex);
      } else {
        ex.Reply(TextReply(413, "http: request body too large"));
      }
      co_return;
    }
    RouteMatch m = Find(ex.request().method, ex.request().path);
    switch (m.kind) {
      case RouteMatch::Kind::kFound:
        ex.SetRoute(std::move(m.pattern), std::move(m.params));
        co_await (*m.handler)(ex);
        co_return;
      case RouteMatch::Kind::kRedirect: {
        std::string location = m.redirect_path;
        if (!ex.request().raw_query.empty()) location += "?" + ex.request().raw_query;
        // 307 makes clients repeat the same method and body, which 301 does not promise; hence 301
        // only for GET.
        ex.Reply(RedirectReply(ex.request().method == "GET" ? 301 : 307, location));
        co_return;
      }
      case RouteMatch::Kind::kNotFound:
        if (not_found) {
          co_await not_found(ex);
        } else {
          ex.Reply(TextReply(404, "404 page not found"));
        }
        co_return;
    }
  }

  RouteMatch Find(std::string_view method, std::string_view path) const {
    RouteMatch m;
    if (Lookup(method, path, m)) return m;
    // A miss is retried with the trailing slash removed or added, "/a/" as "/a" for example. The
    // method must match there as well, otherwise the request is not found.
    std::string alt;
    if (path.size() > 1 && path.back() == '/') {
      alt = std::string(path.substr(0, path.size() - 1));
    } else if (!path.empty()) {
      alt = std::string(path) + "/";
    }
    RouteMatch other;
    if (!alt.empty() && Lookup(method, alt, other)) {
      m.kind = RouteMatch::Kind::kRedirect;
      m.redirect_path = std::move(alt);
      return m;
    }
    m.kind = RouteMatch::Kind::kNotFound;
    return m;
  }
};

// Decoding happens after matching, so "a%2Fb" counts as one segment and comes out as "a/b". An
// absent name gives an empty string, as an empty value does; Has tells the two apart.
std::string PathParams::Get(std::string_view name) const {
  for (const auto& [k, v] : raw)
    if (k == name) return PercentDecodePath(v);
  return {};
}

std::string_view PathParams::GetRaw(std::string_view name) const {
  for (const auto& [k, v] : raw)
    if (k == name) return v;
  return {};
}

bool PathParams::Has(std::string_view name) const {
  for (const auto& [k, v] : raw)
    if (k == name) return true;
  return false;
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  router_->Handle(method, JoinPaths(prefix_, pattern), std::move(handler));
}

RouteGroup RouteGroup::Group(std::string_view prefix) const {
  return RouteGroup(router_, JoinPaths(prefix_, prefix));
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
// unique_ptr can destroy only a complete Impl, so these members are defined after it.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  // Add throws on a bad or duplicate pattern, so the listing below records only accepted routes.
  impl_->Add(method, pattern, std::move(handler));
  impl_->listing.push_back((method.empty() ? std::string("*") : std::string(method)) + " " +
                           std::string(pattern));
}

void Router::Use(Middleware middleware) { impl_->middleware.push_back(std::move(middleware)); }
void Router::SetGuard(Guard guard) { impl_->guard = std::move(guard); }
void Router::SetNotFound(Handler handler) { impl_->not_found = std::move(handler); }
void Router::SetBodyTooLarge(Handler handler) { impl_->too_large = std::move(handler); }

RouteMatch Router::Find(std::string_view method, std::string_view raw_path) const {
  return impl_->Find(method, raw_path);
}

Task<void> Router::Dispatch(Exchange& ex) const { return impl_->Run(ex, 0); }

std::vector<std::string> Router::Routes() const { return impl_->listing; }

}  // namespace zx::http
