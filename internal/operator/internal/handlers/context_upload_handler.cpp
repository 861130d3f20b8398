/*
 * Takes in kubeconfigs as a file upload or as text, lists the imported contexts without their
 * secrets, and checks kubeconfig paths and folders. Both upload routes bring their input to the
 * same four values (content, source name, ttl and store) and end in processKubeconfigContent,
 * whose response decides the HTTP status. The path and folder routes only read the disk and report
 * what they find; they change nothing in the store. Parsing of requests stays in the coroutine,
 * while uploads and disk checks run as blocking jobs that own copies of their input.
 */
#include "internal/handlers/context_upload_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "internal/handlers/errors.h"
#include "internal/handlers/kubeconfig_handler.h"
#include "pkg/kubeconfig/loader.h"
#include "pkg/kubeconfig/upload.h"
#include "zx/base/blocking.h"
#include "zx/base/json.h"
#include "zx/base/json_binding.h"
#include "zx/http/binding.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace {

namespace json = boost::json;
using kubeconfig::KubeconfigUploadResponse;

struct KubeconfigUploadRequest {
  std::string Content;
  std::string SourceName;
  int64_t TTL = 0;
};

// No field is marked as required, so missing content gets past the binding and the handler answers
// it with its own message.
const zx::JsonSchema<KubeconfigUploadRequest> kUploadSchema =
    zx::JsonSchema<KubeconfigUploadRequest>()
        .Field("content", &KubeconfigUploadRequest::Content)
        .Field("sourceName", &KubeconfigUploadRequest::SourceName)
        .Field("ttl", &KubeconfigUploadRequest::TTL);

// A failed upload is the sender's fault (400) unless the response marks it as a fault of the
// service (500). Success is tested first and wins over the other flag.
zx::http::Response UploadReply(const KubeconfigUploadResponse& r) {
  return zx::http::JsonReplyOrdered(r.Success        ? 200
                                    : r.ServiceFault ? 500
                                                     : 400,
                                    kubeconfig::ToJson(r));
}

// For requests refused before any processing; the body has the same shape as a processed upload's,
// so clients read both alike.
zx::http::Response UploadFailure(int status, std::string message) {
  KubeconfigUploadResponse r;
  r.Message = std::move(message);
  return zx::http::JsonReplyOrdered(status, kubeconfig::ToJson(r));
}

// A decimal integer: leading digits after optional spaces and a sign; anything else gives 0.
long long LenientInteger(std::string_view text) {
  // std::from_chars accepts a minus sign but neither leading spaces nor a plus, so those two are
  // stepped over by hand. " +15s" gives 15, "-3" gives -3 and "abc" gives 0.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  (void)end;
  // A number too large for the type is an error as well and gives 0, not the nearest limit.
  return ec == std::errc() ? value : 0;
}

