// Small plugins: process, shell, os, log, launch at login, deep links, app, window, event.
#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/json.hpp>

#include "zx/app/log.h"
#include "zx/base/atomic_file.h"
#include "zx/base/split.h"
#include "zx/base/subprocess.h"
#include "zx/desktop/deep_link.h"
#include "zx/desktop/plugins/core_plugins.h"
#include "zx/desktop/plugins/plugins.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;

// Starts `argv` without a shell and without waiting for it (the child is reaped in the
// background), with `set_env` over this process's environment.
Status SpawnDetached(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& set_env = {}) {
  // `argv` must not be empty: its first element is the program and is also named in the error
  // text.
  Subprocess spawn(argv);
  for (const auto& [name, value] : set_env) spawn.SetEnv(name, value);
  auto child = spawn.Start();
  if (!child) {
    // A zero errno means the failure did not come from a system call, so the child's own error
    // text is used instead.
    const int err = child.error().sys_errno();
    return Error(std::string("failed to start ") + argv[0] + ": " +
                 (err != 0 ? std::string(std::strerror(err)) : child.error().what()));
  }
  child->Detach();
  return Ok();
}

// Follows the kernel's link to the running binary; an empty string means the link could not be
// read, which the restart command checks for.
std::string SelfExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The kernel separates the arguments with NUL bytes, so splitting there keeps an argument with
// spaces in one piece.
std::vector<std::string> SelfArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return SplitOn(all, '\0');
}

// Ends or restarts the program. As in the other plugins here, Handle returns false for a command
// it does not know and leaves the invocation unanswered; true means it was resolved or rejected.
class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    if (command == "exit") {
      int code = 0;
      if (const auto* c = Arg(inv.args(), "code"); c && c->is_number()) code = c->to_number<int>();
      // The answer is given before Exit is called, since the exit may leave no chance to give it
      // later. A missing or non-numeric code exits with 0.
      inv.Resolve(nullptr);
      inv.app().Exit(code);
      return true;
    }
    if (command == "restart") {
      auto args = SelfArgs();
      std::string exe = SelfExe();
      if (exe.empty() || args.empty()) {
        inv.Reject(json::value("failed to find the running program"));
        return true;
      }
      // The first argument may be a bare name or a relative path. The resolved path starts the
      // same binary whatever the search path or working folder is, while the other arguments are
      // passed on unchanged.
      args[0] = exe;
      // The new instance waits for this one to end instead of handing over to it.
      if (Status s = SpawnDetached(args, {{std::string(kRestartEnv), "1"}}); !s) {
        // A failed start returns before Exit, so the running instance stays up.
        inv.Reject(json::value(s.error().what()));
        return true;
      }
      inv.Resolve(nullptr);
      inv.app().Exit(0);
      return true;
    }
    return false;
  }
};

// Hands links to the desktop's own opener. The execute command starts nothing: each of its paths
// ends in a rejection.
class ShellPlugin : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted& g) override {
    if (command == "open") {
      std::string target = StringArg(inv.args(), "path");
      std::string lower = target;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Requiring one of these schemes at the very start keeps out local paths and file links, and
      // also a target with a leading dash that the opener would read as an option.
      if (!(lower.starts_with("http://") || lower.starts_with("https://") ||
            lower.starts_with("mailto:") || lower.starts_with("tel:"))) {
        inv.Reject(json::value("Scoped shell IO error: opening " + target + " is not allowed"));
        return true;
      }
#ifdef __APPLE__
      Status s = SpawnDetached({"open", target});
#else
      // The target is a single argument and no shell sees it, so an "&" in a query needs no
      // quoting. Success means the opener was started, not that the link was opened.
      Status s = SpawnDetached({"xdg-open", target});
#endif
      if (s)
        inv.Resolve(nullptr);
      else
        inv.Reject(json::value(s.error().what()));
      return true;
    }
    if (command == "execute") {
      std::string program = StringArg(inv.args(), "program");
      bool allowed = false;
      // The names in the granted command scope decide which of the two rejections below the page
      // gets.
      for (const auto& v : g.command_scope.allow) {
        if (v.is_object() && StringArg(v.as_object(), "name") == program) allowed = true;
      }
      if (!allowed) {
        inv.Reject(json::value("program not allowed on the configured shell scope: " + program));
        return true;
      }
      inv.Reject(json::value("running programs is not available"));
      return true;
    }
    return false;
  }
};

