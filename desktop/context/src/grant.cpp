/*
 * Turns the built-in permission manifests and capability files into a grant, then answers from it
 * whether a caller may run a plugin command. The text is parsed into manifests and capabilities;
 * Resolve expands each capability's permission names through the manifests and files the results
 * under command keys. Authority::Decide looks up the same keys at run time, so both sides depend
 * on the form that CommandKey writes. Errors while loading stop the build of the grant and carry
 * the name of the file or capability they came from.
 */
#include "zx/desktop/grant.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include <boost/json/parse.hpp>

#include "builtin_text.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;

// An absent key gives an empty list, but a value of the wrong type is an error, so a mistyped
// entry cannot silently drop a command or a window.
Result<std::vector<std::string>> Strings(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = o.if_contains(key);
  if (!v) return out;
  if (!v->is_array()) return Error(std::string("\"") + std::string(key) + "\" is not a list");
  for (const auto& s : v->as_array()) {
    if (!s.is_string()) return Error(std::string("\"") + std::string(key) + "\" holds a non-text");
    out.emplace_back(s.as_string());
  }
  return out;
}

// Keeps "no list" (nullopt) apart from "an empty list", a difference Resolve relies on. A value
// that is not a list counts as absent.
std::optional<std::vector<json::value>> Values(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_array()) return std::nullopt;
  return std::vector<json::value>(v->as_array().begin(), v->as_array().end());
}

// Parses with an error code, so malformed text comes back as an Error instead of an exception.
Result<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error("invalid JSON: " + ec.message());
  if (!v.is_object()) return Error("not a JSON object");
  return std::move(v.as_object());
}

// The plugin name of a manifest key: "fs" for "fs", "window" for "core:window".
std::string PluginName(std::string_view manifest_key) {
  if (manifest_key.starts_with("core:")) return std::string(manifest_key.substr(5));
  return std::string(manifest_key);
}

// Both pointers lead into the manifest map given to the Resolver, so that map must outlive them
// and stay unchanged.
struct Reached {
  const Manifest* manifest;
  const Permission* permission;
};

// Walks permission names down to single permissions. Expand picks the manifest and ExpandIn the
// entry within it; they call each other when a set names further sets. A permission reached by two
// routes is listed twice.
class Resolver {
 public:
  explicit Resolver(const ManifestMap& manifests) : manifests_(manifests) {}

  // Expands a full name ("fs:allow-home-read-recursive", "core:default") into the permissions
  // it reaches, in order.
  Status Expand(std::string_view full_name, std::vector<Reached>& out, int depth = 0) {
    // Splits at the last colon because manifest keys may hold one themselves:
    // "core:window:default" gives the key "core:window" and the id "default".
    auto colon = full_name.rfind(':');
    if (colon == std::string_view::npos)
      return Error("permission without a manifest key: " + std::string(full_name));
    std::string key(full_name.substr(0, colon));
    std::string id(full_name.substr(colon + 1));
    auto m = manifests_.find(key);
    if (m == manifests_.end()) return Error("unknown manifest: " + key);
    return ExpandIn(m->second, id, out, depth);
  }

 private:
  Status ExpandIn(const Manifest& m, const std::string& id, std::vector<Reached>& out, int depth) {
    // Ends the recursion when sets contain each other; the outermost name has depth 0, so depth 17
    // is the first to fail.
    if (depth > 16) return Error("permission sets nest too deep at " + m.key + ":" + id);
    const PermissionSet* set = nullptr;
    // "default" means the manifest's own default list and is settled before the named sets. Sets
    // in turn come before permissions, so a set hides a permission of the same name.
    if (id == "default") {
      set = &m.default_set;
    } else if (auto s = m.sets.find(id); s != m.sets.end()) {
      set = &s->second;
    }
    if (set) {
      for (const auto& member : set->members) {
        // Only the umbrella manifest names other manifests' sets by their full names.
        Status s =
            m.key == "core" ? Expand(member, out, depth + 1) : ExpandIn(m, member, out, depth + 1);
        // On failure out may already hold some permissions; Resolve drops them by returning the
        // error.
        if (!s) return s;
      }
      return Ok();
    }
    auto p = m.permissions.find(id);
    if (p == m.permissions.end()) return Error("unknown permission: " + m.key + ":" + id);
    out.push_back({&m, &p->second});
    return Ok();
  }

  const ManifestMap& manifests_;
};

}  // namespace

// Drops the "core:" prefix, so "core:window" with "close" becomes "plugin:window|close", the form
// in which commands arrive from a page.
std::string CommandKey(std::string_view manifest_key, std::string_view command) {
  return "plugin:" + PluginName(manifest_key) + "|" + std::string(command);
}

// Counts allowed entries only. A command granted by two permissions counts twice.
std::size_t ResolvedGrant::EntryCount() const {
  std::size_t n = 0;
  for (const auto& [key, entries] : allowed) n += entries.size();
  return n;
}

