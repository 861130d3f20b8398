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

// Saves the upload and files each of its contexts under "<source>-<context>" in the key form
// ("/" written "--", " " written "__"), with an expiry of ttlHours when positive. A key that
// another context already holds (of this upload, of an earlier one, of any other file) is made
// distinct as "<key>-2", "<key>-3", ..., and the message names each one so given. The key is kept
// as the context's custom name in the upload's file, and the upload is merged into the
// persistence file with a cluster and a user of its own for each context, so that no two uploads
// share an entry there. A source name beyond config::kSourceNameLimit characters or holding a
// control character, or a key beyond config::kContextNameLimit, fails the upload, naming the
// reason, with nothing saved. An upload that adds no context leaves no file behind. When the merge
// into the persistence file fails (its lock cannot be had, say), the upload is undone, in the
// store and on disk, and the reply is a ServiceFault.
KubeconfigUploadResponse processKubeconfigContent(const config::Paths& paths,
                                                  const std::string& content,
                                                  const std::string& sourceName, long long ttlHours,
                                                  ContextStore& store);

// The "config" files of the upload folders, in folder-name order.
zx::Result<std::vector<std::string>> ListUploadedKubeconfigs(const config::Paths& paths);

// Loads every upload folder into the store, each context under the key kept in its file; a
// context of an older version's folder, which kept none, under "<source>-<name>" as that version
// filed it, the source read from the folder's "source" file or else from the folder's name. A key
// that another context holds by then is made distinct as at upload, and the keys given here are
// written into the folder's file. The persistence file is then made to hold exactly the uploads'
// contexts, each as its own entry, and its own entries of no upload (a folder removed by hand),
// which are listed too; its entries of an older version's merge are dropped. Only an unreadable
// uploads folder is an error; every other problem is logged.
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

// Removes the files of an imported context that has left the store (`key` its store key), by
// the file it was loaded from and its name there: first its entry in the persistence file; then
// an upload folder whose file held only this context is removed with its "externalPaths" entry of
// settings.json; otherwise the context is removed from that file. Contexts that came from no
// upload (external paths, request headers) have no files to clean.
zx::Status cleanupImportedContextFiles(const config::Paths& paths, const std::string& key,
                                       const Context& context);

// Keeps the new store key of an uploaded context on disk: the custom name in its upload's file
// and its entry in the persistence file follow the rename. False, with nothing written, for a
// context of no upload; on an error nothing is changed.
zx::Result<bool> RenameUploadedContextFiles(const config::Paths& paths, const std::string& key,
                                            const std::string& newKey, const Context& context);

// For the start: removes what kubeconfig writes cut short by a crash left behind, beside every
// file the service writes: the ":"-list `kubeConfigs` (the main kubeconfig), the default
// kubeconfig, the persistence file and the uploads (see RemoveUnfinishedWrites); then the
// upload folders that this leaves empty, which held nothing else.
void RemoveUnfinishedKubeconfigWrites(const config::Paths& paths, const std::string& kubeConfigs);

// Guards every change to the uploads folder and the persistence file.
std::mutex& UploadsLock();

}  // namespace zephranox::kubeconfig