// A form field read as an integer by the form binding: empty is 0, anything else must parse.
std::optional<int64_t> StrictInteger(std::string_view text) {
  // Has to come first, since std::from_chars reports empty text as an error.
  if (text.empty()) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "15s" is refused here, where LenientInteger would give
  // 15.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The cast to unsigned char matters, because std::tolower is undefined for negative values other
// than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Binds a one-text request from JSON or form fields, by content type.
std::optional<std::string> BindOneText(const zx::http::Request& req, const std::string& key) {
  // The result has three meanings: no value is a malformed request, an empty string is a missing
  // field, anything else is the text. The callers answer the first two with different messages.
  if (req.ContentType() == "application/json") {
    std::string value;
    auto doc = zx::ParseJson(req.body);
    if (!doc || !doc->is_object()) return std::nullopt;
    // Keys match without regard to case and the loop runs to the end, so the last match that is
    // not null wins: {"path":"/a","PATH":"/b"} gives "/b", and {"path":"/a","PATH":null} gives
    // "/a".
    for (const auto& m : doc->as_object()) {
      if (!zx::EqualsIgnoreCase(std::string_view(m.key().data(), m.key().size()), key)) continue;
      if (m.value().is_null()) continue;
      if (!m.value().is_string()) return std::nullopt;
      value = std::string(m.value().as_string());
    }
    return value;
  }
  // A request with neither body nor content type counts as one that left the field out, so it is
  // told what is required instead of being called malformed.
  if (req.body.empty() && req.ContentType().empty()) return std::string();
  auto form = zx::http::BindForm(req);
  if (!form) return std::nullopt;
  return std::string(form->values.GetOr(key));
}

// Removes "user:password@" from a URL.
std::string WithoutUserInfo(const std::string& url) {
  auto scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // The search for "@" must stop where the host part ends, or one in the path would be taken for
  // the separator. In "u:p@host:6443/a@b" the host part ends at 13, the "@" is found at 3, and the
  // result is "host:6443/a@b".
  auto end = url.find_first_of("/?#", start);
  const size_t authority_end = end == std::string::npos ? url.size() : end;
  // The last "@" before the end is used, so a password that contains one is removed whole:
  // "u:p@q@host" gives "host".
  auto at = url.rfind('@', authority_end);
  // An "@" found before `start` stands in front of "://" and separates no user from a host, so the
  // URL is returned as it is.
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

}  // namespace

// Fills new objects field by field instead of copying and then erasing. A field that is not named
// here stays out of the reply, so one added to the kubeconfig types later is hidden until someone
// lists it. Each missing part is written as null, which keeps the keys the same for every context.
json::object RedactedContextJson(const kubeconfig::Context& c) {
  json::object out;
  out["name"] = c.Name;
  if (c.KubeContext) {
    // Only these three fields are carried over; the context's extensions are left behind.
    zx::kube::ContextEntry entry;
    entry.cluster = c.KubeContext->cluster;
    entry.user = c.KubeContext->user;
    entry.namespace_ = c.KubeContext->namespace_;
    out["kubeContext"] = zx::kube::ContextToJson(entry);
  } else {
    out["kubeContext"] = nullptr;
  }
  if (c.Cluster) {
    zx::kube::Cluster cluster;
    // User and password can be written into a URL, so the server and the proxy address both go
    // through WithoutUserInfo.
    cluster.server = WithoutUserInfo(c.Cluster->server);
    cluster.tls_server_name = c.Cluster->tls_server_name;
    cluster.insecure_skip_tls_verify = c.Cluster->insecure_skip_tls_verify;
    cluster.certificate_authority = c.Cluster->certificate_authority;
    cluster.certificate_authority_data = c.Cluster->certificate_authority_data;
    cluster.proxy_url = WithoutUserInfo(c.Cluster->proxy_url);
    cluster.disable_compression = c.Cluster->disable_compression;
    out["cluster"] = zx::kube::ClusterToJson(cluster);
  } else {
    out["cluster"] = nullptr;
  }
  if (c.AuthInfo) {
    const zx::kube::AuthInfo& from = *c.AuthInfo;
    zx::kube::AuthInfo user;
    user.client_certificate = from.client_certificate;
    user.client_certificate_data = from.client_certificate_data;
    // In the kubeconfig format this and `token_file` are paths of files, not their contents. An
    // inline token or password is not among the fields copied.
    user.client_key = from.client_key;
    user.token_file = from.token_file;
    user.impersonate = from.impersonate;
    user.impersonate_uid = from.impersonate_uid;
    user.impersonate_groups = from.impersonate_groups;
    user.impersonate_user_extra = from.impersonate_user_extra;
    user.username = from.username;
    // The provider's name is kept, while its settings, which can hold tokens, are replaced by an
    // empty set.
    if (from.auth_provider)
      user.auth_provider = zx::kube::AuthProvider{from.auth_provider->name, {}};
    if (from.exec) {
      zx::kube::ExecConfig exec;
      exec.command = from.exec->command;
      exec.api_version = from.exec->api_version;
      exec.install_hint = from.exec->install_hint;
      exec.provide_cluster_info = from.exec->provide_cluster_info;
      exec.interactive_mode = from.exec->interactive_mode;
      // The variable names show what the command expects; the values may be secrets and are
      // emptied.
      for (const auto& e : from.exec->env) exec.env.push_back({e.name, ""});
      user.exec = std::move(exec);
    }
    out["authInfo"] = zx::kube::AuthInfoToJson(user);
  } else {
    out["authInfo"] = nullptr;
  }
  out["source"] = c.Source;
  out["internal"] = c.Internal;
  out["error"] = c.Error;
  return out;
}

namespace {

// "uploaded-<seconds since 1970>", the source of an upload that names none.
std::string TimedSourceName() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return "uploaded-" + std::to_string(now.count());
}

}  // namespace

