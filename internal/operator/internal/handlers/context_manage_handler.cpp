/*
 * Answers the delete and rename requests for stored contexts. Each handler checks the path
 * parameter and the JSON body in its coroutine, then hands copies of its inputs to a blocking job.
 * The job takes one process-wide lock, looks the context up and branches on its source:
 * DynamicCluster is "imported", every other source is "system". The two kinds differ in which
 * files are changed and in whether a file failure stops the request. The outcome comes back as a
 * plain reply struct that carries its own HTTP status and becomes JSON only after the job has
 * ended.
 */
#include "internal/handlers/context_manage_handler.h"

#include <sys/stat.h>

#include <cctype>
#include <mutex>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "internal/handlers/kubeconfig_handler.h"
#include "pkg/config/name_limits.h"
#include "pkg/kubeconfig/upload.h"
#include "pkg/kubeconfig/write.h"
#include "pkg/logger/logger.h"
#include "zx/base/blocking.h"
#include "zx/base/json_binding.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace {

namespace json = boost::json;
using kubeconfig::ContextPtr;
using kubeconfig::ContextStore;
using logger::LevelError;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;

// The default is the milder deletion: a system context leaves the store while its kubeconfig file
// stays untouched.
struct ContextDeleteRequest {
  bool AllowSystemKubeconfigDeletion = false;
};
const zx::JsonSchema<ContextDeleteRequest> kDeleteSchema =
    zx::JsonSchema<ContextDeleteRequest>().Field(
        "allowSystemKubeconfigDeletion", &ContextDeleteRequest::AllowSystemKubeconfigDeletion);

struct ContextRenameRequest {
  std::string Name;
};
// Presence and length are settled here; blanks, slashes and names already in use are left to
// validateNewContextName, which checks no length itself.
const zx::JsonSchema<ContextRenameRequest> kRenameSchema =
    zx::JsonSchema<ContextRenameRequest>()
        .Field("name", &ContextRenameRequest::Name, zx::Presence::kNonEmpty)
        .Short(config::kContextNameLimit);

// The default pairs status 200 with Success false, so every path must set one of the two: a
// failure sets the status, a success sets the flag. The status goes into the HTTP response and is
// not part of the JSON body.
struct DeleteReply {
  int status = 200;
  bool Success = false;
  std::string Message;
  std::string ContextName;
  std::string Source;
  std::string Warning;
};

// The warning key is left out when empty; the other keys are present even on failure, so a 404
// carries an empty source.
zx::http::Response Encode(const DeleteReply& r) {
  json::object out;
  out["success"] = r.Success;
  out["message"] = r.Message;
  out["contextName"] = r.ContextName;
  out["source"] = r.Source;
  if (!r.Warning.empty()) out["warning"] = r.Warning;
  return zx::http::JsonReplyOrdered(r.status, out);
}

// NewName stays empty unless the rename succeeded, so a failed reply names the old context only.
struct RenameReply {
  int status = 200;
  bool Success = false;
  std::string Message;
  std::string OldName;
  std::string NewName;
  std::string Source;
};

zx::http::Response Encode(const RenameReply& r) {
  json::object out;
  out["success"] = r.Success;
  out["message"] = r.Message;
  out["oldName"] = r.OldName;
  out["newName"] = r.NewName;
  out["source"] = r.Source;
  return zx::http::JsonReplyOrdered(r.status, out);
}

// For requests refused before the context is looked up, which is why contextName and source stay
// empty in the reply.
DeleteReply BadDelete(std::string message) {
  DeleteReply r;
  r.status = 400;
  r.Message = std::move(message);
  return r;
}

RenameReply BadRename(std::string message) {
  RenameReply r;
  r.status = 400;
  r.Message = std::move(message);
  return r;
}

