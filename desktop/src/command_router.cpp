/*
 * Maps a command name to a table entry, extracts its arguments and passes the result of the shell
 * call to the caller's answer. Dispatch picks one of three ways: get_cwd runs on the calling
 * thread, terminal input and reads go through a queue with one key per session and direction, and
 * the others are spawned at once. The queue keeps a map entry for a key exactly as long as a drain
 * is responsible for it, which is what makes its tasks run one after another.
 */
#include "command_router.h"

#include <array>
#include <exception>
#include <optional>

#include "command_args.h"

namespace app_lib {
namespace {

using Args = CommandArgs;
using Run = Reply (*)(ShellCommands&, const Args&);

// Early return of the first failed extraction.
#define ZX_ARG(var, expr)               \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)

// Shared by creating a pane and moving it, which take the same four numbers. Extraction stops at
// the first failure, so the order of the lines decides which error the page sees when several
// arguments are wrong. The initial address is looked at only when creating.
Reply RunRect(ShellCommands& c, const Args& a, bool create) {
  ZX_ARG(id, a.Text("sessionId"));
  std::optional<std::string> url;
  if (create) {
    ZX_ARG(u, a.OptText("initialUrl"));
    url = std::move(u);
  }
  ZX_ARG(x, a.Number("x"));
  ZX_ARG(y, a.Number("y"));
  ZX_ARG(w, a.Number("width"));
  ZX_ARG(h, a.Number("height"));
  PaneRect rect{x, y, w, h};
  return create ? c.create_browser_webview(id, url, rect) : c.update_browser_bounds(id, rect);
}

// Taking the member function as a template argument yields a plain function for each command,
// which fits the Run pointer in the table without any captured state.
template <Reply (ShellCommands::*M)(const std::string&)>
Reply BySession(ShellCommands& c, const Args& a) {
  ZX_ARG(id, a.Text("sessionId"));
  return (c.*M)(id);
}

struct Command {
  std::string_view name;
  Run run;
};

// The lambdas here capture nothing, so they convert to Run. A command added needs the array size
// raised and, if its name has a new length, that length added in Match. The table lives as long as
// the program, so tasks may keep pointers into it.
const std::array<Command, 27> kCommands = {{
    {"get_cwd", [](ShellCommands& c, const Args&) { return c.get_cwd(); }},
    {"complete_initialization",
     [](ShellCommands& c, const Args&) { return c.complete_initialization(); }},
    {"splash_wait",
     [](ShellCommands& c, const Args& a) -> Reply {
       ZX_ARG(until, a.Text("until"));
       ZX_ARG(ms, a.Number("ms"));
       return c.splash_wait(until, ms);
     }},
    {"create_local_shell",
     [](ShellCommands& c, const Args& a) -> Reply {
       ZX_ARG(name, a.OptText("name"));
       ZX_ARG(cols, a.OptU16("cols"));
       ZX_ARG(rows, a.OptU16("rows"));
       ZX_ARG(initial, a.OptText("initialCommand"));
       ZX_ARG(shell, a.OptText("shellPath"));
       ZX_ARG(kubeconfig, a.OptText("kubeconfig"));
       ZX_ARG(context, a.OptText("context"));
       return c.create_local_shell({name, cols, rows, initial, shell, kubeconfig, context});
     }},
    {"read_from_pty", BySession<&ShellCommands::read_from_pty>},
    {"write_to_pty",
     [](ShellCommands& c, const Args& a) -> Reply {
       ZX_ARG(id, a.Text("sessionId"));
       ZX_ARG(data, a.Text("data"));
       return c.write_to_pty(id, data);
     }},
    {"resize_pty",
     [](ShellCommands& c, const Args& a) -> Reply {
       ZX_ARG(id, a.Text("sessionId"));
       ZX_ARG(cols, a.U16("cols"));
       ZX_ARG(rows, a.U16("rows"));
       return c.resize_pty(id, cols, rows);
     }},
    {"close_session", BySession<&ShellCommands::close_session>},
    {"close_all_sessions", [](ShellCommands& c, const Args&) { return c.close_all_sessions(); }},
    {"rename_session",
     [](ShellCommands& c, const Args& a) -> Reply {
       ZX_ARG(id, a.Text("sessionId"));
       ZX_ARG(name, a.Text("newName"));
       return c.rename_session(id, name);
     }},
    {"get_all_sessions", [](ShellCommands& c, const Args&) { return c.get_all_sessions(); }},
    {"get_available_profiles",
     [](ShellCommands& c, const Args&) { return c.get_available_profiles(); }},
    {"launch_external_terminal",
     [](ShellCommands& c, const Args& a) -> Reply {
       ZX_ARG(type, a.Text("terminalType"));
       ZX_ARG(dir, a.OptText("workingDirectory"));
       ZX_ARG(cmd, a.OptText("command"));
       return c.launch_external_terminal(type, dir, cmd);
     }},
    {"create_browser_webview", [](ShellCommands& c, const Args& a) { return RunRect(c, a, true); }},
    {"update_browser_bounds", [](ShellCommands& c, const Args& a) { return RunRect(c, a, false); }},
    {"show_browser_webview", BySession<&ShellCommands::show_browser_webview>},
    {"hide_browser_webview", BySession<&ShellCommands::hide_browser_webview>},
    {"close_browser_webview", BySession<&ShellCommands::close_browser_webview>},
    {"browser_navigate",
     [](ShellCommands& c, const Args& a) -> Reply {
       ZX_ARG(id, a.Text("sessionId"));
       ZX_ARG(url, a.Text("url"));
       return c.browser_navigate(id, url);
     }},
    {"browser_go_back", BySession<&ShellCommands::browser_go_back>},
    {"browser_go_forward", BySession<&ShellCommands::browser_go_forward>},
    {"browser_reload", BySession<&ShellCommands::browser_reload>},
    {"browser_set_zoom",
     [](ShellCommands& c, const Args& a) -> Reply {
       ZX_ARG(id, a.Text("sessionId"));
       ZX_ARG(zoom, a.Number("zoomLevel"));
       return c.browser_set_zoom(id, zoom);
     }},
    {"browser_open_devtools", BySession<&ShellCommands::browser_open_devtools>},
    {"get_browser_url", BySession<&ShellCommands::get_browser_url>},
    {"get_network_status", [](ShellCommands& c, const Args&) { return c.get_network_status(); }},
    {"start_network_monitoring",
     [](ShellCommands& c, const Args&) { return c.start_network_monitoring(); }},
}};

#undef ZX_ARG

// Selects by length first, then compares the names of that length byte for byte.
const Command* Match(std::string_view name) {
  // A length not listed here is refused before the table is searched, so "get_cwdx" with 8 letters
  // fails at once. A table name whose length is missing from the list would never be found.
  switch (name.size()) {
    case 7:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 18:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
      break;
    default:
      return nullptr;
  }
  for (const auto& c : kCommands) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

// Turns an exception from extraction or from the command into an error reply, so that the caller
// always has something to answer with. CommandArgs only refers to args, which therefore has to
// live until run returns.
Reply RunGuarded(const Command& c, ShellCommands& commands, const boost::json::object& args) {
  try {
    return c.run(commands, CommandArgs(c.name, args));
  } catch (const std::exception& e) {
    return zx::Error(std::string("command ") + std::string(c.name) + " failed: " + e.what());
  } catch (...) {
    return zx::Error("command " + std::string(c.name) + " failed");
  }
}

}  // namespace

// The first task for a key creates the map entry and starts a drain; later ones are only appended.
// If B is posted while A runs, inserted is false and the drain that runs A goes on to B. The drain
// holds a shared pointer to the queue, so the queue must itself be owned by one.
void KeyedSerialQueue::Post(const std::string& key, std::function<void()> task) {
  bool start;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = pending_.try_emplace(key);
    it->second.push_back(std::move(task));
    start = inserted;
  }
  // Started after the lock is released: a spawn function that runs the task on the spot would
  // otherwise lock mu_ a second time.
  if (start) spawn_([self = shared_from_this(), key] { self->Drain(key); });
}

void KeyedSerialQueue::Drain(const std::string& key) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(key);
      if (it == pending_.end()) return;
      // The test for emptiness and the removal happen under one lock. A concurrent Post therefore
      // either adds its task before the test, and this drain takes it, or finds no entry and
      // starts a new drain; no task is left behind.
      if (it->second.empty()) {
        pending_.erase(it);
        return;
      }
      task = std::move(it->second.front());
      it->second.pop_front();
    }
    try {
      // Runs without the lock, so a slow task holds up its own key and not a Post or the drains of
      // other keys.
      task();
    } catch (...) {
      // A task answers its own failures; nothing may end the drain.
    }
  }
}

