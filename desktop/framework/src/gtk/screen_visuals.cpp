#include "gtk/screen_visuals.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <string_view>

namespace zx::app::gtk {

namespace {
::Display* Dpy(void* d) { return static_cast<::Display*>(d); }
}  // namespace

ScreenVisualsAtOpen::ScreenVisualsAtOpen() {
  const char* backend = std::getenv("GDK_BACKEND");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (backend ? !std::string_view(backend).starts_with("x11") : (wayland && *wayland)) return;
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  display_ = display;
  root_ = DefaultRootWindow(display);
  atom_ = XInternAtom(display, "GDK_VISUALS", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, root_, atom_, 0, 2, False, XA_INTEGER, &type, &format, &items,
                         &after, &data) == Success &&
      type == XA_INTEGER && format == 32 && items == 2) {
    const auto* ids = reinterpret_cast<const long*>(data);
    cached_ = std::array<long, 2>{ids[0], ids[1]};
  }
  if (data) XFree(data);
  // The screen's own visual for the windows. None is named for translucent windows: the toolkit
  // then picks theirs among the screen's visuals, as it does without GL.
  Visual* own = DefaultVisual(display, DefaultScreen(display));
  Write({static_cast<long>(XVisualIDFromVisual(own)), 0});
}

ScreenVisualsAtOpen::~ScreenVisualsAtOpen() {
  if (!display_) return;
  if (cached_) {
    Write(*cached_);
  } else {
    XDeleteProperty(Dpy(display_), root_, atom_);
  }
  XCloseDisplay(Dpy(display_));
}

void ScreenVisualsAtOpen::Write(std::array<long, 2> ids) {
  XChangeProperty(Dpy(display_), root_, atom_, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(ids.data()), 2);
  XSync(Dpy(display_), False);
}

}  // namespace zx::app::gtk