// A failed stat counts as absent. Since stat follows symbolic links, a link whose target is gone
// is absent too.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The kubeconfig file a system context came from and its name there. A context that recorded no
// file is taken to be in ~/.kube/config under its own name.
zx::Result<std::pair<std::string, std::string>> SystemFile(const config::Paths& paths,
                                                           const kubeconfig::Context& c) {
  // The store key can differ from the name inside the file, and edits of the file need the latter.
  // With Name "dev-2" and OriginalName "dev", the entry to change in the file is "dev".
  const std::string name = c.OriginalName.empty() ? c.Name : c.OriginalName;
  if (!c.OriginFile.empty()) return std::make_pair(c.OriginFile, name);
  // Needed only for a context that recorded no file; one with an OriginFile has already returned
  // above, with or without a home directory.
  if (paths.DefaultKubeconfig.empty())
    return zx::Error("$HOME is not defined").Wrap("failed to get user home directory");
  return std::make_pair(paths.DefaultKubeconfig, name);
}

// The store only: the uploads and their persistence file are never touched for a system context.
zx::Status deleteSystemContext(const std::string& name, ContextStore& store) {
  if (zx::Status s = store.RemoveContext(name); !s)
    return s.error().Wrap("failed to remove context from store");
  return zx::Ok();
}

// A context removed from memory while its file still holds it stays removed until the next
// start, also when the file watcher reloads that file.
void DismissFromFile(const kubeconfig::Context& c, ContextStore& store) {
  if (c.OriginFile.empty()) return;
  store.Dismiss(c.OriginFile, c.OriginalName.empty() ? c.Name : c.OriginalName);
}

// The file first, so that a failure leaves the store as it was.
zx::Status deleteSystemContextAggressive(const config::Paths& paths, const std::string& name,
                                         const kubeconfig::Context& c, ContextStore& store) {
  auto file = SystemFile(paths, c);
  if (!file) return file.error();
  // These names refer into the result held by `file`, so `file` has to outlive them.
  const auto& [path, name_in_file] = *file;
  // A file that is gone is not an error: there is nothing to remove from it, and the context still
  // leaves the store.
  if (Exists(path)) {
    // The file is searched by its own name for the context, while the store below is keyed by
    // `name`.
    if (zx::Status s = kubeconfig::RemoveContextFromFile(name_in_file, path); !s) {
      Log(LevelWarn, {{"contextName", name}}, s.error(), "failed to remove from system kubeconfig");
      return s.error().Wrap("failed to remove context from system kubeconfig");
    }
    Log(LevelInfo, {{"contextName", name}}, nullptr, "Removed context from system kubeconfig");
  }
  return deleteSystemContext(name, store);
}

// Serves the log lines around a deletion only, so a store that cannot list its contexts is
// reported as 0 instead of failing the request.
size_t CountContexts(const ContextStore& store) {
  auto all = store.GetContexts();
  return all ? all->size() : 0;
}

// The reverse order of the system deletion: the store goes first, and a failed file cleanup
// afterwards is logged but does not fail the request, because the context is already gone from
// memory. `c` is still read after the removal, so the caller must keep the record alive until this
// returns.
zx::Status deleteImportedContext(const config::Paths& paths, const std::string& name,
                                 const kubeconfig::Context& c, ContextStore& store) {
  Log(LevelInfo, {{"contextName", name}}, nullptr, "About to remove context from memory store");
  Log(LevelInfo,
      {{"contextName", name}, {"totalContextsBefore", std::to_string(CountContexts(store))}},
      nullptr, "Context count before deletion");
  if (zx::Status s = store.RemoveContext(name); !s)
    return s.error().Wrap("failed to remove context from store");
  Log(LevelInfo,
      {{"contextName", name}, {"totalContextsAfter", std::to_string(CountContexts(store))}},
      nullptr, "Context count after deletion");
  if (zx::Status s = kubeconfig::cleanupImportedContextFiles(paths, name, c); !s)
    Log(LevelWarn, {{"contextName", name}}, s.error(), "failed to cleanup imported context files");
  // An external path's file keeps the context.
  DismissFromFile(c, store);
  return zx::Ok();
}

