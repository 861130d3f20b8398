#pragma once

#include <string>

#include "pkg/config/paths.h"
#include "zx/base/result.h"

namespace zephranox::config {

// Drops every "kubeconfig"."externalPaths" entry equal to `pathToRemove` from the settings file
// paths.SettingsFile, and the entries that are not texts. Every other member is kept as it is,
// numbers included. The file is rewritten (atomically, keeping its mode, 0644 when new) only when
// the path was found; a missing file is no error and is never created; a file that cannot be read
// or parsed is left alone and its error returned.
zx::Status RemoveExternalPathFromSettings(const Paths& paths, const std::string& pathToRemove);

}  // namespace zephranox::config
