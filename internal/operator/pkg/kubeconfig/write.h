#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zx/base/result.h"
#include "zx/kube/kubeconfig.h"

// Changes to kubeconfig files on disk. Each call reads and rewrites the whole file while it holds
// this process's kubeconfig lock and kubectl's own "<file>.lock", so two changes never interleave
// and never race kubectl. Files are replaced atomically and keep their mode (0600 when new).
// A file that is a symbolic link is written through it: the end of the link chain is replaced,
// atomically in its own folder, and the link stays. None of them touches the context store.
//
// Our lock files hold the owner's pid. A lock whose owner no longer runs was left by a crash and
// is removed before the next attempt; a lock without a pid (kubectl's) is waited for, up to
// 10 s, and then the change fails with "failed to lock kubeconfig file: ...".
namespace zephranox::kubeconfig {

// Adds the entries of `config` to the file "config" in `folder`: a missing file is written as it
// is; otherwise the file's own clusters, users, contexts and current context win over entries of
// the same name, and relative file references become absolute against the folder.
zx::Status WriteToFile(const std::string& folder, const zx::kube::Kubeconfig& config);

// Deletes the context `context` (its name as written in the file) and the cluster and user that no
// other context of the file still names. The current context is left as it is.
zx::Status RemoveContextFromFile(const std::string& context, const std::string& path);

// Files the context `oldName` under `newName`; the current context follows it, and so does the
// custom name of its "zephranox_info" extension when it has one.
zx::Status RenameContextInFile(const std::string& oldName, const std::string& newName,
                               const std::string& path);

// Loads the kubeconfig at `path`, lets `change` edit it and writes it back, all under the locks
// above. A missing file fails ("failed to load kubeconfig file: ..."); so does `change`, which then
// leaves the file as it was.
zx::Status ChangeKubeconfigFile(const std::string& path,
                                const std::function<zx::Status(zx::kube::Kubeconfig&)>& change);

// Writes `config` to `path` under the locks above: the folder is created with mode 0755 when
// missing, a new file gets mode 0600.
zx::Status WriteKubeconfigLocked(const std::string& path, const zx::kube::Kubeconfig& config);

// Removes what the writes of these files that never finished left behind: a lock of ours whose
// owner no longer runs, and the temporaries of writers that no longer run, beside each file (at
// the end of its links) and beside its lock. For the service's start.
void RemoveUnfinishedWrites(const std::vector<std::string>& files);

}  // namespace zephranox::kubeconfig
