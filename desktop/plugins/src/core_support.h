#pragma once

// What the framework's own plugins (resources, image, menu, tray, webview, and the window
// queries) share: argument helpers, answers, GObject references and images.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "zx/desktop/plugins/core_plugins.h"

namespace zx::desktop::internal {

inline constexpr std::size_t kMaxImagePixels = 16u << 20;  // 64 MiB of RGBA

// Holds one strong reference to a GObject.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, Unref>;

Error InvalidArgs(std::string_view key, std::string_view command);
std::optional<bool> BoolArg(const boost::json::object& a, std::string_view key);
const boost::json::object* ObjectArg(const boost::json::object& a, std::string_view key);
// Resolves with the value or rejects with the error's text.
void Answer(zx::app::Invocation& inv, Result<boost::json::value> r);
// The page that made the call: the owner of the resources it makes.
const std::string& Owner(zx::app::Invocation& inv);
PageEventSink DefaultSink(zx::app::AppHandle app);
// Runs `fn` on the main thread: now when already there (or without an application), else later.
void OnMain(const zx::app::AppHandle& app, std::function<void()> fn);

// The entry named `name` of a plugin's command table (each plugin keeps one, where its command
// names are written once), or null.
template <typename Table>
auto FindCommand(const Table& table, std::string_view name) -> decltype(&*std::begin(table)) {
  for (const auto& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Images (image_plugin.cpp).
GRef<GdkPixbuf> ToPixbuf(const ImageResource& image, int size = 0);
// The image an argument names: null gives none; a number is an image resource of the page; a
// text is the path of an image file (in the file-system scope); a list of bytes or base64 text
// in an object {bytes} is an image file's content.
Result<std::shared_ptr<ImageResource>> ImageFrom(const boost::json::value* v,
                                                 const std::string& owner, const PathScope* scope);

}  // namespace zx::desktop::internal
