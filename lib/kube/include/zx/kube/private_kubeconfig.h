#pragma once

#include <string>

#include "zx/base/result.h"
#include "zx/kube/kubeconfig.h"

// The kubeconfig of one terminal: a file of one context that the terminal's KUBECONFIG names
// alone, so that nothing typed in it (use-context, set-context) reaches the user's files or
// another terminal.
namespace zx::kube {

// The context `context_name` of `source` with only its cluster and user, and current-context
// set to it. Credential paths stay as they are (certificate and key files, token files, exec
// plugins), a relative one resolved against the folder of the file its record came from, the
// way kubectl resolves it there. Errors: "context \"X\" not found", and "cluster \"C\" of
// context \"X\" not found" (likewise "user") when the context names a record the source lacks.
Result<Kubeconfig> SingleContextKubeconfig(const Kubeconfig& source,
                                           const std::string& context_name);

// Where a program keeps its terminals' kubeconfigs: $XDG_RUNTIME_DIR/zephranox-kubeconfigs when
// that folder is set and exists, else <TMPDIR or /tmp>/zephranox-kubeconfigs-<uid>.
std::string DefaultPrivateKubeconfigRoot();

// One private kubeconfig on disk: a folder of mode 0700 named after the writing process under a
// root of mode 0700 that belongs to the user, with the file "config" of mode 0600 in it. The
// folder goes when the value goes.
class PrivateKubeconfig {
 public:
  // Writes `config` under `root` (created when missing). A root that belongs to another user or
  // that others may enter is refused: "the folder R is not private".
  static Result<PrivateKubeconfig> Write(const std::string& root, const Kubeconfig& config);

  // Removes the folders under `root` left by processes that no longer run (a crash); those of
  // running processes are kept. Gives how many were removed.
  static size_t RemoveStale(const std::string& root);

  PrivateKubeconfig(PrivateKubeconfig&& other) noexcept;
  PrivateKubeconfig& operator=(PrivateKubeconfig&& other) noexcept;
  PrivateKubeconfig(const PrivateKubeconfig&) = delete;
  PrivateKubeconfig& operator=(const PrivateKubeconfig&) = delete;
  ~PrivateKubeconfig();

  // The file for KUBECONFIG (or --kubeconfig).
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }
  // Gives up the folder: it stays on disk, and the caller removes it (a window that outlives
  // this process removes its own).
  std::string Release();

 private:
  PrivateKubeconfig() = default;
  std::string folder_, path_;
};

}  // namespace zx::kube