// Refuses with 400 until a file with an acceptable name is in hand, then settles source name and
// ttl and passes the content on. Whether the content is a kubeconfig at all is decided by the
// processing, not here.
zx::http::Task<void> KubeconfigHandler::UploadKubeconfigFileHandler(zx::http::Exchange& ex) {
  const zx::http::Request& req = ex.request();
  std::optional<zx::http::Form> form;
  // Collects the reason from whichever of the three checks failed: content type, form parsing or
  // the missing "file" part. All three leave `file` null and share one reply.
  std::string failure;
  if (req.ContentType() != "multipart/form-data") {
    failure = "request Content-Type isn't multipart/form-data";
  } else if (auto bound = zx::http::BindForm(req); !bound) {
    failure = bound.error().what();
  } else {
    form = std::move(*bound);
  }
  // Points into `form`, which must stay alive and unchanged until the content has been copied into
  // the job.
  const zx::http::FormFile* file = form ? form->File("file") : nullptr;
  if (form && file == nullptr) failure = "http: no such file";
  if (file == nullptr) {
    ex.Reply(UploadFailure(400, "No file uploaded or invalid file: " + failure));
    co_return;
  }

  const std::string& filename = file->filename;
  const auto dot = filename.rfind('.');
  // The extension runs from the last dot, in lower case: "a.b.YAML" gives ".yaml", and a name
  // without a dot gives an empty one.
  const std::string ext = dot == std::string::npos ? "" : Lower(filename.substr(dot));
  // A name containing "config" is accepted whatever its extension, such as "kubeconfig.bak";
  // "notes.txt" is refused.
  const bool accepted = ext == ".yaml" || ext == ".yml" || ext == ".json" || ext.empty() ||
                        Lower(filename).find("config") != std::string::npos;
  if (!accepted) {
    ex.Reply(UploadFailure(400,
                           "Invalid file format. Please upload kubeconfig files (.yaml, .yml, "
                           ".json) or files without extensions"));
    co_return;
  }

  // The source is the one given, else the file's name without its extension, else (a file
  // named only by its extension) one made of the time, as for pasted text.
  std::string sourceName(form->values.GetOr("sourceName"));
  if (sourceName.empty()) {
    sourceName = filename;
    // The name "prod.yaml" has 9 characters and loses 5, leaving "prod". A file called just
    // ".yaml" is left empty and gets the timed name below.
    if (!ext.empty() && sourceName.size() >= ext.size() &&
        sourceName.compare(sourceName.size() - ext.size(), ext.size(), ext) == 0)
      sourceName.resize(sourceName.size() - ext.size());
  }
  if (sourceName.empty()) sourceName = TimedSourceName();
  // A ttl that cannot be read becomes 0 and the upload goes on; the form branch of the content
  // route refuses such a request instead.
  const long long ttl = LenientInteger(form->values.GetOr("ttl", "0"));

  auto process = [store = store_, paths = paths_, content = file->content, sourceName, ttl] {
    return kubeconfig::processKubeconfigContent(paths, content, sourceName, ttl, *store);
  };
  KubeconfigUploadResponse r = co_await zx::RunBlocking(std::move(process));
  ex.Reply(UploadReply(r));
}

// JSON is tried first whatever the content type says, and the form is the fallback. If neither
// gives a usable request, one general 400 answers both.
zx::http::Task<void> KubeconfigHandler::UploadKubeconfigContentHandler(zx::http::Exchange& ex) {
  const zx::http::Request& req = ex.request();
  std::optional<KubeconfigUploadRequest> body;
  if (auto bound = zx::BindJson(req.body, kUploadSchema)) {
    body = std::move(*bound);
  } else if (auto form = zx::http::BindForm(req)) {
    KubeconfigUploadRequest from_form;
    from_form.Content = std::string(form->values.GetOr("content"));
    from_form.SourceName = std::string(form->values.GetOr("sourceName"));
    // A ttl that does not parse leaves `body` unset, so the whole form is refused.
    if (auto ttl = StrictInteger(form->values.GetOr("ttl"))) {
      from_form.TTL = *ttl;
      body = std::move(from_form);
    }
  }
  if (!body) {
    ex.Reply(UploadFailure(400, "Invalid request format"));
    co_return;
  }
  if (body->Content.empty()) {
    ex.Reply(UploadFailure(400, "Kubeconfig content is required"));
    co_return;
  }
  if (body->SourceName.empty()) {
    body->SourceName = TimedSourceName();
  }
  // The request is moved into the job, so `body` must not be read after this line.
  auto process = [store = store_, paths = paths_, b = std::move(*body)] {
    return kubeconfig::processKubeconfigContent(paths, b.Content, b.SourceName, b.TTL, *store);
  };
  KubeconfigUploadResponse r = co_await zx::RunBlocking(std::move(process));
  ex.Reply(UploadReply(r));
}

zx::http::Task<void> KubeconfigHandler::ListUploadedContextsHandler(zx::http::Exchange& ex) {
  auto all = store_->GetContexts();
  if (!all) {
    ex.Reply(ErrorReply(500, "Failed to retrieve contexts"));
    co_return;
  }
  // Sorted by store key so that the reply has a stable order, independent of the order in which
  // the store returns its entries.
  std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  json::array kept;
  for (const auto& s : *all) {
    if (s.context->Source == kubeconfig::DynamicCluster)
      kept.push_back(RedactedContextJson(*s.context));
  }
  // Read before `kept` is moved into the reply, after which its size could no longer be relied on.
  const size_t count = kept.size();
  json::object reply;
  // An empty list is sent as null, not as [], so clients have to accept both forms.
  reply["contexts"] = kept.empty() ? json::value(nullptr) : json::value(std::move(kept));
  reply["count"] = count;
  ex.Reply(zx::http::JsonReplyOrdered(200, reply));
}

