// The read-only window queries of "plugin:window|…": sizes, positions, monitors, flags, title
// and theme.
#include <cstdint>

#include <boost/json.hpp>

#include "core_support.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;
using namespace internal;

// A null monitor becomes JSON null, so callers can pass on what GDK gave them without a check. GDK
// measures geometry and work area in application pixels, and both are multiplied by this monitor's
// own scale factor: 1920 by 1080 at scale 2 is reported as 3840 by 2160.
json::value MonitorJson(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  auto rect = [s](const GdkRectangle& r) {
    return json::object{{"position", json::object{{"x", r.x * s}, {"y", r.y * s}}},
                        {"size", json::object{{"width", r.width * s}, {"height", r.height * s}}}};
  };
  json::object out = rect(g);
  out["name"] = model ? json::value(model) : json::value(nullptr);
  out["workArea"] = rect(w);
  out["scaleFactor"] = s;
  return out;
}

// What every query reads: the window, its widget, its GDK window (null before it is shown), its
// display and scale, and its state.
struct WindowQuery {
  const json::object& args;
  GtkWindow* native;
  GtkWidget* widget;
  GdkWindow* gw;
  GdkDisplay* display;
  int scale;
  // Zero while there is no GDK window, so the state queries then answer false.
  GdkWindowState state;
};

struct Query {
  std::string_view name;
  json::value (*run)(const WindowQuery&);
};

json::value Point(std::int64_t x, std::int64_t y) { return json::object{{"x", x}, {"y", y}}; }
json::value Size(std::int64_t w, std::int64_t h) {
  return json::object{{"width", w}, {"height", h}};
}

// Position and size including the decorations of the window manager. GDK needs a real window here,
// so callers test q.gw first.
GdkRectangle Frame(const WindowQuery& q) {
  GdkRectangle frame{0, 0, 0, 0};
  gdk_window_get_frame_extents(q.gw, &frame);
  return frame;
}

// Serves both is_resizable and is_maximizable, so a window of fixed size is also reported as one
// that cannot be maximized.
json::value Resizable(const WindowQuery& q) {
  return json::value(static_cast<bool>(gtk_window_get_resizable(q.native)));
}

