#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/paths.h"
#include "zx/base/result.h"

namespace zephranox::config {

// The image-scan part of settings.json; the exclusions are handed to the scanner unchanged.
struct ImageScans {
  bool Enable = false;
  struct Exclusions {
    std::vector<std::string> Namespaces;
    std::map<std::string, std::vector<std::string>> Labels;
  } Exclusions;
};

// The part of ~/.zephranox/settings.json that the service reads. Other programs keep further
// members in the same document; they are ignored here and this record is never written.
struct Settings {
  struct Kubeconfig {
    std::vector<std::string> ExternalPaths;
  } Kubeconfig;
  ::zephranox::config::ImageScans ImageScans;
};

// Decodes the document. Member names match without regard to letter case; absent members keep
// their zero value; a member of the wrong type fails the decoding.
zx::Result<Settings> DecodeSettings(const std::string& json_text);

// Reads and decodes paths.SettingsFile. A missing file (or no home folder) gives no error and no
// value; an unreadable or invalid file gives an error.
zx::Result<std::optional<Settings>> ReadSettings(const Paths& paths);

}  // namespace zephranox::config
