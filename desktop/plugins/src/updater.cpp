/*
 * Looks for a newer release, downloads it, checks its signature and writes it over the installed
 * program. Check reads a manifest and files a later version in updates_ under a new rid; Download
 * fetches that entry and puts the verified bytes in verified_; Install takes them out and writes
 * them. The calls therefore have to come in that order with the same rid. Both maps are guarded by
 * mu_, which is not held during transfers or the file write. The plugin class at the end maps page
 * commands to these calls and runs them through AnswerLater.
 */
#include "zx/desktop/plugins/updater.h"

#include <strings.h>

#include <cstdlib>

#include <boost/json.hpp>

#include "zx/base/atomic_file.h"
#include "zx/desktop/plugins/http_client.h"
#include "zx/desktop/plugins/minisign.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;

constexpr const char* kInvalidRelease = "Could not fetch a valid release JSON from the remote";

bool IsHttps(const std::string& url) {
  return url.size() > 8 &&
         (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
}

// An unset variable reads as an empty string, so callers treat unset and empty alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

UpdaterOptions UpdaterOptionsFromConfig(const BuiltInConfig& config) {
  UpdaterOptions o;
  o.endpoints = config.updater.endpoints;
  o.pubkey = config.updater.pubkey;
  // A version that doesn't parse leaves the default of UpdaterOptions in place.
  if (auto v = ParseSemVer(config.version)) o.current_version = *v;
  std::error_code ec;
  o.install_path = Env("APPIMAGE");  // a packaged single-file build replaces itself
  if (o.install_path.empty()) {
    char buf[4096];
    // readlink adds no terminator, so the path is taken by its returned length. On failure
    // install_path stays empty, which Install reports as an error.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) o.install_path.assign(buf, static_cast<std::size_t>(n));
  }
  // Test overrides: a local HTTPS server with its own certificate and a throwaway key.
  if (auto e = Env("ZEPHRANOX_UPDATER_ENDPOINT"); !e.empty()) o.endpoints = {e};
  if (auto k = Env("ZEPHRANOX_UPDATER_PUBKEY"); !k.empty()) o.pubkey = k;
  if (auto c = Env("ZEPHRANOX_UPDATER_CA_FILE"); !c.empty()) o.tls_ca_file = c;
  // Comes last, so it wins over both APPIMAGE and the path of the running program.
  if (auto p = Env("ZEPHRANOX_UPDATER_INSTALL_PATH"); !p.empty()) o.install_path = p;
  return o;
}

// Gets a manifest (want_json) or an update file as one string. Progress is reported only if events
// holds a callback; the returned body is built the same either way.
Result<std::string> Updater::Fetch(const std::string& url, bool want_json,
                                   const DownloadEvents& events) {
  if (!IsHttps(url)) return Error("the updater accepts only https addresses: " + url);
  HttpRequest req;
  req.url = url;
  req.tls_ca_file = options_.tls_ca_file;
  if (want_json) req.headers = {{"Accept", "application/json"}};
  // The test above covers only the first address, so each redirect target the transfer offers goes
  // through the same one.
  req.redirect_check = [](const std::string& next) -> Status {
    if (!IsHttps(next)) return Error("the updater accepts only https addresses: " + next);
    return Ok();
  };
  auto t = HttpTransfer::Start(std::move(req));
  auto head = t->Head();
  if (!head) return head.error();
  // For a manifest, status 204 means there is nothing newer. The kNotFound code lets Check tell
  // this apart from a real failure.
  if (want_json && head->status == 204)
    return Error("no update is available").WithCode(zx::ErrorCode::kNotFound);
  if (head->status < 200 || head->status > 299) {
    return Error(want_json
                     ? kInvalidRelease
                     : "failed to download the update: status " + std::to_string(head->status));
  }
  if (!events) return t->ReadAll();
  // Stays null, and is sent as null, unless the server states a usable length.
  json::value length = nullptr;
  for (const auto& [name, value] : head->headers) {
    if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
    char* end = nullptr;
    unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    // The whole value must be digits strtoull can use up: "1024" gives 1024, while "12x" stops at
    // the x and leaves null.
    if (!value.empty() && *end == '\0') length = static_cast<std::uint64_t>(n);
  }
  events(json::value{{"event", "Started"}, {"data", {{"contentLength", length}}}});
  std::string body;
  for (;;) {
    auto piece = t->Read();
    if (!piece) return piece.error();
    if (!piece->bytes.empty()) {
      body += piece->bytes;
      events(json::value{
          {"event", "Progress"},
          {"data", {{"chunkLength", static_cast<std::uint64_t>(piece->bytes.size())}}}});
    }
    // Tested after the bytes are appended, so a last piece that carries data still counts.
    if (piece->done) break;
  }
  events(json::value{{"event", "Finished"}});
  return body;
}

// Answers null when there is no newer version, otherwise a description of the update with the rid
// that Download and Install take.
Result<json::value> Updater::Check() {
  if (options_.endpoints.empty()) return Error("Updater does not have any endpoints set.");
  Result<std::string> body = Error(kInvalidRelease);
  for (const auto& e : options_.endpoints) {
    body = Fetch(e, true);
    // The first manifest fetched ends the search, and so does a "no update" answer. Other errors
    // move on to the next endpoint, and the last one's error is what the caller sees.
    if (body || body.error().code() == zx::ErrorCode::kNotFound) break;
  }
  if (!body) {
    if (body.error().code() == zx::ErrorCode::kNotFound) return json::value(nullptr);
    return body.error();
  }
  // With an error code, parse reports bad JSON through ec instead of throwing.
  boost::system::error_code ec;
  json::value manifest = json::parse(*body, ec);
  if (ec || !manifest.is_object()) return Error(kInvalidRelease);
  const json::object& m = manifest.as_object();
  UpdateInfo info;
  info.raw = manifest;
  info.version = StringArg(m, "version");
  auto remote = ParseSemVer(info.version);
  if (!remote) return Error(kInvalidRelease);
  info.date = StringArg(m, "pub_date");
  info.notes = StringArg(m, "notes");
  // Without a platforms object, url and signature are read from the top level; with one, they must
  // be in the entry for this target.
  const json::object* where = &m;
  if (const auto* p = Arg(m, "platforms"); p && p->is_object()) {
    const auto* t = Arg(p->as_object(), options_.target);
    if (!t || !t->is_object())
      return Error("the platform `" + options_.target +
                   "` was not found on the response `platforms` object");
    where = &t->as_object();
  }
  info.url = StringArg(*where, "url");
  info.signature = StringArg(*where, "signature");
  if (info.url.empty()) return Error("the `url` field was not set on the updater response");
  if (info.signature.empty())
    return Error("the `signature` field was not set on the updater response");
  // Equal versions compare as 0 and count as no update. As this follows the field checks, a
  // manifest without url or signature is an error even when its version is old.
  if (CompareSemVer(*remote, options_.current_version) <= 0) return json::value(nullptr);
  std::lock_guard lock(mu_);
  std::uint64_t rid = next_rid_++;
  json::value out{{"rid", rid},
                  {"currentVersion", std::to_string(options_.current_version.major) + "." +
                                         std::to_string(options_.current_version.minor) + "." +
                                         std::to_string(options_.current_version.patch)},
                  {"version", info.version},
                  {"date", info.date.empty() ? json::value(nullptr) : json::value(info.date)},
                  {"body", info.notes.empty() ? json::value(nullptr) : json::value(info.notes)},
                  {"rawJson", info.raw}};
  // The move empties info, so out has to be built from it first.
  updates_[rid] = std::move(info);
  return out;
}

Status Updater::Download(std::uint64_t rid, const DownloadEvents& events) {
  UpdateInfo info;
  {
    std::lock_guard lock(mu_);
    auto it = updates_.find(rid);
    if (it == updates_.end()) return Error("update not found");
    // Copied out so that the lock can be released before the transfer, which may take long.
    info = it->second;
  }
  auto bytes = Fetch(info.url, false, events);
  if (!bytes) return bytes.error();
  // Both texts are base64 of the minisign files.
  auto key = DecodeBase64(options_.pubkey);
  auto sig = DecodeBase64(info.signature);
  if (!key) return Error("the updater's public key is not valid base64");
  if (!sig) return Error("the update's signature is not valid base64");
  // Runs on the complete download before anything is stored, so verified_ receives only bytes
  // whose signature matched.
  if (Status s = VerifyMinisign(*key, *sig, *bytes); !s)
    return s.error().Wrap("the update's signature is not valid");
  std::lock_guard lock(mu_);
  verified_[rid] = std::move(*bytes);
  return Ok();
}

Status Updater::Install(std::uint64_t rid) {
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    auto it = verified_.find(rid);
    if (it == verified_.end()) return Error("the update has not been downloaded and verified");
    // Taking the bytes out makes them good for one attempt: a further Install with this rid needs
    // another Download.
    bytes = std::move(it->second);
    verified_.erase(it);
  }
  if (options_.install_path.empty()) return Error("no install location");
  // The mode makes the new file executable (rwxr-xr-x).
  return zx::WriteFileAtomic(options_.install_path, bytes, {.mode = 0755, .force_mode = true});
}