// The lambdas capture nothing, which lets them be stored as plain function pointers; what they
// need to know of the window has to come through WindowQuery.
const Query kQueries[] = {
    {"scale_factor", [](const WindowQuery& q) { return json::value(double(q.scale)); }},
    {"inner_position",
     [](const WindowQuery& q) {
       // Stays at (0, 0) while there is no GDK window. Otherwise the origin in screen coordinates
       // is scaled: (100, 50) at scale 2 gives (200, 100).
       int x = 0, y = 0;
       if (q.gw) gdk_window_get_origin(q.gw, &x, &y);
       return Point(x * q.scale, y * q.scale);
     }},
    {"outer_position",
     [](const WindowQuery& q) {
       int x = 0, y = 0;
       if (q.gw) {
         GdkRectangle frame = Frame(q);
         x = frame.x;
         y = frame.y;
       }
       return Point(x * q.scale, y * q.scale);
     }},
    {"inner_size",
     [](const WindowQuery& q) {
       return Size(gtk_widget_get_allocated_width(q.widget) * q.scale,
                   gtk_widget_get_allocated_height(q.widget) * q.scale);
     }},
    {"outer_size",
     [](const WindowQuery& q) {
       // The allocation is the fallback while there is no GDK window; after that the frame
       // replaces it.
       int w = gtk_widget_get_allocated_width(q.widget),
           h = gtk_widget_get_allocated_height(q.widget);
       if (q.gw) {
         GdkRectangle frame = Frame(q);
         w = frame.width;
         h = frame.height;
       }
       return Size(w * q.scale, h * q.scale);
     }},
    {"is_focused",
     [](const WindowQuery& q) {
       return json::value(static_cast<bool>(gtk_window_is_active(q.native)));
     }},
    {"is_decorated",
     [](const WindowQuery& q) {
       return json::value(static_cast<bool>(gtk_window_get_decorated(q.native)));
     }},
    {"is_resizable", &Resizable},
    {"is_maximizable", &Resizable},
    {"is_minimizable", [](const WindowQuery&) { return json::value(true); }},
    {"is_closable",
     [](const WindowQuery& q) {
       return json::value(static_cast<bool>(gtk_window_get_deletable(q.native)));
     }},
    {"is_enabled",
     [](const WindowQuery& q) {
       return json::value(static_cast<bool>(gtk_widget_is_sensitive(q.widget)));
     }},
    {"title",
     [](const WindowQuery& q) {
       // GTK returns null for a window whose title was never set, and a JSON string must not be
       // built from a null pointer.
       const char* t = gtk_window_get_title(q.native);
       return json::value(t ? t : "");
     }},
    {"current_monitor",
     [](const WindowQuery& q) {
       return MonitorJson(q.gw ? gdk_display_get_monitor_at_window(q.display, q.gw) : nullptr);
     }},
    {"primary_monitor",
     [](const WindowQuery& q) {
       // Some setups name no primary monitor. The first one stands in then, and the answer is null
       // only if the display has no monitor.
       GdkMonitor* m = gdk_display_get_primary_monitor(q.display);
       if (!m && gdk_display_get_n_monitors(q.display) > 0)
         m = gdk_display_get_monitor(q.display, 0);
       return MonitorJson(m);
     }},
    {"monitor_from_point",
     [](const WindowQuery& q) {
       auto num = [&](const char* k) {
         // A missing or non-numeric coordinate counts as 0.
         const auto* v = Arg(q.args, k);
         return v && v->is_number() ? v->to_number<double>() : 0.0;
       };
       // The caller's point is in scaled pixels while GDK's geometry is not, so it is divided by
       // the window's scale and the fraction is cut: 2001 at scale 2 becomes 1000.
       int x = static_cast<int>(num("x") / q.scale), y = static_cast<int>(num("y") / q.scale);
       GdkMonitor* found = nullptr;
       for (int i = 0; i < gdk_display_get_n_monitors(q.display); ++i) {
         GdkMonitor* m = gdk_display_get_monitor(q.display, i);
         GdkRectangle g;
         gdk_monitor_get_geometry(m, &g);
         // Right and bottom edges are exclusive: with x 0 and width 1920, 1919 is inside and 1920
         // belongs to the neighbour. The loop runs on after a match, so among overlapping monitors
         // the last one wins.
         if (x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height) found = m;
       }
       return MonitorJson(found);
     }},
    {"available_monitors",
     [](const WindowQuery& q) {
       json::array out;
       for (int i = 0; i < gdk_display_get_n_monitors(q.display); ++i)
         out.push_back(MonitorJson(gdk_display_get_monitor(q.display, i)));
       return json::value(std::move(out));
     }},
    {"cursor_position",
     [](const WindowQuery& q) {
       int x = 0, y = 0;
       if (GdkSeat* seat = gdk_display_get_default_seat(q.display)) {
         if (GdkDevice* p = gdk_seat_get_pointer(seat)) gdk_device_get_position(p, nullptr, &x, &y);
       }
       return Point(x * q.scale, y * q.scale);
     }},
    {"theme",
     [](const WindowQuery&) {
       gboolean dark = FALSE;
       gchar* theme = nullptr;
       // g_object_get hands out a copy of the theme name, which g_free below releases; the final
       // nullptr ends the property list.
       g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                    "gtk-theme-name", &theme, nullptr);
       // Either the preference or the theme name is enough, so "Adwaita-dark" counts as dark
       // without the preference. Only the spellings "dark" and "Dark" are matched.
       bool is_dark = dark ||
                      (theme && std::string_view(theme).find("dark") != std::string_view::npos) ||
                      (theme && std::string_view(theme).find("Dark") != std::string_view::npos);
       g_free(theme);
       return json::value(is_dark ? "dark" : "light");
     }},
    {"is_always_on_top",
     [](const WindowQuery& q) { return json::value((q.state & GDK_WINDOW_STATE_ABOVE) != 0); }},
    {"is_minimized",
     [](const WindowQuery& q) { return json::value((q.state & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
    {"is_fullscreen",
     [](const WindowQuery& q) {
       return json::value((q.state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
     }},
};

}  // namespace

// False means only that the name is not in kQueries, and the invocation is then left unanswered
// for the caller. True means it has been resolved or rejected here.
bool HandleWindowQuery(std::string_view command, zx::app::Invocation& inv,
                       const std::string& label) {
  const Query* query = FindCommand(kQueries, command);
  if (!query) return false;
  auto app = inv.app();
  zx::app::Window* window = app.GetWindow(label);
  auto* native = window ? static_cast<GtkWindow*>(window->native_window()) : nullptr;
  if (!native) {
    inv.Reject(json::value("window not found"));
    return true;
  }
  GtkWidget* widget = GTK_WIDGET(native);
  GdkWindow* gw = gtk_widget_get_window(widget);
  const WindowQuery q{inv.args(),
                      native,
                      widget,
                      gw,
                      gtk_widget_get_display(widget),
                      gtk_widget_get_scale_factor(widget),
                      gw ? gdk_window_get_state(gw) : GdkWindowState(0)};
  inv.Resolve(query->run(q));
  return true;
}

}  // namespace zx::desktop