CommandRouter::CommandRouter(std::shared_ptr<ShellCommands> commands, Spawn spawn)
    : commands_(std::move(commands)),
      spawn_(spawn),
      terminal_queue_(std::make_shared<KeyedSerialQueue>(spawn)) {}

bool CommandRouter::Knows(std::string_view name) { return Match(name) != nullptr; }

bool CommandRouter::Dispatch(std::string_view name, boost::json::object args, Answer answer) {
  const Command* c = Match(name);
  if (!c) return false;
  if (c->name == "get_cwd") {
    // Runs on the caller's thread, so answer is called before Dispatch returns and must not wait
    // for something the caller still holds.
    answer(RunGuarded(*c, *commands_, args));
    return true;
  }
  std::optional<std::string> serial_key;
  // Keystrokes and resizes of one session keep the order in which the page sent them, and so
  // do its reads: each drains the output that came since the one before, so a read run ahead of
  // an earlier one would hand the page its output out of order. Reads queue apart from writes,
  // so a keystroke never waits behind them.
  const bool input = c->name == "write_to_pty" || c->name == "resize_pty";
  // For session "7", write_to_pty and resize_pty share the key "in:7", while read_from_pty uses
  // "out:7". A missing or non-text id gives no key; the task is then spawned directly and its own
  // extraction reports the error.
  if (input || c->name == "read_from_pty") {
    const auto* id = args.if_contains("sessionId");
    if (id && id->is_string())
      serial_key = std::string(input ? "in:" : "out:") + std::string(id->get_string());
  }
  // The key was copied out above because args is moved away here. The task owns the arguments, the
  // answer and a share of the commands, so it may outlive both this call and the router.
  auto task = [c, commands = commands_, args = std::move(args), answer = std::move(answer)] {
    answer(RunGuarded(*c, *commands, args));
  };
  if (serial_key) {
    terminal_queue_->Post(*serial_key, std::move(task));
  } else {
    spawn_(std::move(task));
  }
  return true;
}

}  // namespace app_lib