// Files the copy under exactly `key`, so that a custom-named context keeps the new name. Its
// custom name becomes `key` too, as the file's does (RenameContextInFile).
zx::Status AddUnderKey(ContextStore& store, const kubeconfig::Context& record,
                       const std::string& key, bool renamed_in_file) {
  // The change is made on a copy, so the record under the old key keeps its name and can still
  // serve for undoing the files if a later step fails.
  auto copy = std::make_shared<kubeconfig::Context>(record);
  copy->Name = key;
  // OriginalName must match what the file says. If the file was not renamed, the old value stays:
  // a context with OriginalName "dev" shown as "prod" is still found, or dismissed, as "dev" in
  // its file.
  if (renamed_in_file) copy->OriginalName = key;
  if (copy->KubeContext) {
    // A custom name is replaced only where a non-empty one exists already. A context without the
    // extension, or with one that is not an object, gets none added.
    auto* ext = copy->KubeContext->extensions.if_contains(kubeconfig::kInfoExtension);
    auto* custom = ext && ext->is_object() ? ext->get_object().if_contains("customName") : nullptr;
    if (custom && custom->is_string() && !custom->get_string().empty()) *custom = key;
  }
  return store.AddContextWithKeyAndTTL(std::move(copy), key, cache::Duration::zero());
}

// The file the context came from is renamed first; the store follows only when that worked.
zx::Status renameSystemContextAggressive(const config::Paths& paths, const std::string& oldName,
                                         const std::string& newName, ContextStore& store) {
  auto found = store.GetContext(oldName);
  if (!found) return found.error().Wrap("failed to get context");
  // `record` refers through `found`, which therefore stays in scope until the last use below.
  const kubeconfig::Context& record = **found;
  auto file = SystemFile(paths, record);
  if (!file) return file.error();
  const auto& [path, name_in_file] = *file;
  // Remembered once, because the undo step must act only if the file was really renamed, and the
  // file could appear or vanish in the meantime.
  const bool in_file = Exists(path);
  if (in_file) {
    if (zx::Status s = kubeconfig::RenameContextInFile(name_in_file, newName, path); !s) {
      Log(LevelError, {{"oldName", oldName}, {"newName", newName}}, s.error(),
          "failed to rename in system kubeconfig");
      return s.error().Wrap("failed to rename context in system kubeconfig");
    }
    Log(LevelInfo, {{"oldName", oldName}, {"newName", newName}}, nullptr,
        "Successfully renamed context in system kubeconfig");
  }
  // Swaps the two names to put the file back. Its own result is dropped, as the caller is told of
  // the store error that led here.
  auto undo_file = [&] {
    if (in_file) (void)kubeconfig::RenameContextInFile(newName, name_in_file, path);
  };
  // The new entry is added before the old one is removed, so a failure here leaves the old context
  // in the store and only the file has to be put back.
  if (zx::Status s = AddUnderKey(store, record, newName, in_file); !s) {
    undo_file();
    return s.error().Wrap("failed to add renamed context to store");
  }
  // From here both keys exist. If the old one cannot be removed, the new one is taken out again
  // and the file is renamed back, so that store and file both show the old name.
  if (zx::Status s = store.RemoveContext(oldName); !s) {
    (void)store.RemoveContext(newName);
    undo_file();
    return s.error().Wrap("failed to remove old context from store");
  }
  return zx::Ok();
}