// Answers from fixed values, the kernel's uname data (machine for "arch", release for "version")
// and, for the locale, the environment.
class OsPlugin : public Plugin {
 public:
  std::string_view name() const override { return "os"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    struct utsname u {};
    ::uname(&u);
    if (command == "platform")
      inv.Resolve(json::value("linux"));
    else if (command == "os_type")
      inv.Resolve(json::value("linux"));
    else if (command == "family")
      inv.Resolve(json::value("unix"));
    else if (command == "arch")
      inv.Resolve(json::value(u.machine));
    else if (command == "version")
      inv.Resolve(json::value(u.release));
    else if (command == "exe_extension")
      inv.Resolve(json::value(""));
    else if (command == "locale") {
      // LC_ALL overrides LANG, and an empty variable counts as unset.
      const char* lang = std::getenv("LC_ALL");
      if (!lang || !*lang) lang = std::getenv("LANG");
      std::string l = lang ? lang : "";
      // Turns the POSIX form into a language tag: "en_US.UTF-8" loses its encoding to become
      // "en_US", then "en-US". Without a dot, find gives npos and the whole text is kept.
      l = l.substr(0, l.find('.'));
      for (auto& c : l)
        if (c == '_') c = '-';
      // "C" and "POSIX" name no language, so the page gets null, as it does when nothing is set.
      // "C.UTF-8" ends here too, its encoding being cut off already.
      if (l.empty() || l == "C" || l == "POSIX")
        inv.Resolve(nullptr);
      else
        inv.Resolve(json::value(l));
    } else {
      return false;
    }
    return true;
  }
};

class LogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "log"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    if (command != "log") return false;
    // A missing or non-numeric level logs as info. Numbers outside 1 to 5 go to the nearest end: 0
    // is trace, 9 is error.
    int level = 3;
    if (const auto* l = Arg(inv.args(), "level"); l && l->is_number()) level = l->to_number<int>();
    // The page's levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
    zx::app::LogLevel lv = level <= 1   ? zx::app::LogLevel::kTrace
                           : level == 2 ? zx::app::LogLevel::kDebug
                           : level == 3 ? zx::app::LogLevel::kInfo
                           : level == 4 ? zx::app::LogLevel::kWarn
                                        : zx::app::LogLevel::kError;
    // The prefix marks lines that come from the page: location "main" logs under "webview:main",
    // and no location under plain "webview".
    std::string location = StringArg(inv.args(), "location");
    zx::app::Log(lv, location.empty() ? "webview" : "webview:" + location,
                 StringArg(inv.args(), "message"));
    inv.Resolve(nullptr);
    return true;
  }
};

// Launch at login is nothing but the presence of one desktop entry file. No state is kept in
// memory, so a file removed by hand is noticed at the next is_enabled.
class AutostartPlugin : public Plugin {
 public:
  explicit AutostartPlugin(std::string file) : file_(std::move(file)) {}
  std::string_view name() const override { return "autostart"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    std::error_code ec;
    if (command == "is_enabled") {
      // With `ec` given, exists does not throw; a path that cannot be examined is reported as not
      // enabled.
      inv.Resolve(json::value(std::filesystem::exists(file_, ec)));
    } else if (command == "enable") {
      // The folder may not exist yet on a new account. Its error code is not looked at; the write
      // below decides the answer.
      std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), ec);
      std::string exe = SelfExe();
      // The program path stands in quotes so that a folder name with spaces stays part of one
      // argument. Enabling again rewrites the entry with the current path, which matters after the
      // program has moved.
      std::string entry =
          "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Zephranox\nComment=Zephranox "
          "startup script\nExec=\"" +
          exe + "\" --auto-launch\nStartupNotify=false\nTerminal=false\n";
      if (Status s = zx::WriteFileAtomic(file_, entry); !s)
        inv.Reject(json::value(s.error().what()));
      else
        inv.Resolve(nullptr);
    } else if (command == "disable") {
      // Removing a file that is not there sets no error, so disabling twice succeeds.
      std::filesystem::remove(file_, ec);
      if (ec)
        inv.Reject(json::value(ec.message()));
      else
        inv.Resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }

 private:
  std::string file_;
};

