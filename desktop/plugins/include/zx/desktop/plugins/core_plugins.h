#pragma once

// The framework's own plugins that pages reach as "plugin:resources|…", "plugin:image|…",
// "plugin:menu|…", "plugin:tray|…" and "plugin:webview|…", and the read-only window queries.
// Menus, tray icons and images are resources of the page that made them (see resources.h);
// their commands run on the main thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zx/desktop/plugins/plugin.h"
#include "zx/desktop/plugins/resources.h"
#include "zx/desktop/scopes.h"

namespace zx::desktop {

// An image of RGBA pixels (rows top to bottom, 4 bytes a pixel).
class ImageResource : public Resource {
 public:
  ImageResource(int width, int height, std::string rgba)
      : width_(width), height_(height), rgba_(std::move(rgba)) {}
  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& rgba() const { return rgba_; }

 private:
  const int width_;
  const int height_;
  const std::string rgba_;
};

// Decodes an image file's bytes (PNG, ICO, JPEG, …) into RGBA pixels.
Result<std::shared_ptr<ImageResource>> DecodeImage(std::string_view bytes);

// Sends an event to one page; the default sends it through the invocation's application.
using PageEventSink = std::function<void(const std::string& view, const std::string& event,
                                         const boost::json::value& payload)>;

std::shared_ptr<Plugin> MakeResourcesPlugin();
// Images read from a path must be in the file-system scope.
std::shared_ptr<Plugin> MakeImagePlugin(std::shared_ptr<PathScope> scope);
// Activations of an item reach the page that made it as "menu://event/<handler>" with the
// item's id, where <handler> is the number given as `handler` when the item was made.
std::shared_ptr<Plugin> MakeMenuPlugin(std::shared_ptr<PathScope> scope, PageEventSink sink = {});
// Clicks reach the page as "tray://event/<handler>" with {type, id, button, position}.
std::shared_ptr<Plugin> MakeTrayPlugin(std::shared_ptr<PathScope> scope, PageEventSink sink = {});
std::shared_ptr<Plugin> MakeWebviewPlugin();

// The window queries of "plugin:window|…" that read a window's state (sizes, positions,
// monitors, flags, title, theme). False for a command that is none of them.
bool HandleWindowQuery(std::string_view command, zx::app::Invocation& inv,
                       const std::string& label);

}  // namespace zx::desktop
