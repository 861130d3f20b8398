#include "gtk/screen_visuals.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "zx/app/display.h"

namespace zx::app::gtk {

namespace {
::Display* Dpy(void* d) { return static_cast<::Display*>(d); }
}  // namespace

bool WaylandCompositorAnswers() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  std::string path = name;
  if (path[0] != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

ScreenVisualsAtOpen::ScreenVisualsAtOpen() {
  // GTK opens Wayland only where a compositor answers on WAYLAND_DISPLAY; a name left over from
  // another session (su, sudo -E, tmux, a remote shell) has it fall back to X11, which needs this.
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend ? !std::string_view(backend).starts_with("x11") : WaylandCompositorAnswers()) return;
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

namespace zx::app {

bool OpenDisplayForDialogs() {
  // The dialogs need no GL; the environment is put back for whatever the process starts later.
  const char* gl = std::getenv("GDK_GL");
  const std::string kept = gl ? gl : "";
  ::setenv("GDK_GL", "disable", 1);
  bool opened;
  {
    gtk::ScreenVisualsAtOpen screen_visuals;
    opened = gtk_init_check(nullptr, nullptr);
  }
  if (gl) {
    ::setenv("GDK_GL", kept.c_str(), 1);
  } else {
    ::unsetenv("GDK_GL");
  }
  return opened;
}

}  // namespace zx::app