class DeepLinkPlugin : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    if (command != "get_current") return false;
    auto current = CurrentDeepLinks();
    // The page gets null, not an empty list, when there is no link.
    if (current.empty()) {
      inv.Resolve(nullptr);
    } else {
      json::array out;
      for (auto& u : current) out.push_back(json::string(u));
      inv.Resolve(std::move(out));
    }
    return true;
  }
};

// Reports the program's identity from the configuration. The listener commands are accepted and
// answered with null without recording anything.
class AppPlugin : public Plugin {
 public:
  explicit AppPlugin(const BuiltInConfig& c) : config_(c) {}
  std::string_view name() const override { return "app"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    if (command == "version")
      inv.Resolve(json::value(config_.version));
    else if (command == "name")
      inv.Resolve(json::value(config_.product_name));
    else if (command == "identifier")
      inv.Resolve(json::value(config_.identifier));
    else if (command == "framework_version")
      inv.Resolve(json::value("1.0.0"));
    else if (command == "bundle_type")
      inv.Resolve(nullptr);
    else if (command == "register_listener" || command == "remove_listener")
      inv.Resolve(nullptr);
    else
      return false;
    return true;
  }

 private:
  // A reference, not a copy: the configuration given to MakeAppPlugin must outlive the plugin.
  const BuiltInConfig& config_;
};

}  // namespace

// The toolkit window of a configured window, found by its title (platform layer: the framework
// does not hand out its native windows). Main thread only.
GtkWindow* ToplevelByTitle(const std::string& title);

namespace {

// Works on windows by two routes: closing, visibility and the list of labels go through the
// framework's app object, while dragging and maximizing need the GTK window that Native finds by
// title.
class WindowPlugin : public Plugin {
 public:
  explicit WindowPlugin(std::map<std::string, std::string> titles) : titles_(std::move(titles)) {}
  std::string_view name() const override { return "window"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    std::string label = StringArg(inv.args(), "label");
    // A call without a label means the window it came from.
    if (label.empty()) label = inv.caller().window_label;
    auto app = inv.app();
    if (command == "close") {
      // Invocations arrive on the main thread.
      if (auto* w = app.GetWindow(label)) w->Close();
      inv.Resolve(nullptr);
    } else if (command == "is_visible") {
      auto* w = app.GetWindow(label);
      // An unknown label reads as not visible rather than as an error.
      inv.Resolve(json::value(w && w->IsVisible()));
    } else if (command == "start_dragging") {
      // The page's drag region: the window follows the pointer while the button is held.
      if (GtkWindow* w = Native(label)) {
        // The invocation carries no pointer event, so the position is asked of the seat's pointer
        // device. The move needs root coordinates, which gdk_device_get_position gives; button 1
        // is the primary one.
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
        int x = 0, y = 0;
        if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
          gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
      }
      // Also resolved when no native window was found; the drag is then simply skipped.
      inv.Resolve(nullptr);
    } else if (command == "is_maximized") {
      GtkWindow* w = Native(label);
      inv.Resolve(json::value(w && gtk_window_is_maximized(w)));
    } else if (command == "get_all_windows") {
      json::array out;
      for (auto& l : app.WindowLabels()) out.push_back(json::string(l));
      inv.Resolve(std::move(out));
    } else if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
      // Unlike dragging or is_maximized, the toggle rejects when the window is missing.
      GtkWindow* w = Native(label);
      if (!w) {
        inv.Reject(json::value("window not found"));
        return true;
      }
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
      inv.Resolve(nullptr);
    } else {
      // Remaining commands go to HandleWindowQuery with the label already settled, and its result
      // becomes this method's.
      return HandleWindowQuery(command, inv, label);
    }
    return true;
  }