namespace {

class UpdaterPlugin : public Plugin {
 public:
  // Shared, because the jobs passed to AnswerLater hold the updater too and may outlast the
  // plugin.
  explicit UpdaterPlugin(UpdaterOptions o) : updater_(std::make_shared<Updater>(std::move(o))) {}
  std::string_view name() const override { return "updater"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    auto u = updater_;
    std::optional<std::uint64_t> rid;
    // A missing, negative or non-numeric rid leaves the optional empty, which matters only to the
    // commands that need one.
    if (const auto* r = Arg(inv.args(), "rid");
        r && r->is_number() && r->to_number<double>() >= 0) {
      rid = static_cast<std::uint64_t>(r->to_number<double>());
    }
    if (command == "check") {
      AnswerLater(inv, [u] { return u->Check(); });
    } else if (command == "download" || command == "install" || command == "download_and_install") {
      if (!rid) {
        inv.Reject(json::value("invalid args `rid` for command `" + std::string(command) + "`"));
        return true;
      }
      // The deferred job needs its own copy, as command is only a view of the caller's text.
      std::string c(command);
      // With "onEvent" (a channel id of the page's choosing) the download's progress goes to
      // the calling page as the event "updater://download/<id>".
      DownloadEvents events;
      if (const auto* ch = Arg(inv.args(), "onEvent");
          c != "install" && ch && ch->is_number() && ch->to_number<double>() >= 0) {
        std::string event = "updater://download/" +
                            std::to_string(static_cast<std::uint64_t>(ch->to_number<double>()));
        events = [app = inv.app(), view = inv.caller().view_label, event = std::move(event)](
                     const json::value& payload) { app.EmitTo(view, event, payload); };
      }
      AnswerLater(inv, [u, c, id = *rid, events = std::move(events)]() -> Result<json::value> {
        // Two tests cover three commands: "download" takes the first step, "install" the second,
        // and "download_and_install" both, stopping if the first fails.
        if (c != "install") {
          if (Status s = u->Download(id, events); !s) return s.error();
        }
        if (c != "download") {
          if (Status s = u->Install(id); !s) return s.error();
        }
        return json::value(nullptr);
      });
    } else {
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<Updater> updater_;
};

}  // namespace

std::shared_ptr<Plugin> MakeUpdaterPlugin(UpdaterOptions options) {
  return std::make_shared<UpdaterPlugin>(std::move(options));
}

}  // namespace zx::desktop
