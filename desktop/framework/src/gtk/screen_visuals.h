#pragma once

#include <array>
#include <optional>

namespace zx::app::gtk {

// GTK takes the visuals of its windows from a cache on the X server's root window (GDK_VISUALS),
// which the first GTK program there with GL writes: GLX visuals other than the screen's own, and
// read even when this process uses no GL. On an X server without a GPU the secondary windows on
// them (dialogs, menus, popups) can stay black. For the life of the holder, around the toolkit's
// opening of its display, the cache names the screen's own visual, whatever was cached; then it
// is put back as it was, for the other programs. Nothing happens where GTK opens no X display
// (GDK_BACKEND names another backend, or a Wayland compositor answers).
// Whether a Wayland compositor answers on WAYLAND_DISPLAY, as GTK finds it: GTK opens X11
// otherwise.
bool WaylandCompositorAnswers();

class ScreenVisualsAtOpen {
 public:
  ScreenVisualsAtOpen();
  ~ScreenVisualsAtOpen();
  ScreenVisualsAtOpen(const ScreenVisualsAtOpen&) = delete;
  ScreenVisualsAtOpen& operator=(const ScreenVisualsAtOpen&) = delete;

 private:
  void Write(std::array<long, 2> ids);

  void* display_ = nullptr;
  unsigned long root_ = 0;
  unsigned long atom_ = 0;
  std::optional<std::array<long, 2>> cached_;
};

}  // namespace zx::app::gtk
