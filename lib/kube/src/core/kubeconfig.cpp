/*
 * Reads kubeconfig files into typed records, merges several of them, writes them back as YAML and
 * checks that a context is usable. Text passes through ParseYaml into a JSON tree, from which a
 * Reader takes the members it knows; whatever stays behind is kept in `unknown` and put back on
 * writing, so foreign fields survive a round trip. Each record read from a named list carries its
 * file as `origin`, which ResolveConfigPath later needs for relative paths. The readers and the
 * ToJson functions mirror each other, so a new field must be added to both.
 */
#include "zx/kube/kubeconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "zx/base/atomic_file.h"
#include "zx/kube/yaml.h"

namespace zx::kube {
namespace json = boost::json;

// ---------------------------------------------------------------------------------------------
// base64

std::string Base64Encode(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E
    // and gives "TWFu". The casts keep bytes from 0x80 up from being sign-extended into the other
    // bits.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte is left: its 8 bits fill two characters, the second padded with zero bits, so "M"
  // becomes "TQ==".
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left make 16 bits and three characters: "Ma" becomes "TWE=".
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The position is a zero-based offset into the input as given, line breaks included.
  auto fail = [](std::size_t at) {
    return Error("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  unsigned acc = 0;
  int n = 0;
  std::size_t i = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    // Line breaks may stand anywhere, so wrapped data decodes; other white space is an error.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = val(c);
    if (v < 0) return fail(i);
    acc = (acc << 6) | static_cast<unsigned>(v);
    // Four characters make 24 bits, that is three whole bytes. `acc` and `n` then start afresh, so
    // `n` is the number of characters pending in the current group.
    if (++n == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      n = 0;
    }
  }
  if (i == in.size()) {  // no padding
    // Padding is required: "TQ" leaves n at 2 and fails, with the input's length as the position.
    if (n != 0) return fail(in.size());
    return out;
  }
  // Padding: n must be 2 (two "=") or 3 (one "=").
  std::size_t pad_at = i;
  // Padding after a complete group (n is 0, as in "TWFu=") or after a single character cannot
  // stand for any byte.
  if (n < 2) return fail(pad_at);
  int pads = 0;
  // From the first "=" on, nothing but more "=" and line breaks may follow.
  for (; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') continue;
    if (in[i] != '=') return fail(i);
    ++pads;
  }
  if ((n == 2 && pads != 2) || (n == 3 && pads != 1)) return fail(pad_at);
  if (n == 2) {
    // Two characters hold 12 bits; the shift moves them to the top of the 24-bit layout used
    // above. For "TQ==" acc is 0x4D0, then 0x4D0000, and the top byte is "M".
    acc <<= 12;
    out += static_cast<char>((acc >> 16) & 0xff);
  } else {
    // Three characters hold 18 bits, so six more bring them into place for two bytes.
    acc <<= 6;
    out += static_cast<char>((acc >> 16) & 0xff);
    out += static_cast<char>((acc >> 8) & 0xff);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// reading

namespace {

// Uses the words of YAML, "list" and "map", since the user sees them in error messages about a
// YAML file.
std::string KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "list";
    case json::kind::object:
      return "map";
  }
  return "value";
}

// Names the kind of value found but not the value itself, so a misplaced token or key does not end
// up in the message.
Error ShapeError(const std::string& path, const char* want, const json::value& got) {
  return Error("error loading config: " + path + ": expected a " + want + ", found a " +
               KindName(got));
}

// Reads one record's members: Take* remove a member from `rest`; what stays is unknown.
class Reader {
 public:
  Reader(json::object rest, std::string path) : rest_(std::move(rest)), path_(std::move(path)) {}

  // A missing or null member leaves `out` as it was, normally the default of the record. Numbers
  // and bools are not converted to text: they are recorded as errors.
  void String(const char* key, std::string& out) {
    auto v = Take(key);
    if (!v || v->is_null()) return;
    if (v->is_string())
      out = std::string(v->get_string());
    else
      Fail(ShapeError(path_ + "." + key, "string", *v));
  }
  // Besides real bools, the quoted words "true" and "false" are accepted, in exactly this
  // spelling.
  void Bool(const char* key, bool& out) {
    auto v = Take(key);
    if (!v || v->is_null()) return;
    if (v->is_bool())
      out = v->get_bool();
    else if (v->is_string() && (v->get_string() == "true" || v->get_string() == "false"))
      out = v->get_string() == "true";
    else
      Fail(ShapeError(path_ + "." + key, "bool", *v));
  }
  // Goes through String, which records a wrong type and leaves `text` empty. `out` is written only
  // when the decoding succeeded.
  void Data(const char* key, std::string& out) {
    std::string text;
    String(key, text);
    if (text.empty()) return;
    auto decoded = Base64Decode(text);
    if (!decoded)
      Fail(Error("error loading config: " + path_ + "." + key + ": " + decoded.error().message()));
    else
      out = std::move(*decoded);
  }
  // Items are appended as they are checked, so after an error `out` may hold the first few.
  // Callers discard the record in that case.
  void Strings(const char* key, std::vector<std::string>& out) {
    auto v = Take(key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return Fail(ShapeError(path_ + "." + key, "list", *v));
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) return Fail(ShapeError(path_ + "." + key + "[]", "string", item));
      out.emplace_back(item.get_string());
    }
  }
  void Object(const char* key, json::object& out) {
    auto v = Take(key);
    if (!v || v->is_null()) return;
    if (!v->is_object()) return Fail(ShapeError(path_ + "." + key, "map", *v));
    out = std::move(v->get_object());
  }
  // "extensions": a list of {name, extension}.
  void Extensions(json::object& out) {
    auto v = Take("extensions");
    if (!v || v->is_null()) return;
    if (!v->is_array()) return Fail(ShapeError(path_ + ".extensions", "list", *v));
    for (auto& item : v->get_array()) {
      if (!item.is_object()) return Fail(ShapeError(path_ + ".extensions[]", "map", item));
      auto& o = item.get_object();
      const json::value* name = o.if_contains("name");
      if (!name || !name->is_string())
        return Fail(Error("error loading config: " + path_ + ".extensions[]: missing name"));
      std::string n(name->get_string());
      // With a repeated name the first entry wins. An entry without an "extension" member is kept
      // with a null value.
      if (!out.contains(n))
        out[n] = o.contains("extension") ? o["extension"] : json::value(nullptr);
    }
  }
  // Removing the member is what marks it as known. The value is moved out before the erase, which
  // invalidates the iterator.
  std::optional<json::value> Take(const char* key) {
    auto it = rest_.find(key);
    if (it == rest_.end()) return std::nullopt;
    json::value v = std::move(it->value());
    rest_.erase(it);
    return v;
  }
  // Keeps the first error and drops later ones. This lets a record be read as a plain run of
  // calls, with a single look at error() at the end; the record must not be used before that.
  void Fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  const std::string& path() const { return path_; }
  // Meaningful once the last Take is done: whatever is still here is treated as unknown.
  json::object& rest() { return rest_; }
  std::optional<Error>& error() { return error_; }

 private:
  json::object rest_;
  std::string path_;
  std::optional<Error> error_;
};

// Null reads as an empty map, so an entry such as "cluster:" with nothing after it gives a record
// of defaults.
Result<json::object> AsObject(const json::value& v, const std::string& path) {
  if (v.is_null()) return json::object();
  if (!v.is_object()) return ShapeError(path, "map", v);
  return v.get_object();
}

// Follows the pattern shared by the record readers: take the known members, check for an error,
// then keep the remainder as `unknown`.
Result<Cluster> ReadCluster(const json::value& value, const std::string& path) {
  auto obj = AsObject(value, path);
  if (!obj) return obj.error();
  Reader r(std::move(*obj), path);
  Cluster c;
  r.String("server", c.server);
  r.String("tls-server-name", c.tls_server_name);
  r.Bool("insecure-skip-tls-verify", c.insecure_skip_tls_verify);
  r.String("certificate-authority", c.certificate_authority);
  r.Data("certificate-authority-data", c.certificate_authority_data);
  r.String("proxy-url", c.proxy_url);
  r.Bool("disable-compression", c.disable_compression);
  r.Extensions(c.extensions);
  // Taken and thrown away, so that it does not land in `unknown` and get written back.
  r.Take("LocationOfOrigin");
  if (r.error()) return *r.error();
  c.unknown = std::move(r.rest());
  return c;
}

Result<ExecConfig> ReadExec(const json::value& value, const std::string& path) {
  auto obj = AsObject(value, path);
  if (!obj) return obj.error();
  Reader r(std::move(*obj), path);
  ExecConfig e;
  r.String("command", e.command);
  r.Strings("args", e.args);
  // Read by hand because it is a list of maps. Errors found here return at once, ahead of one that
  // `r` may already hold.
  if (auto env = r.Take("env"); env && !env->is_null()) {
    if (!env->is_array()) return ShapeError(path + ".env", "list", *env);
    for (const auto& item : env->get_array()) {
      if (!item.is_object()) return ShapeError(path + ".env[]", "map", item);
      ExecEnvVar var;
      // Each variable has its own Reader, whose leftovers are not kept: only name and value
      // survive.
      Reader er(item.get_object(), path + ".env[]");
      er.String("name", var.name);
      er.String("value", var.value);
      if (er.error()) return *er.error();
      e.env.push_back(std::move(var));
    }
  }
  r.String("apiVersion", e.api_version);
  r.String("installHint", e.install_hint);
  r.Bool("provideClusterInfo", e.provide_cluster_info);
  r.String("interactiveMode", e.interactive_mode);
  if (r.error()) return *r.error();
  e.unknown = std::move(r.rest());
  return e;
}

Result<AuthInfo> ReadAuthInfo(const json::value& value, const std::string& path) {
  auto obj = AsObject(value, path);
  if (!obj) return obj.error();
  Reader r(std::move(*obj), path);
  AuthInfo u;
  r.String("client-certificate", u.client_certificate);
  r.Data("client-certificate-data", u.client_certificate_data);
  r.String("client-key", u.client_key);
  r.Data("client-key-data", u.client_key_data);
  r.String("token", u.token);
  r.String("tokenFile", u.token_file);
  r.String("as", u.impersonate);
  r.String("as-uid", u.impersonate_uid);
  r.Strings("as-groups", u.impersonate_groups);
  if (auto extra = r.Take("as-user-extra"); extra && !extra->is_null()) {
    if (!extra->is_object()) return ShapeError(path + ".as-user-extra", "map", *extra);
    for (const auto& kv : extra->get_object()) {
      // operator[] creates the entry before the value is looked at, so a key with a null value is
      // kept with an empty list.
      auto& list = u.impersonate_user_extra[std::string(kv.key())];
      // A single string is taken as a list of one.
      if (kv.value().is_string()) {
        list.emplace_back(kv.value().get_string());
      } else if (kv.value().is_array()) {
        for (const auto& s : kv.value().get_array()) {
          if (!s.is_string()) return ShapeError(path + ".as-user-extra", "string", s);
          list.emplace_back(s.get_string());
        }
      } else if (!kv.value().is_null()) {
        return ShapeError(path + ".as-user-extra." + std::string(kv.key()), "list", kv.value());
      }
    }
  }
  r.String("username", u.username);
  r.String("password", u.password);
  if (auto ap = r.Take("auth-provider"); ap && !ap->is_null()) {
    if (!ap->is_object()) return ShapeError(path + ".auth-provider", "map", *ap);
    AuthProvider p;
    Reader pr(ap->get_object(), path + ".auth-provider");
    pr.String("name", p.name);
    pr.Object("config", p.config);
    if (pr.error()) return *pr.error();
    // Assigned only when the section is present and not null; the has-value state of this optional
    // is what CredentialSource and ValidateContext look at.
    u.auth_provider = std::move(p);
  }
  if (auto ex = r.Take("exec"); ex && !ex->is_null()) {
    auto e = ReadExec(*ex, path + ".exec");
    if (!e) return e.error();
    u.exec = std::move(*e);
  }
  r.Extensions(u.extensions);
  r.Take("LocationOfOrigin");
  if (r.error()) return *r.error();
  u.unknown = std::move(r.rest());
  return u;
}

Result<ContextEntry> ReadContext(const json::value& value, const std::string& path) {
  auto obj = AsObject(value, path);
  if (!obj) return obj.error();
  Reader r(std::move(*obj), path);
  ContextEntry c;
  r.String("cluster", c.cluster);
  r.String("user", c.user);
  r.String("namespace", c.namespace_);
  r.Extensions(c.extensions);
  r.Take("LocationOfOrigin");
  if (r.error()) return *r.error();
  c.unknown = std::move(r.rest());
  return c;
}

// Reads a list of {name, <item_key>} maps into a map by name, stopping at the first error. `read`
// is the record reader, and the index goes into its path, so messages point at places like
// "users[0].user".
template <typename T, typename ReadFn>
Status ReadNamedList(Reader& top, const char* list_key, const char* item_key, ReadFn read,
                     std::map<std::string, T>& out, const std::string& origin) {
  auto v = top.Take(list_key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return ShapeError(list_key, "list", *v);
  std::size_t index = 0;
  for (const auto& item : v->get_array()) {
    std::string path = std::string(list_key) + "[" + std::to_string(index++) + "]";
    if (!item.is_object()) return ShapeError(path, "map", item);
    const auto& o = item.get_object();
    const json::value* name = o.if_contains("name");
    if (!name || !name->is_string())
      return Error("error loading config: " + path + ": missing or invalid name");
    std::string n(name->get_string());
    const json::value* body = o.if_contains(item_key);
    // A missing body is passed on as null, which the record readers accept as an empty map.
    auto rec = read(body ? *body : json::value(nullptr), path + "." + item_key);
    if (!rec) return rec.error();
    // Set for each record, because after a merge neighbouring records may come from different
    // files.
    rec->origin = origin;
    // A name given twice within one file is an error, unlike the same name in two files, which
    // MergeKubeconfigs settles in favour of the first.
    if (out.count(n))
      return Error("error loading config: " + std::string(list_key) + ": duplicate name \"" + n +
                   "\" in list");
    out.emplace(std::move(n), std::move(*rec));
  }
  return Ok();
}

}  // namespace

// These wrappers read a single record outside a file: the second argument is just the label for
// error messages, and `origin` is not set.
Result<Cluster> ClusterFromJson(const json::value& value) { return ReadCluster(value, "cluster"); }
Result<AuthInfo> AuthInfoFromJson(const json::value& value) { return ReadAuthInfo(value, "user"); }
Result<ContextEntry> ContextFromJson(const json::value& value) {
  return ReadContext(value, "context");
}

Result<Kubeconfig> ParseKubeconfig(std::string_view text, const std::string& origin) {
  auto doc = ParseYaml(text);
  if (!doc) return Error("error loading config", doc.error());
  return KubeconfigFromJson(std::move(*doc), origin);
}

Result<Kubeconfig> KubeconfigFromJson(json::value doc, const std::string& origin) {
  Kubeconfig cfg;
  // An empty document is a valid, empty configuration.
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return ShapeError("kubeconfig", "map", doc);
  Reader top(std::move(doc.get_object()), "");
  // Both are removed without a check of their values; KubeconfigToJson writes its own.
  top.Take("apiVersion");
  top.Take("kind");
  top.String("current-context", cfg.current_context);
  top.Object("preferences", cfg.preferences);
  top.Extensions(cfg.extensions);
  // Has to come before the lists, whose readers report through their own Status and not through
  // `top`.
  if (top.error()) return *top.error();
  if (auto s = ReadNamedList(top, "clusters", "cluster", ReadCluster, cfg.clusters, origin); !s)
    return s.error();
  if (auto s = ReadNamedList(top, "users", "user", ReadAuthInfo, cfg.users, origin); !s)
    return s.error();
  if (auto s = ReadNamedList(top, "contexts", "context", ReadContext, cfg.contexts, origin); !s)
    return s.error();
  // The three lists have been taken by now, so only foreign top-level members are left.
  cfg.unknown = std::move(top.rest());
  return cfg;
}

Result<Kubeconfig> LoadKubeconfigFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    Error e("error reading kubeconfig file", data.error());
    // Keeps the code of the read error, by which LoadKubeconfigList recognises a missing file.
    return std::move(e).WithCodeOf(data.error());
  }
  auto cfg = ParseKubeconfig(*data, path);
  if (!cfg) return Error(path, cfg.error());
  return cfg;
}