// The key is required. A missing "default" gives an empty set, which expands to nothing, and
// "permissions" or "sets" that are not objects are passed over, while a bad member inside them
// fails the whole manifest.
Result<Manifest> ParseManifest(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return obj.error().Wrap("failed to read a permission manifest");
  const json::object& o = *obj;
  Manifest m;
  const json::value* key = o.if_contains("key");
  if (!key || !key->is_string()) return Error("a permission manifest has no \"key\"");
  m.key = key->as_string();
  auto members = Strings(o, "default");
  if (!members) return members.error().Wrap("manifest " + m.key);
  m.default_set = {"default", std::move(*members)};
  if (const json::value* perms = o.if_contains("permissions"); perms && perms->is_object()) {
    for (const auto& [id, pv] : perms->as_object()) {
      if (!pv.is_object())
        return Error("manifest " + m.key + ": permission " + std::string(id) + " is not an object");
      Permission p;
      p.identifier = id;
      auto allow = Strings(pv.as_object(), "allow");
      auto deny = Strings(pv.as_object(), "deny");
      if (!allow || !deny)
        return Error("manifest " + m.key + ": bad permission " + std::string(id));
      p.commands_allowed = std::move(*allow);
      p.commands_denied = std::move(*deny);
      p.scope_allow = Values(pv.as_object(), "scope_allow");
      p.scope_deny = Values(pv.as_object(), "scope_deny");
      m.permissions.emplace(std::string(id), std::move(p));
    }
  }
  if (const json::value* sets = o.if_contains("sets"); sets && sets->is_object()) {
    for (const auto& [id, sv] : sets->as_object()) {
      if (!sv.is_array())
        return Error("manifest " + m.key + ": set " + std::string(id) + " is not a list");
      PermissionSet s{std::string(id), {}};
      for (const auto& member : sv.as_array()) {
        if (!member.is_string())
          return Error("manifest " + m.key + ": set " + std::string(id) + " holds a non-text");
        s.members.emplace_back(member.as_string());
      }
      m.sets.emplace(std::string(id), std::move(s));
    }
  }
  return m;
}

Result<ManifestMap> BuiltInManifests() {
  ManifestMap out;
  for (const auto& [name, text] : BuiltInPermissionFiles()) {
    auto m = ParseManifest(text);
    if (!m) return m.error().Wrap(std::string(name));
    // The key is copied out first because the manifest that holds it is moved in the next call.
    // With two manifests of one key, emplace keeps the first.
    std::string key = m->key;
    out.emplace(std::move(key), std::move(*m));
  }
  return out;
}

// Only "permissions" is required. Absent windows and webviews become empty lists, and an entry
// with both empty matches no caller in Decide.
Result<Capability> ParseCapability(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return obj.error().Wrap("failed to read a capability");
  const json::object& o = *obj;
  Capability c;
  if (const json::value* id = o.if_contains("identifier"); id && id->is_string())
    c.identifier = id->as_string();
  auto windows = Strings(o, "windows");
  auto webviews = Strings(o, "webviews");
  if (!windows || !webviews)
    return Error("capability " + c.identifier + ": bad windows or webviews");
  c.windows = std::move(*windows);
  c.webviews = std::move(*webviews);
  if (const json::value* local = o.if_contains("local"); local && local->is_bool())
    c.local = local->as_bool();
  const json::value* perms = o.if_contains("permissions");
  if (!perms || !perms->is_array())
    return Error("capability " + c.identifier + " has no permissions");
  for (const auto& item : perms->as_array()) {
    if (item.is_string()) {
      c.permissions.push_back({std::string(item.as_string()), std::nullopt});
    } else if (item.is_object() && item.as_object().if_contains("identifier") &&
               item.as_object().at("identifier").is_string()) {
      CapabilityItem ci{std::string(item.as_object().at("identifier").as_string()),
                        Values(item.as_object(), "allow")};
      // The object form always carries a list, even an empty one, so Resolve gives its commands a
      // scope of their own. The plain text form leaves allow unset and creates no command scope.
      if (!ci.allow) ci.allow.emplace();
      c.permissions.push_back(std::move(ci));
    } else {
      return Error("capability " + c.identifier + ": bad permission item");
    }
  }
  return c;
}

Result<std::vector<Capability>> BuiltInCapabilities() {
  std::vector<Capability> out;
  // The order here is the order in which Resolve reads the capabilities, and each named file must
  // exist. A further capability file takes effect only once its name is added.
  for (const char* name : {"default.json", "splashscreen.json"}) {
    const auto files = BuiltInCapabilityFiles();
    auto it =
        std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
    if (it == files.end()) return Error(std::string("capability file missing: ") + name);
    auto c = ParseCapability(it->second);
    if (!c) return c.error().Wrap(name);
    out.push_back(std::move(*c));
  }
  return out;
}