// An uploaded context's files follow first (its upload's file and the persistence file), so that
// the name given is the one found after a restart; other imported contexts (external paths,
// header-supplied) change in memory only.
zx::Status renameImportedContext(const config::Paths& paths, const std::string& oldName,
                                 const std::string& newName, ContextStore& store) {
  const logger::Fields both{{"oldName", oldName}, {"newName", newName}};
  auto found = store.GetContext(oldName);
  if (!found) {
    Log(LevelError, {{"oldName", oldName}}, found.error(), "Context not found in store");
    return found.error().Wrap("failed to get context");
  }
  const kubeconfig::Context& record = **found;
  // The result holds a second answer besides success: its value tells whether files were renamed.
  // False means there is nothing to undo and the rename is logged as one in memory.
  auto in_files = kubeconfig::RenameUploadedContextFiles(paths, oldName, newName, record);
  if (!in_files) {
    Log(LevelError, both, in_files.error(), "failed to rename uploaded context files");
    return in_files.error();
  }
  auto undo_files = [&] {
    // The same record is passed with the names swapped; it was never altered, since AddUnderKey
    // works on a copy.
    if (*in_files) (void)kubeconfig::RenameUploadedContextFiles(paths, newName, oldName, record);
  };
  if (zx::Status s = AddUnderKey(store, record, newName, false); !s) {
    Log(LevelError, {{"newName", newName}}, s.error(), "Failed to add new context to store");
    undo_files();
    return s.error().Wrap("failed to add renamed context to store");
  }
  if (zx::Status s = store.RemoveContext(oldName); !s) {
    Log(LevelError, both, s.error(), "Failed to remove old context - attempting rollback");
    // A failed rollback is only logged. The reply reports the first error, the one that stopped
    // the rename.
    if (zx::Status r = store.RemoveContext(newName); !r)
      Log(LevelError, {{"newName", newName}}, r.error(), "Rollback failed");
    undo_files();
    return s.error().Wrap("failed to remove old context from store");
  }
  Log(LevelInfo, both, nullptr,
      *in_files ? "Renamed uploaded context" : "Renamed context in memory");
  return zx::Ok();
}

// Deletes and renames of contexts run one at a time: each finds the context, changes its files and
// then the store, and another acting on the same context in between would act on a record that is
// no longer there (a delete answering success for a context that a rename has just moved on).
std::mutex& ManageLock() {
  // One mutex for the whole process, created on first use. Waiting for it blocks the thread, so it
  // is taken only inside jobs given to RunBlocking.
  static std::mutex mu;
  return mu;
}

// Runs inside a blocking job. An unknown name gives 404 and a failing step 500. A system context
// is removed from its file as well only if `allow_system` is set; for an imported one the flag has
// no effect.
DeleteReply DeleteContext(const config::Paths& paths, const std::string& name, bool allow_system,
                          ContextStore& store) {
  // Taken before the lookup, so that the record found is still the current one when its files and
  // the store are changed.
  std::lock_guard<std::mutex> guard(ManageLock());
  DeleteReply r;
  r.ContextName = name;
  auto found = store.GetContext(name);
  if (!found) {
    r.status = 404;
    r.Message = "Context not found";
    return r;
  }
  const kubeconfig::Context& record = **found;
  if (record.Source != kubeconfig::DynamicCluster) {
    r.Source = "system";
    if (allow_system) {
      if (zx::Status s = deleteSystemContextAggressive(paths, name, record, store); !s) {
        r.status = 500;
        r.Message = "Failed to delete system context aggressively: " + s.error().what();
        return r;
      }
      r.Success = true;
      r.Message = "Context '" + name + "' deleted completely from system and Zephranox";
      return r;
    }
    if (zx::Status s = deleteSystemContext(name, store); !s) {
      r.status = 500;
      r.Message = "Failed to delete system context: " + s.error().what();
      return r;
    }
    // Done only after the store has let the context go, as the entry is still in its file and a
    // reload would bring it back. The branch above needs no such mark, because it takes the entry
    // out of the file itself.
    DismissFromFile(record, store);
    r.Success = true;
    r.Message = "Context '" + name + "' deleted successfully from Zephranox";
    r.Warning =
        "Context removed from Zephranox. It still exists in ~/.kube/config \xE2\x80\x94 remove "
        "manually if you want it gone system-wide.";
    return r;
  }
  r.Source = "imported";
  if (zx::Status s = deleteImportedContext(paths, name, record, store); !s) {
    r.status = 500;
    r.Message = "Failed to delete imported context: " + s.error().what();
    return r;
  }
  r.Success = true;
  r.Message = "Context '" + name + "' deleted successfully";
  return r;
}

