/*
 * Edits the settings JSON on disk to remove one path from its list of external paths. The single
 * entry point reads the whole file, walks down to the array, builds a filtered copy and writes the
 * document back only if something matched. One mutex is held from the existence check to the final
 * write, so two threads of this process cannot overwrite each other's edit; it does not hold off
 * other processes.
 */
#include "pkg/config/settings_edit.h"

#include <sys/stat.h>

#include <mutex>

#include <boost/json.hpp>

#include "pkg/logger/logger.h"
#include "zx/base/atomic_file.h"
#include "zx/base/json.h"

namespace zephranox::config {
namespace {

namespace json = boost::json;
using logger::LevelInfo;
using logger::Log;

// Guards this process's edits of settings.json.
std::mutex& SettingsLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

zx::Status RemoveExternalPathFromSettings(const Paths& paths, const std::string& pathToRemove) {
  if (paths.SettingsFile.empty())
    return zx::Error("failed to get user home directory: $HOME is not defined");
  const std::string& settingsPath = paths.SettingsFile;
  std::lock_guard<std::mutex> guard(SettingsLock());

  struct stat st {};
  if (::stat(settingsPath.c_str(), &st) != 0) {
    Log(LevelInfo, {{"settingsPath", settingsPath}}, nullptr,
        "Settings file does not exist, nothing to clean up");
    return zx::Ok();
  }
  auto text = zx::ReadFile(settingsPath);
  if (!text) return text.error().Wrap("failed to read settings file");
  auto parsed = zx::ParseJson(*text);
  if (!parsed || !parsed->is_object()) {
    if (!parsed) return parsed.error().Wrap("failed to parse settings JSON");
    return zx::Error("failed to parse settings JSON: the document is not an object");
  }
  json::object& doc = parsed->as_object();
  auto* kube = doc.if_contains("kubeconfig");
  if (kube == nullptr || !kube->is_object()) {
    Log(LevelInfo, {}, nullptr, "No kubeconfig section in settings, nothing to clean up");
    return zx::Ok();
  }
  auto* external = kube->as_object().if_contains("externalPaths");
  if (external == nullptr || !external->is_array()) {
    Log(LevelInfo, {}, nullptr, "No externalPaths array in settings, nothing to clean up");
    return zx::Ok();
  }
  // Filtering into a new array leaves the parsed document untouched until a match is certain. With
  // entries "/a", 7, "/b", "/a" and pathToRemove "/a", kept ends as just "/b": both copies go, and
  // the number with them. Without a match the number stays in the file, because nothing is
  // written.
  json::array kept;
  bool removed = false;
  for (const auto& item : external->as_array()) {
    const auto* s = item.if_string();
    if (s == nullptr) continue;
    if (*s == pathToRemove) {
      removed = true;
      Log(LevelInfo, {{"removedPath", pathToRemove}}, nullptr,
          "Removed external path from settings");
      continue;
    }
    kept.push_back(item);
  }
  if (!removed) {
    Log(LevelInfo, {{"pathToRemove", pathToRemove}}, nullptr,
        "Path not found in externalPaths, nothing to remove");
    return zx::Ok();
  }
  // Counted before the move below takes kept's contents. external points into parsed, so that
  // assignment changes the document serialized next.
  const size_t remaining = kept.size();
  *external = std::move(kept);
  zx::Status written = zx::WriteFileAtomic(settingsPath, zx::SerializeJsonIndented(*parsed),
                                           zx::AtomicWriteOptions{0644});
  if (!written) return written.error().Wrap("failed to write updated settings");
  Log(LevelInfo, {{"pathToRemove", pathToRemove}, {"remainingPaths", std::to_string(remaining)}},
      nullptr, "Successfully updated settings file");
  return zx::Ok();
}

}  // namespace zephranox::config