 private:
  // Goes from label to configured title to toplevel. Null comes back for an unknown label, an
  // empty title, or when no toplevel bears that title now, so callers must check. The title shown
  // must stay equal to the configured one for the lookup to work.
  GtkWindow* Native(const std::string& label) {
    auto it = titles_.find(label);
    return it == titles_.end() || it->second.empty() ? nullptr : ToplevelByTitle(it->second);
  }
  std::map<std::string, std::string> titles_;  // window label -> configured title
};

// Passes page events on through the app object; it keeps no list of listeners itself.
class EventPlugin : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    const auto& a = inv.args();
    // An absent payload is sent as null, so emit and emit_to have a value to pass in each case.
    const json::value payload = Arg(a, "payload") ? *Arg(a, "payload") : json::value(nullptr);
    std::string event = StringArg(a, "event");
    if (command == "emit") {
      inv.app().Emit(event, payload);
    } else if (command == "emit_to") {
      std::string target = StringArg(a, "target");
      // The target comes as a plain string or as an object with a label: "main" and {"label":
      // "main"} both address "main".
      if (const auto* t = Arg(a, "target"); t && t->is_object())
        target = StringArg(t->as_object(), "label");
      inv.app().EmitTo(target, event, payload);
    } else if (command == "listen") {
      // Events reach every own page through the page API's listen; the call only names the
      // registration.
      static std::atomic<std::uint64_t> next{1};
      // The counter is shared by the whole process and atomic, so ids do not repeat between pages:
      // the first call gets 1, the next 2. Returning here skips the null answer below.
      inv.Resolve(json::value(next++));
      return true;
    } else if (command == "unlisten") {
    } else {
      return false;
    }
    // The shared answer of emit, emit_to and unlisten.
    inv.Resolve(nullptr);
    return true;
  }
};

}  // namespace

std::string DefaultAutostartFile() {
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_CONFIG_HOME counts as unset. With HOME=/home/u the result is
  // /home/u/.config/autostart/zephranox.desktop.
  std::string base = cfg && *cfg ? cfg : std::string(home ? home : "") + "/.config";
  return base + "/autostart/zephranox.desktop";
}

// The plugin classes are local to this file, so these functions are how other code obtains them,
// seen only as Plugin.
std::shared_ptr<Plugin> MakeProcessPlugin() { return std::make_shared<ProcessPlugin>(); }
std::shared_ptr<Plugin> MakeShellPlugin() { return std::make_shared<ShellPlugin>(); }
std::shared_ptr<Plugin> MakeOsPlugin() { return std::make_shared<OsPlugin>(); }
std::shared_ptr<Plugin> MakeLogPlugin() { return std::make_shared<LogPlugin>(); }
std::shared_ptr<Plugin> MakeAutostartPlugin(std::string file) {
  return std::make_shared<AutostartPlugin>(std::move(file));
}
std::shared_ptr<Plugin> MakeDeepLinkPlugin() { return std::make_shared<DeepLinkPlugin>(); }
std::shared_ptr<Plugin> MakeAppPlugin(const BuiltInConfig& c) {
  return std::make_shared<AppPlugin>(c);
}
GtkWindow* ToplevelByTitle(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    // GTK returns null for a window without a title, which must be ruled out before the
    // comparison. If several windows share the title, the first in GTK's list wins.
    if (t && title == t) {
      found = GTK_WINDOW(l->data);
      break;
    }
  }
  // Only the list belongs to the caller; its windows carry no added reference. The result is
  // therefore borrowed and should be used at once, not stored.
  g_list_free(all);
  return found;
}

std::shared_ptr<Plugin> MakeWindowPlugin(const BuiltInConfig& config) {
  std::map<std::string, std::string> titles;
  // The titles are copied, so this plugin does not depend on the configuration's lifetime. Should
  // a label occur twice, the later window's title replaces the earlier one.
  for (const auto& w : config.windows) titles[w.label] = w.title;
  return std::make_shared<WindowPlugin>(std::move(titles));
}
std::shared_ptr<Plugin> MakeEventPlugin() { return std::make_shared<EventPlugin>(); }

}  // namespace zx::desktop