// A check only: the file is loaded to count its contexts, and the loaded contexts are dropped with
// the job.
zx::http::Task<void> KubeconfigHandler::AddKubeconfigPathHandler(zx::http::Exchange& ex) {
  auto path = BindOneText(ex.request(), "path");
  if (!path) {
    ex.Reply(ErrorReply(400, "Invalid request format"));
    co_return;
  }
  if (path->empty()) {
    ex.Reply(ErrorReply(400, "Path is required"));
    co_return;
  }
  auto check = [p = *path]() -> std::pair<int, json::object> {
    // Tested ahead of the load so that a missing path gets its own message instead of a general
    // load error.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {400, {{"error", "Path does not exist"}}};
    kubeconfig::LoadResult loaded = kubeconfig::LoadContextsFromFile(p, kubeconfig::KubeConfig);
    // The two specific codes must be tested before the general error below, which would otherwise
    // answer for them too.
    if (loaded.error && loaded.error->code() == zx::ErrorCode::kNotRegularFile)
      return {400, {{"error", "Path is not a regular file"}}};
    // The shift by 20 divides by 1048576 and so turns bytes into whole MiB; a limit of 3145728
    // bytes would read as 3.
    if (loaded.error && loaded.error->code() == zx::ErrorCode::kTooLarge)
      return {400,
              {{"error", "Kubeconfig file is larger than " +
                             std::to_string(kubeconfig::kMaxKubeconfigSize >> 20) + " MiB"}}};
    if (loaded.error) return {400, {{"error", "Invalid kubeconfig file: " + loaded.error->what()}}};
    // Refused only if entries were present and all of them failed. A file with some good contexts
    // passes, and so does one with no entries at all, with a contextCount of 0.
    if (loaded.contexts.empty() && !loaded.failures.empty())
      return {400, {{"error", "No valid contexts found in kubeconfig"}}};
    return {200,
            {{"success", true},
             {"message", "Valid kubeconfig path"},
             {"contextCount", loaded.contexts.size()},
             {"path", p}}};
  };
  auto [status, reply] = co_await zx::RunBlocking(std::move(check));
  ex.Reply(zx::http::JsonReply(status, reply));
}

// The folder version of the path check. It reports which files are valid and how many contexts
// they hold, and stores none of them.
zx::http::Task<void> KubeconfigHandler::AddKubeconfigFolderHandler(zx::http::Exchange& ex) {
  auto folder = BindOneText(ex.request(), "folderPath");
  if (!folder) {
    ex.Reply(ErrorReply(400, "Invalid request format"));
    co_return;
  }
  if (folder->empty()) {
    ex.Reply(ErrorReply(400, "Folder path is required"));
    co_return;
  }
  auto check = [f = *folder]() -> std::pair<int, json::object> {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      // ENOTDIR means that a part of the path is a file, so the folder cannot exist either. Other
      // errors, such as denied access, are reported with the system's text; errno is read before
      // any call that could overwrite it.
      if (errno == ENOENT || errno == ENOTDIR) return {400, {{"error", "Folder does not exist"}}};
      return {400, {{"error", std::string("Failed to access folder: ") + std::strerror(errno)}}};
    }
    if (!S_ISDIR(st.st_mode)) return {400, {{"error", "Path is not a directory"}}};
    kubeconfig::FolderScan scan = kubeconfig::scanFolderForKubeconfigs(f);
    // Stays null when the scan had no errors. The same value is sent as "details" on failure and
    // as "errors" on success.
    json::value errors = nullptr;
    if (!scan.errors.empty()) {
      json::array list;
      for (const auto& e : scan.errors) list.push_back(json::string(e));
      errors = std::move(list);
    }
    // One valid file is enough for a 200, with the errors of the others beside it; only a folder
    // with none is refused.
    if (scan.validFiles.empty())
      return {400, {{"error", "No valid kubeconfig files found in folder"}, {"details", errors}}};
    json::array files;
    for (const auto& v : scan.validFiles) files.push_back(json::string(v));
    return {
        200,
        {{"success", true},
         {"message", "Found " + std::to_string(scan.validFiles.size()) + " valid kubeconfig files"},
         {"validFiles", std::move(files)},
         {"contextCount", scan.contextCount},
         {"errors", errors}}};
  };
  auto [status, reply] = co_await zx::RunBlocking(std::move(check));
  ex.Reply(zx::http::JsonReply(status, reply));
}

}  // namespace zephranox::handlers