// Earlier configurations win, since emplace leaves an existing key alone. Records are taken whole:
// if two files define user "dev", the first file's record is used and no field of the second is
// mixed in.
Kubeconfig MergeKubeconfigs(const std::vector<Kubeconfig>& configs) {
  Kubeconfig out;
  for (const auto& c : configs) {
    for (const auto& [k, v] : c.clusters) out.clusters.emplace(k, v);
    for (const auto& [k, v] : c.users) out.users.emplace(k, v);
    for (const auto& [k, v] : c.contexts) out.contexts.emplace(k, v);
    // The first file that names a context decides, even if the context itself is defined in a
    // later one.
    if (out.current_context.empty()) out.current_context = c.current_context;
    for (const auto& kv : c.preferences)
      if (!out.preferences.contains(kv.key())) out.preferences[kv.key()] = kv.value();
    for (const auto& kv : c.extensions)
      if (!out.extensions.contains(kv.key())) out.extensions[kv.key()] = kv.value();
    for (const auto& kv : c.unknown)
      if (!out.unknown.contains(kv.key())) out.unknown[kv.key()] = kv.value();
  }
  return out;
}

Result<Kubeconfig> LoadKubeconfigList(std::string_view paths) {
  std::vector<Kubeconfig> configs;
  std::vector<std::string> seen;
  std::size_t start = 0;
  // For "a:b" the pieces start at 0 and 2; then start becomes 4, past the length 3, and the loop
  // ends. An empty list gives one empty piece, which is skipped.
  while (start <= paths.size()) {
    std::size_t end = paths.find(':', start);
    if (end == std::string_view::npos) end = paths.size();
    std::string piece(paths.substr(start, end - start));
    start = end + 1;
    // Repeats are recognised by their spelling, so two different paths to one file are both
    // loaded.
    if (piece.empty() || std::find(seen.begin(), seen.end(), piece) != seen.end()) continue;
    seen.push_back(piece);
    auto cfg = LoadKubeconfigFile(piece);
    if (!cfg) {
      // A missing file is passed over, and if all are missing the result is an empty
      // configuration. Other errors, such as bad YAML, end the load.
      if (cfg.error().code() == ErrorCode::kNotFound) continue;
      return cfg.error();
    }
    configs.push_back(std::move(*cfg));
  }
  return MergeKubeconfigs(configs);
}

