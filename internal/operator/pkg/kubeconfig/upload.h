#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "pkg/config/paths.h"
#include "pkg/kubeconfig/context.h"
#include "pkg/kubeconfig/store.h"
#include "zx/base/result.h"

// Kubeconfigs handed to the service as uploads: each is saved into a folder of its own under
// ~/.zephranox/kubeconfig, merged into the persistence file beside those folders once it has
// added a context, and reloaded at start.
namespace zephranox::kubeconfig {

// The result of one upload, also the reply of the upload routes.
struct KubeconfigUploadResponse {
  bool Success = false;
  std::string Message;
  std::vector<std::string> ContextsAdded;
  std::vector<std::string> Errors;
  std::string FilePath;
  // The failure was the service's own (the upload could not be persisted), not the upload's.
  bool ServiceFault = false;
};
// "success", "message", then "contextsAdded", "errors" and "filePath" when not empty.
boost::json::object ToJson(const KubeconfigUploadResponse& response);

// Every call takes the service's Paths: the uploads live in paths.UploadsDir.

// paths.UploadsDir, created with mode 0700 (a missing settings folder with 0755); an error when
// there is no home folder.
zx::Result<std::string> getZephraNoxConfigDir(const config::Paths& paths);
// The uploads folder's "config".
zx::Result<std::string> defaultKubeConfigPersistenceFile(const config::Paths& paths);

// Replaces each of ` /\:*?"<>|` with "_".
std::string cleanFileName(const std::string& name);

// Saves the content into a new upload folder "config_<clean source>_<stamp>" ("_002", "_003", ...
// appended when an upload of the same source took the name within the same second), with the
// source name as given in the folder's "source". Gives the path of the folder's "config". The
// persistence file is not touched.
zx::Result<std::string> saveKubeconfigUsingExistingInfra(const config::Paths& paths,
                                                         const std::string& content,
                                                         const std::string& sourceName);

// Saves the upload and files its contexts as "<source>-<context>", with an expiry of ttlHours when
// positive. A source name beyond config::kSourceNameLimit characters, or a context name
// "<source>-<context>" beyond config::kContextNameLimit, fails the upload, naming the limit, with
// nothing saved. An upload that adds no context leaves no file behind; one that adds a context is
// merged into the persistence file. When that merge fails (its lock cannot be had, say), the
// upload is undone, in the store and on disk, and the reply is a ServiceFault.
KubeconfigUploadResponse processKubeconfigContent(const config::Paths& paths,
                                                  const std::string& content,
                                                  const std::string& sourceName, long long ttlHours,
                                                  ContextStore& store);

// The "config" files of the upload folders, in folder-name order.
zx::Result<std::vector<std::string>> ListUploadedKubeconfigs(const config::Paths& paths);

// Loads the persistence file and then every upload folder into the store. An upload's contexts
// come back as "<source>-<name>", as the upload filed them, the source read from the folder's
// "source" file (or, for a folder of an older version without one, from the folder's name); the
// persistence file's entries that an upload holds (same name and server) are left out, and its
// others keep their own names. Only an unreadable uploads folder is an error; every other problem
// is logged.
zx::Status LoadUploadedKubeconfigs(const config::Paths& paths, ContextStore& store);

// The files of a folder (not its sub-folders) that load as kubeconfigs with at least one context.
// Entries that are no regular file (FIFOs, devices, links to them) or are larger than
// kMaxKubeconfigSize are skipped unread, as unreadable files are.
struct FolderScan {
  std::vector<std::string> validFiles;
  int contextCount = 0;
  std::vector<std::string> errors;  // only "Failed to read directory: ..."
};
FolderScan scanFolderForKubeconfigs(const std::string& folderPath);

// True when the file holds `contextName`, or a context whose name after its first "-" is
// `contextName`, or `contextName` after its first "-" is one of its contexts. Errors give false.
bool contextExistsInFile(const std::string& configPath, const std::string& contextName);

// The upload file that holds the context (by contextExistsInFile), else the persistence file when
// it does, else "".
std::string findDynamicClusterKubeconfigPath(const config::Paths& paths,
                                             const std::string& contextName);

// Removes the files of an imported context that has left the store, by the file it was loaded
// from and its name there: an upload folder whose file held only this context is removed with its
// "externalPaths" entry of settings.json; otherwise the context is removed from that file. Its
// entry in the persistence file is removed when that entry is this context's. Contexts that came
// from no upload (external paths, request headers) have no files to clean.
zx::Status cleanupImportedContextFiles(const config::Paths& paths, const std::string& key,
                                       const Context& context);

// For the start: removes what kubeconfig writes cut short by a crash left behind, beside every
// file the service writes: the ":"-list `kubeConfigs` (the main kubeconfig), the default
// kubeconfig, the persistence file and the uploads (see RemoveUnfinishedWrites); then the
// upload folders that this leaves empty, which held nothing else.
void RemoveUnfinishedKubeconfigWrites(const config::Paths& paths, const std::string& kubeConfigs);

// Guards every change to the uploads folder and the persistence file.
std::mutex& UploadsLock();

}  // namespace zephranox::kubeconfig