// The new name is checked before the old one is looked up, so a bad new name gives 400 even if the
// old context does not exist. Renaming a context to its own name is refused as well, because that
// name is already in the store.
RenameReply RenameContext(const config::Paths& paths, const std::string& oldName,
                          const std::string& newName, ContextStore& store) {
  std::lock_guard<std::mutex> guard(ManageLock());
  RenameReply r;
  r.OldName = oldName;
  // The check runs under the lock: of two renames to "prod", the second finds the name added by
  // the first and gets 400.
  if (zx::Status s = validateNewContextName(newName, store); !s) {
    r.status = 400;
    r.Message = "Invalid new name: " + s.error().what();
    return r;
  }
  auto found = store.GetContext(oldName);
  if (!found) {
    r.status = 404;
    r.Message = "Context not found";
    return r;
  }
  if ((*found)->Source != kubeconfig::DynamicCluster) {
    r.Source = "system";
    if (zx::Status s = renameSystemContextAggressive(paths, oldName, newName, store); !s) {
      r.status = 500;
      r.Message = "Failed to rename system context: " + s.error().what();
      return r;
    }
    r.Success = true;
    r.NewName = newName;
    r.Message = "Context renamed from '" + oldName + "' to '" + newName +
                "' in all locations including ~/.kube/config";
    return r;
  }
  r.Source = "imported";
  if (zx::Status s = renameImportedContext(paths, oldName, newName, store); !s) {
    r.status = 500;
    r.Message = "Failed to rename imported context: " + s.error().what();
    return r;
  }
  r.Success = true;
  r.NewName = newName;
  r.Message = "Context renamed from '" + oldName + "' to '" + newName + "' in all locations";
  return r;
}

}  // namespace

zx::Status validateNewContextName(const std::string& name, const ContextStore& store) {
  // An empty name leaves this true without entering the loop, so "" and "  " get the same error,
  // while "a b" passes here and fails the next test.
  bool blank = true;
  // The characters are read as unsigned because std::isspace is undefined for negative values,
  // which the bytes of non-ASCII names can be where char is signed.
  for (unsigned char ch : name) blank = blank && std::isspace(ch);
  if (blank) return zx::Error("new context name cannot be empty");
  if (name.find_first_of(" /\\") != std::string::npos)
    return zx::Error("context name contains invalid characters (spaces, slashes not allowed)");
  if (store.GetContext(name).ok()) return zx::Error("context name already exists");
  return zx::Ok();
}

// Only the parameter and body checks happen in the coroutine; the lock, the file edits and the
// store changes belong to the job.
zx::http::Task<void> KubeconfigHandler::DeleteContextHandler(zx::http::Exchange& ex) {
  const std::string name = ex.Param("name");
  if (name.empty()) {
    ex.Reply(Encode(BadDelete("Context name is required")));
    co_return;
  }
  bool allow_system = false;
  // The body is optional: a bare delete request is valid and leaves the flag false. A body that is
  // present must parse, or nothing is deleted.
  if (!ex.request().body.empty()) {
    auto req = zx::BindJson(ex.request().body, kDeleteSchema);
    if (!req) {
      ex.Reply(Encode(BadDelete("Invalid request body: " + req.error().what())));
      co_return;
    }
    allow_system = req->AllowSystemKubeconfigDeletion;
  }
  // The job owns copies of the name, the paths and the store pointer, so it needs nothing from the
  // handler or the request while it runs.
  auto del = [store = store_, paths = paths_, name, allow_system] {
    return DeleteContext(paths, name, allow_system, *store);
  };
  DeleteReply r = co_await zx::RunBlocking(std::move(del));
  ex.Reply(Encode(r));
}

// Unlike deletion this has no form without a body: the new name comes only from the JSON, so the
// body is always parsed.
zx::http::Task<void> KubeconfigHandler::RenameContextHandler(zx::http::Exchange& ex) {
  const std::string name = ex.Param("name");
  if (name.empty()) {
    ex.Reply(Encode(BadRename("Context name is required")));
    co_return;
  }
  auto req = zx::BindJson(ex.request().body, kRenameSchema);
  if (!req) {
    ex.Reply(Encode(BadRename("Invalid request body: " + req.error().what())));
    co_return;
  }
  auto rename = [store = store_, paths = paths_, name, newName = req->Name] {
    return RenameContext(paths, name, newName, *store);
  };
  RenameReply r = co_await zx::RunBlocking(std::move(rename));
  ex.Reply(Encode(r));
}

}  // namespace zephranox::handlers