// Flattens capabilities into lookup tables. Permissions with commands become entries under their
// command keys, holding the capability's windows and webviews; permissions without commands feed
// the plugin's global scope. For example, a permission of "fs" allowing "read" adds one entry
// under "plugin:fs|read".
Result<ResolvedGrant> Resolve(const ManifestMap& manifests,
                              const std::vector<Capability>& capabilities) {
  ResolvedGrant g;
  Resolver resolver(manifests);
  // Scope numbers run on across all capabilities, so no two entries made from different
  // permissions share one by accident.
  std::uint64_t next_scope = 1;
  for (const auto& cap : capabilities) {
    for (const auto& item : cap.permissions) {
      std::vector<Reached> reached;
      if (Status s = resolver.Expand(item.name, reached); !s) {
        return s.error().Wrap("capability " + cap.identifier);
      }
      for (const auto& r : reached) {
        const Permission& p = *r.permission;
        const bool has_commands = !p.commands_allowed.empty() || !p.commands_denied.empty();
        if (!has_commands) {
          // A scope-only permission widens its plugin's global scope.
          const bool adds = p.scope_allow || p.scope_deny || item.allow;
          // Skipping here keeps global_scopes free of empty records for plugins that were given no
          // scope.
          if (!adds) continue;
          ScopeValues& global = g.global_scopes[PluginName(r.manifest->key)];
          if (p.scope_allow)
            global.allow.insert(global.allow.end(), p.scope_allow->begin(), p.scope_allow->end());
          if (p.scope_deny)
            global.deny.insert(global.deny.end(), p.scope_deny->begin(), p.scope_deny->end());
          if (item.allow)
            global.allow.insert(global.allow.end(), item.allow->begin(), item.allow->end());
          continue;
        }
        GrantEntry entry;
        entry.local = cap.local;
        entry.windows = cap.windows;
        entry.webviews = cap.webviews;
        if (item.allow) {
          // The item's list is copied for each permission reached: an item that expands to three
          // permissions with commands uses three numbers, each with the same list. Entries for the
          // commands of one permission share its number.
          entry.scope = next_scope++;
          g.command_scopes[*entry.scope] = ScopeValues{*item.allow, {}};
        }
        for (const auto& c : p.commands_allowed)
          g.allowed[CommandKey(r.manifest->key, c)].push_back(entry);
        for (const auto& c : p.commands_denied)
          g.denied[CommandKey(r.manifest->key, c)].push_back(entry);
      }
    }
  }
  return g;
}

// Tells whether the whole label fits the pattern. For "a*c" and "abcc" the star first takes
// nothing, then "b", then "bc", and the final "c" fits.
bool LabelMatches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking on the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Lets the last star swallow one more character and tries the rest of the pattern again from
      // there.
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The label is used up and trailing stars have been skipped, so "main*" also fits "main"; other
  // pattern text left over means no match.
  return p == pattern.size();
}

// Refuses unless an allowed entry matches the caller and no denied entry does. On success it
// returns the joined scopes of all matching entries plus the plugin's global scope, for the plugin
// to check its arguments against.
Result<Granted> Authority::Decide(std::string_view key, const Caller& caller) const {
  // Decisions only read the grant, so a shared lock lets several run at once.
  std::shared_lock lock(mutex_);
  if (!key.starts_with("plugin:"))
    return Error("Command " + std::string(key) + " not allowed by ACL");
  const std::string refusal = "Command " + std::string(key) + " not allowed by ACL";
  auto matches = [&](const GrantEntry& e) {
    // Remote entries are never written in this product's grant; a remote page is refused.
    if (!e.local || !caller.own_origin) return false;
    // One fitting label is enough, of either the webview or the window that holds it.
    for (const auto& w : e.webviews)
      if (LabelMatches(w, caller.webview)) return true;
    for (const auto& w : e.windows)
      if (LabelMatches(w, caller.window)) return true;
    return false;
  };
  // Denials come first: one matching denied entry refuses the command however many entries allow
  // it.
  if (auto d = grant_.denied.find(std::string(key)); d != grant_.denied.end()) {
    if (std::any_of(d->second.begin(), d->second.end(), matches)) return Error(refusal);
  }
  auto a = grant_.allowed.find(std::string(key));
  if (a == grant_.allowed.end()) return Error(refusal);
  Granted out;
  bool kept = false;
  for (const auto& e : a->second) {
    if (!matches(e)) continue;
    kept = true;
    // An entry without a scope still grants the command but adds no limits; has_command_scope
    // stays false when no matching entry has one.
    if (!e.scope) continue;
    auto s = grant_.command_scopes.find(*e.scope);
    if (s == grant_.command_scopes.end()) continue;
    out.has_command_scope = true;
    out.command_scope.allow.insert(out.command_scope.allow.end(), s->second.allow.begin(),
                                   s->second.allow.end());
    out.command_scope.deny.insert(out.command_scope.deny.end(), s->second.deny.begin(),
                                  s->second.deny.end());
  }
  if (!kept) return Error(refusal);
  // Cuts the plugin name from between "plugin:" (7 characters) and the bar: in "plugin:fs|read"
  // the bar is at 9, so 2 characters, "fs", remain. This must equal the name PluginName gave the
  // global scope.
  auto plugin = key.substr(7, key.find('|') == std::string_view::npos ? 0 : key.find('|') - 7);
  if (auto gs = grant_.global_scopes.find(std::string(plugin)); gs != grant_.global_scopes.end()) {
    out.global_scope = gs->second;
  }
  return out;
}

}  // namespace zx::desktop