std::string DefaultKubeconfigPaths() {
  const char* env = std::getenv("KUBECONFIG");
  // An empty KUBECONFIG counts as unset. A set one is returned whole, colons included, to be split
  // by LoadKubeconfigList.
  if (env && *env) return env;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.kube/config";
}

// ---------------------------------------------------------------------------------------------
// writing

namespace {

// Leaving out empty values loses nothing: the reader gives a missing member the same empty
// default.
void Put(json::object& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// The counterpart of Reader::Data: records hold decoded bytes, the file holds base64.
void PutData(json::object& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = Base64Encode(v);
}
// Turns the map by name back into the list of {name, extension} that Reader::Extensions takes
// apart.
void PutExtensions(json::object& o, const json::object& ext) {
  if (ext.empty()) return;
  json::array list;
  for (const auto& kv : ext)
    list.push_back(json::object{{"name", kv.key()}, {"extension", kv.value()}});
  o["extensions"] = std::move(list);
}
// Call it last: a member that is already set stays, so an unknown field cannot replace a known
// one.
void PutUnknown(json::object& o, const json::object& unknown) {
  for (const auto& kv : unknown)
    if (!o.contains(kv.key())) o[kv.key()] = kv.value();
}

// Rebuilds the tree with its keys in byte order, at every depth; lists keep their order. It works
// because a json::object iterates in the order of insertion.
json::value Sorted(const json::value& v) {
  if (v.is_object()) {
    // The pointers refer into `v`, which outlives this call, so values are not copied just for
    // sorting.
    std::vector<std::pair<std::string, const json::value*>> items;
    for (const auto& kv : v.get_object()) items.emplace_back(std::string(kv.key()), &kv.value());
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    json::object out;
    for (const auto& [k, val] : items) out[k] = Sorted(*val);
    return out;
  }
  if (v.is_array()) {
    json::array out;
    for (const auto& item : v.get_array()) out.push_back(Sorted(item));
    return out;
  }
  return v;
}

}  // namespace

json::object ClusterToJson(const Cluster& c) {
  json::object o;
  // Written even when empty, unlike the optional members below. Flags that are false are left out,
  // as false is what a missing flag reads as.
  o["server"] = c.server;
  Put(o, "tls-server-name", c.tls_server_name);
  if (c.insecure_skip_tls_verify) o["insecure-skip-tls-verify"] = true;
  Put(o, "certificate-authority", c.certificate_authority);
  PutData(o, "certificate-authority-data", c.certificate_authority_data);
  Put(o, "proxy-url", c.proxy_url);
  if (c.disable_compression) o["disable-compression"] = true;
  PutExtensions(o, c.extensions);
  PutUnknown(o, c.unknown);
  return o;
}

json::object AuthInfoToJson(const AuthInfo& u) {
  json::object o;
  Put(o, "client-certificate", u.client_certificate);
  PutData(o, "client-certificate-data", u.client_certificate_data);
  Put(o, "client-key", u.client_key);
  PutData(o, "client-key-data", u.client_key_data);
  Put(o, "token", u.token);
  Put(o, "tokenFile", u.token_file);
  Put(o, "as", u.impersonate);
  Put(o, "as-uid", u.impersonate_uid);
  if (!u.impersonate_groups.empty()) {
    json::array g;
    // Needs a loop because the member is an array of JSON strings, built item by item from the
    // vector.
    for (const auto& s : u.impersonate_groups) g.emplace_back(s);
    o["as-groups"] = std::move(g);
  }
  if (!u.impersonate_user_extra.empty()) {
    json::object e;
    for (const auto& [k, list] : u.impersonate_user_extra) {
      json::array a;
      for (const auto& s : list) a.emplace_back(s);
      e[k] = std::move(a);
    }
    o["as-user-extra"] = std::move(e);
  }
  Put(o, "username", u.username);
  Put(o, "password", u.password);
  if (u.auth_provider) {
    json::object p{{"name", u.auth_provider->name}};
    if (!u.auth_provider->config.empty()) p["config"] = u.auth_provider->config;
    o["auth-provider"] = std::move(p);
  }
  if (u.exec) {
    const ExecConfig& e = *u.exec;
    json::object x;
    x["command"] = e.command;
    if (!e.args.empty()) {
      json::array a;
      for (const auto& s : e.args) a.emplace_back(s);
      x["args"] = std::move(a);
    }
    json::array env;
    for (const auto& v : e.env) env.push_back(json::object{{"name", v.name}, {"value", v.value}});
    // Without variables the member is written as null rather than dropped; ReadExec takes null as
    // none. The emptiness test is evaluated before `env` is moved from.
    x["env"] = env.empty() ? json::value(nullptr) : json::value(std::move(env));
    Put(x, "apiVersion", e.api_version);
    Put(x, "installHint", e.install_hint);
    // Written in both states, unlike the flags of a cluster.
    x["provideClusterInfo"] = e.provide_cluster_info;
    Put(x, "interactiveMode", e.interactive_mode);
    PutUnknown(x, e.unknown);
    o["exec"] = std::move(x);
  }
  PutExtensions(o, u.extensions);
  PutUnknown(o, u.unknown);
  return o;
}

json::object ContextToJson(const ContextEntry& c) {
  json::object o;
  // Cluster and user are written even when empty; the namespace appears only if there is one.
  o["cluster"] = c.cluster;
  o["user"] = c.user;
  Put(o, "namespace", c.namespace_);
  PutExtensions(o, c.extensions);
  PutUnknown(o, c.unknown);
  return o;
}

json::value KubeconfigToJson(const Kubeconfig& cfg) {
  json::object o;
  o["apiVersion"] = "v1";
  o["kind"] = "Config";
  json::array clusters, users, contexts;
  // The records are in maps, so each list comes out ordered by name. `origin` is not written, as
  // it describes where a record was read and is not part of its content.
  for (const auto& [name, c] : cfg.clusters)
    clusters.push_back(json::object{{"name", name}, {"cluster", ClusterToJson(c)}});
  for (const auto& [name, u] : cfg.users)
    users.push_back(json::object{{"name", name}, {"user", AuthInfoToJson(u)}});
  for (const auto& [name, c] : cfg.contexts)
    contexts.push_back(json::object{{"name", name}, {"context", ContextToJson(c)}});
  o["clusters"] = std::move(clusters);
  o["users"] = std::move(users);
  o["contexts"] = std::move(contexts);
  o["current-context"] = cfg.current_context;
  o["preferences"] = cfg.preferences;
  PutExtensions(o, cfg.extensions);
  PutUnknown(o, cfg.unknown);
  // Sorting last covers the extensions and unknown members too, so equal configurations give the
  // same text whatever order their fields were read in.
  return Sorted(o);
}

std::string KubeconfigToYaml(const Kubeconfig& cfg) { return EmitYaml(KubeconfigToJson(cfg)); }

Status WriteKubeconfigFile(const std::string& path, const Kubeconfig& cfg) {
  // Mode 0600 limits the file to its owner, since it may hold tokens and private keys.
  auto s = WriteFileAtomic(path, KubeconfigToYaml(cfg), AtomicWriteOptions{0600, false});
  if (!s) return Error("error writing kubeconfig file " + path, s.error());
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// validation

std::string ResolveConfigPath(const std::string& path, const std::string& origin);

namespace {
// Returns an empty string when the file can be opened. The stream reports no reason for a failure,
// so stat is asked: if it fails, its errno is used; if it works, the file exists and the message
// says permission denied.
std::string ReadableError(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (f) return "";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "open " + path + ": " + std::strerror(errno);
  return "open " + path + ": " + std::strerror(EACCES);
}
}  // namespace

// Relative paths count from the directory of the file that named them, not from the working
// directory: "ca.crt" in "/etc/kube/config" becomes "/etc/kube/ca.crt". Absolute paths, and
// records without an origin, keep the path as it is.
std::string ResolveConfigPath(const std::string& path, const std::string& origin) {
  if (path.empty() || path[0] == '/' || origin.empty()) return path;
  auto slash = origin.rfind('/');
  // An origin without a slash is a file in the working directory, so "config" gives "./ca.crt".
  std::string dir = slash == std::string::npos ? "." : origin.substr(0, slash);
  if (dir.empty()) dir = "/";
  return dir + "/" + path;
}

// Collects the problems instead of stopping at the first, so the user can mend them in one go. An
// empty `context_name` selects the current context.
Status ValidateContext(const Kubeconfig& config, const std::string& context_name) {
  std::string name = context_name.empty() ? config.current_context : context_name;
  std::vector<std::string> problems;
  auto ctx_it = config.contexts.find(name);
  if (name.empty()) {
    problems.push_back("no context chosen and current-context is not set");
  } else if (ctx_it == config.contexts.end()) {
    problems.push_back("context was not found for specified context: " + name);
  }
  if (ctx_it != config.contexts.end()) {
    const ContextEntry& ctx = ctx_it->second;
    auto cl = config.clusters.find(ctx.cluster);
    // An unknown cluster and one without a server give the same message. A cluster that exists is
    // still checked further below.
    if (cl == config.clusters.end() || cl->second.server.empty()) {
      if (ctx.cluster.empty())
        problems.push_back("default cluster has no server defined");
      else
        problems.push_back("no server found for cluster \"" + ctx.cluster + "\"");
    }
    if (cl != config.clusters.end()) {
      const Cluster& c = cl->second;
      if (!c.certificate_authority.empty()) {
        std::string p = ResolveConfigPath(c.certificate_authority, c.origin);
        if (auto e = ReadableError(p); !e.empty())
          problems.push_back("unable to read certificate-authority " + c.certificate_authority +
                             " for " + ctx.cluster + " due to " + e);
      }
      // A root certificate has no effect when verification is switched off, so the combination is
      // reported as a contradiction.
      if (c.insecure_skip_tls_verify &&
          (!c.certificate_authority.empty() || !c.certificate_authority_data.empty()))
        problems.push_back(
            "specifying a root certificates file with the insecure flag is not allowed");
    }
    auto us = config.users.find(ctx.user);
    // A user that is not found is no problem here: the context then simply has no credentials to
    // check.
    if (us != config.users.end()) {
      const AuthInfo& u = us->second;
      const std::string& un = ctx.user;
      if (!u.client_certificate.empty()) {
        std::string p = ResolveConfigPath(u.client_certificate, u.origin);
        if (auto e = ReadableError(p); !e.empty())
          problems.push_back("unable to read client-cert " + u.client_certificate + " for " + un +
                             " due to " + e);
      }
      if (!u.client_key.empty()) {
        std::string p = ResolveConfigPath(u.client_key, u.origin);
        if (auto e = ReadableError(p); !e.empty())
          problems.push_back("unable to read client-key " + u.client_key + " for " + un +
                             " due to " + e);
      }
      if (!u.token_file.empty()) {
        std::string p = ResolveConfigPath(u.token_file, u.origin);
        if (auto e = ReadableError(p); !e.empty())
          problems.push_back("unable to read token file \"" + u.token_file + "\" for " + un +
                             " due to " + e);
      }
      // An inline token and a token file count as the same method, so having both is accepted; a
      // token next to a user name or password is not.
      bool has_token = !u.token.empty() || !u.token_file.empty();
      bool has_basic = !u.username.empty() || !u.password.empty();
      if (has_token && has_basic)
        problems.push_back("more than one authentication method found for " + un +
                           "; found [token basicAuth], only one is allowed");
      // Certificate and key are needed as a pair, but each may come from a file or inline, and the
      // two forms may be mixed.
      if ((!u.client_certificate.empty() || !u.client_certificate_data.empty()) &&
          u.client_key.empty() && u.client_key_data.empty())
        problems.push_back("client-key-data or client-key must be specified for " + un +
                           " to use the clientCert authentication method.");
      if ((!u.client_key.empty() || !u.client_key_data.empty()) && u.client_certificate.empty() &&
          u.client_certificate_data.empty())
        problems.push_back("client-cert-data or client-cert must be specified for " + un +
                           " to use the clientCert authentication method.");
      if (u.exec) {
        const ExecConfig& e = *u.exec;
        // CredentialSource would use the plugin and ignore the auth-provider, so having both is
        // reported here.
        if (u.auth_provider)
          problems.push_back(
              "authProvider cannot be provided in combination with an exec plugin for " + un);
        if (e.command.empty())
          problems.push_back("command must be specified for " + un +
                             " to use exec authentication plugin");
        if (e.api_version.empty())
          problems.push_back("apiVersion must be specified for " + un +
                             " to use exec authentication plugin");
        for (const auto& v : e.env)
          if (v.name.empty())
            problems.push_back("env variable name must be specified for " + un +
                               " to use exec authentication plugin");
        // An empty mode is accepted as unset. "Always" passes this check, though RunExecPlugin
        // later refuses to run such a plugin.
        if (!e.interactive_mode.empty() && e.interactive_mode != "Never" &&
            e.interactive_mode != "IfAvailable" && e.interactive_mode != "Always")
          problems.push_back("invalid interactiveMode for " + un + ": \"" + e.interactive_mode +
                             "\"");
      }
    }
  }
  if (problems.empty()) return Ok();
  std::string text = "invalid configuration: ";
  // One problem is printed bare, several as a bracketed list: "[first, second]".
  if (problems.size() == 1) {
    text += problems[0];
  } else {
    text += "[";
    for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? ", " : "") + problems[i];
    text += "]";
  }
  return Error(text);
}

}  // namespace zx::kube
