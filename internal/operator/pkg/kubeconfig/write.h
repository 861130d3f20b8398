#pragma once

#include <string>

#include "zx/base/result.h"
#include "zx/kube/kubeconfig.h"

// Changes to kubeconfig files on disk. Each call reads and rewrites the whole file while it holds
// this process's kubeconfig lock and kubectl's own "<file>.lock", so two changes never interleave
// and never race kubectl. Files are replaced atomically and keep their mode (0600 when new).
// None of them touches the context store.
namespace zephranox::kubeconfig {

// Adds the entries of `config` to the file "config" in `folder`: a missing file is written as it
// is; otherwise the file's own clusters, users, contexts and current context win over entries of
// the same name, and relative file references become absolute against the folder.
zx::Status WriteToFile(const std::string& folder, const zx::kube::Kubeconfig& config);

// Deletes the context `context` (its name as written in the file) and the cluster and user that no
// other context of the file still names. The current context is left as it is.
zx::Status RemoveContextFromFile(const std::string& context, const std::string& path);

// Files the context `oldName` under `newName`; the current context follows it.
zx::Status RenameContextInFile(const std::string& oldName, const std::string& newName,
                               const std::string& path);

// Writes `config` to `path` under the locks above: the folder is created with mode 0755 when
// missing, a new file gets mode 0600.
zx::Status WriteKubeconfigLocked(const std::string& path, const zx::kube::Kubeconfig& config);

}  // namespace zephranox::kubeconfig
