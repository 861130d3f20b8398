#pragma once

// The permission grant: the permission manifests of the framework's command groups and the
// plugins, the capabilities written against them, their resolution into the resolved grant, and
// the authority that decides each plugin command a page invokes.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "zx/base/result.h"

namespace zx::desktop {

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<boost::json::value>> scope_allow;
  std::optional<std::vector<boost::json::value>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};

struct Manifest {
  std::string key;  // "fs", "core:window", "core"
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

using ManifestMap = std::map<std::string, Manifest>;

// Parses one manifest data file (desktop/permissions/*.json).
Result<Manifest> ParseManifest(std::string_view json);
// The manifests compiled into the program.
Result<ManifestMap> BuiltInManifests();

// One permission of a capability: its full name and, when the capability gives one, its own
// allow list of scope values.
struct CapabilityItem {
  std::string name;
  std::optional<std::vector<boost::json::value>> allow;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<CapabilityItem> permissions;
};

Result<Capability> ParseCapability(std::string_view json);
// The capabilities compiled into the program: "default" (window "main"), then "splashscreen".
Result<std::vector<Capability>> BuiltInCapabilities();

struct GrantEntry {
  bool local = true;               // local: the application's own pages
  std::string remote_url_pattern;  // for remote entries only
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope;
};

struct ScopeValues {
  std::vector<boost::json::value> allow;
  std::vector<boost::json::value> deny;
};

struct ResolvedGrant {
  std::map<std::string, std::vector<GrantEntry>> allowed;  // command key -> entries
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;  // plugin name -> scope
  bool app_manifest = false;

  std::size_t EntryCount() const;
};

// Resolves `capabilities`, in order, against `manifests`. Scope numbers run on across
// capabilities, from 1.
Result<ResolvedGrant> Resolve(const ManifestMap& manifests,
                              const std::vector<Capability>& capabilities);

// "plugin:fs|read_text_file" for the command `read_text_file` of the manifest "fs";
// "plugin:window|close" for `close` of "core:window".
std::string CommandKey(std::string_view manifest_key, std::string_view command);

// Who invokes: the calling window and web view and whether the page is of the application's
// own origin.
struct Caller {
  std::string window;
  std::string webview;
  std::string url;
  bool own_origin = false;
};

// What a granted command receives: the command scopes of its kept entries, joined in entry
// order, and its plugin's global scope.
struct Granted {
  ScopeValues command_scope;
  ScopeValues global_scope;
  bool has_command_scope = false;  // at least one kept entry carried a scope number
};

// Glob match of a window or web-view label ("*" any run, "?" one character).
bool LabelMatches(std::string_view pattern, std::string_view label);

class Authority {
 public:
  explicit Authority(ResolvedGrant grant) : grant_(std::move(grant)) {}

  // The decision for one plugin command. Refusal: "Command <key> not allowed by ACL".
  Result<Granted> Decide(std::string_view key, const Caller& caller) const;

  const ResolvedGrant& grant() const { return grant_; }

 private:
  mutable std::shared_mutex mutex_;  // guards reads of grant_ (never written after start)
  ResolvedGrant grant_;
};

}  // namespace zx::desktop
