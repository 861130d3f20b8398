#include "pkg/config/settings_edit.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/json.hpp>

#include "pkg/logger/logger.h"
#include "zx/base/atomic_file.h"
#include "zx/http/json.h"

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

void Indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void Write(std::string& out, const json::value& v, int depth) {
  if (const auto* obj = v.if_object()) {
    if (obj->empty()) {
      out += "{}";
      return;
    }
    std::vector<const json::key_value_pair*> members;
    for (const auto& m : *obj) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out += '{';
    bool first = true;
    for (const auto* m : members) {
      if (!first) out += ',';
      first = false;
      Indent(out, depth + 1);
      zx::http::AppendJsonString(out, m->key());
      out += ": ";
      Write(out, m->value(), depth + 1);
    }
    Indent(out, depth);
    out += '}';
    return;
  }
  if (const auto* arr = v.if_array()) {
    if (arr->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : *arr) {
      if (!first) out += ',';
      first = false;
      Indent(out, depth + 1);
      Write(out, item, depth + 1);
    }
    Indent(out, depth);
    out += ']';
    return;
  }
  out += zx::http::SerializeJson(v);
}

}  // namespace

std::string IndentedSortedJson(const json::value& value) {
  std::string out;
  Write(out, value, 0);
  return out;
}

zx::Status RemoveExternalPathFromSettings(const std::string& home,
                                          const std::string& pathToRemove) {
  if (home.empty()) return zx::Error("failed to get user home directory: $HOME is not defined");
  const std::string settingsPath = home + "/.zephranox/settings.json";
  std::lock_guard<std::mutex> guard(SettingsLock());

  struct stat st {};
  if (::stat(settingsPath.c_str(), &st) != 0) {
    Log(LevelInfo, {{"settingsPath", settingsPath}}, nullptr,
        "Settings file does not exist, nothing to clean up");
    return zx::Ok();
  }
  auto text = zx::ReadFile(settingsPath);
  if (!text) return text.error().Wrap("failed to read settings file");
  auto parsed = zx::http::ParseJson(*text);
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
  auto* paths = kube->as_object().if_contains("externalPaths");
  if (paths == nullptr || !paths->is_array()) {
    Log(LevelInfo, {}, nullptr, "No externalPaths array in settings, nothing to clean up");
    return zx::Ok();
  }
  json::array kept;
  bool removed = false;
  for (const auto& item : paths->as_array()) {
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
  const size_t remaining = kept.size();
  *paths = std::move(kept);
  zx::Status written =
      zx::WriteFileAtomic(settingsPath, IndentedSortedJson(*parsed), zx::AtomicWriteOptions{0644});
  if (!written) return written.error().Wrap("failed to write updated settings");
  Log(LevelInfo, {{"pathToRemove", pathToRemove}, {"remainingPaths", std::to_string(remaining)}},
      nullptr, "Successfully updated settings file");
  return zx::Ok();
}

}  // namespace zephranox::config
