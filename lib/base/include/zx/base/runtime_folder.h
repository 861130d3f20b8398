#pragma once

#include <string>

#include "zx/base/result.h"

namespace zx {

// Where the user's private runtime files live (the instance socket, the terminals' private
// kubeconfigs): "$XDG_RUNTIME_DIR/zephranox" when XDG_RUNTIME_DIR is an absolute path of a folder
// of this account that no other may enter, else "~/.cache/zephranox/run". Only the account (and
// root) can make either, unlike a name under /tmp, which any account may take first. Nothing is
// made or changed here.
std::string RuntimeFolderPlace();

// The runtime folder (RuntimeFolderPlace), made private (PrivateFolder) when it is not yet.
Result<std::string> PrivateRuntimeFolder();

// Makes `dir` when missing (with its missing parents, mode 0700), and checks that it is private:
// a folder of its own (not a link), owned by this account, which no other account may enter. A
// folder of this account that others may enter is closed to them. The error names the folder,
// what is wrong with it and what to do.
Status PrivateFolder(const std::string& dir);

}  // namespace zx
