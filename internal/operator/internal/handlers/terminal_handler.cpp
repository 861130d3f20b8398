/*
 * Bridges browser WebSockets to terminals on this machine, and opens web addresses and terminal
 * windows on its desktop. One kind of terminal belongs to a session in the terminal manager: a
 * client can come back to it with its ID and token, so losing the socket only detaches it. The
 * other kind belongs to its socket: SpawnAndRelay prepares a private kubeconfig and starts a shell
 * or kubectl, then RunRelay moves bytes both ways and ends the process with the socket. Calls that
 * may wait run through RunBlocking, which keeps the coroutines off the I/O thread meanwhile. Stop
 * needs the set of running relays, which relays_mu_ guards.
 */
#include "internal/handlers/terminal_handler.h"

#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/handlers/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/opener/opener.h"
#include "pkg/terminal/shell.h"
#include "zx/base/blocking.h"
#include "zx/base/error_code.h"
#include "zx/base/json.h"
#include "zx/base/json_binding.h"
#include "zx/base/redact.h"
#include "zx/base/utf8.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"
#include "zx/http/websocket.h"
#include "zx/kube/api_path.h"
#include "zx/kube/private_kubeconfig.h"

// Closing a socket whose peer has gone fails with nothing left to tell: those results are dropped.
namespace zephranox::handlers {
namespace {

namespace json = boost::json;
using logger::LevelError;
using logger::LevelInfo;
using logger::Log;
using terminal::EncodeMessage;
using terminal::EncodeRawMessage;
using zx::http::WebSocket;

// Reads a whole number of milliseconds: "1500" gives 1500 ms. An unset or empty variable, text
// that does not begin with a number and a number too large for long long all give `fallback`, the
// last two because stoll throws.
std::chrono::milliseconds Millis(const config::EnvReader& env, std::string_view name,
                                 std::chrono::milliseconds fallback) {
  auto value = env.Get(name);
  if (!value || value->empty()) return fallback;
  try {
    return std::chrono::milliseconds(std::stoll(*value));
  } catch (const std::exception&) {
    return fallback;
  }
}

// The options' own defaults are passed as the fallbacks, so a variable that is missing or cannot
// be parsed leaves its default in place.
terminal::TerminalOptions OptionsFrom(const feature::Context& ctx) {
  terminal::TerminalOptions o;
  o.detach_grace = Millis(ctx.env, "ZEPHRANOX_TERMINAL_DETACH_GRACE_MS", o.detach_grace);
  o.cleanup_interval =
      Millis(ctx.env, "ZEPHRANOX_TERMINAL_CLEANUP_INTERVAL_MS", o.cleanup_interval);
  o.idle_limit = Millis(ctx.env, "ZEPHRANOX_TERMINAL_IDLE_LIMIT_MS", o.idle_limit);
  // A limit that stoul cannot parse is dropped silently and the default stays; a bad setting must
  // not keep the handler from being built.
  if (auto max = ctx.env.Get("ZEPHRANOX_TERMINAL_MAX_SESSIONS"); max && !max->empty()) {
    try {
      o.max_sessions = std::stoul(*max);
    } catch (const std::exception&) {
    }
  }
  o.environment = terminal::ProcessEnvironment();
  o.home = ctx.paths.Home.empty() ? "/" : ctx.paths.Home;
  return o;
}

// The socket of an attachment; the session's WSMutex is held around each call.
class SocketAttachment : public terminal::Attachment {
 public:
  // Shares the socket with the request's coroutine, so a message sent by the session still finds a
  // live object after that coroutine has moved on.
  explicit SocketAttachment(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
  // False tells the caller that the socket took nothing; no exception or error text comes with it.
  bool Send(std::string message) override { return ws_->SendText(std::move(message)).ok(); }
  void Close() override { (void)ws_->Close(zx::http::close_code::kNormal); }

 private:
  std::shared_ptr<WebSocket> ws_;
};

// A peer that leaves with 1000 or 1001 leaves normally; anything else is worth a line.
bool AbnormalEnd(const zx::Error& error, const WebSocket& ws) {
  // The close code is looked at only when the read failed because the socket was closed; any other
  // error is abnormal whatever the code says.
  if (error.code() != zx::ErrorCode::kClosed) return true;
  uint16_t code = ws.close_code();
  return code != zx::http::close_code::kNormal && code != zx::http::close_code::kGoingAway;
}

// The error message of a set-up failure, then the close.
void SendSetupError(WebSocket& ws, const std::string& text) {
  // The text is sent before the close, since nothing can follow a close. This is a plain function
  // and cannot wait, so the callers co_await Flush after it.
  if (!ws.SendText(EncodeMessage("error", text)).ok()) {
    Log(LevelError, {}, "the socket is closed", "writing error message to websocket");
  }
  (void)ws.Close(zx::http::close_code::kNormal);
}

// Writes typed input: what the terminal takes at once is written here, on the I/O thread (a
// keystroke never waits for a worker); the rest waits for room on a worker. `owner` keeps the
// terminal alive meanwhile.
zx::http::Task<zx::Status> WriteInput(zx::pty::Pty* pty, std::string data,
                                      std::shared_ptr<const void> owner) {
  // WriteSome may take only part of the data. If it takes 4 of 10 bytes, substr(4) leaves the last
  // 6 for the worker; if it takes all 10, no worker is used.
  auto some = pty->WriteSome(data);
  if (!some) co_return some.error();
  if (*some == data.size()) co_return zx::Ok();
  // The lambda holds its own copy of the remaining bytes and of `owner`. `pty` is a bare pointer,
  // valid on the worker only because `owner` is captured beside it.
  auto rest = [pty, owner, data = data.substr(*some)]() -> zx::Status {
    auto r = pty->Write(data);
    if (!r) return r.error();
    // Any state but kData means that the terminal ended or was interrupted before the rest was
    // written, which the caller sees as an error.
    if (*r != zx::pty::IoState::kData) return zx::Error("the terminal is closed");
    return zx::Ok();
  };
  co_return co_await zx::RunBlocking(std::move(rest));
}

// The user's shell, from this process's SHELL and USER.
std::string UserShell() {
  // A variable that is not set leaves the field at its default, and detectUserShell settles on a
  // shell from what is there.
  terminal::ShellEnvironment shell_env;
  if (const char* s = ::getenv("SHELL")) shell_env.shell = s;
  if (const char* u = ::getenv("USER")) shell_env.user = u;
  return terminal::detectUserShell(shell_env);
}

// Data stays a JSON value because its shape depends on Type: a string for "stdin", a value that
// DecodeResize understands for "resize".
struct ShellMessage {
  std::string Type;
  json::value Data;
};

// {"type":"stdin","data":"ls"} gives Type "stdin" and a string in Data. A missing or null type
// gives an empty Type, which RunRelay passes over, and missing data stays null. Text that is not a
// JSON object, or a type that is not a string, is an error, and that ends the relay.
zx::Result<ShellMessage> DecodeShellMessage(std::string_view text) {
  auto doc = zx::ParseJson(text);
  if (!doc) return doc.error();
  const auto* obj = doc->if_object();
  if (!obj) return zx::Error("a shell message is a JSON object");
  ShellMessage m;
  if (const auto* t = obj->if_contains("type"); t && !t->is_null()) {
    if (!t->is_string()) return zx::Error("\"type\" must be a string");
    m.Type = std::string(t->get_string());
  }
  if (const auto* d = obj->if_contains("data")) m.Data = *d;
  return m;
}

}  // namespace

TerminalSocketsHandler::TerminalSocketsHandler(const feature::Context& ctx)
    : store_(ctx.store),
      home_(ctx.paths.Home.empty() ? "/" : ctx.paths.Home),
      termManager_(std::make_shared<terminal::TerminalManager>(OptionsFrom(ctx))) {
  // Private kubeconfigs of shells that a crash left behind.
  zx::kube::PrivateKubeconfig::RemoveStale(zx::kube::DefaultPrivateKubeconfigRoot());
}

// Besides registering the routes this starts the manager's cleanup task, which Stop ends through
// Shutdown.
void TerminalSocketsHandler::Routes(zx::http::RouteGroup& api) {
  api.Get("/exec", Bind(&TerminalSocketsHandler::TerminalHandler));
  api.Get("/shell", Bind(&TerminalSocketsHandler::SystemShellHandler));
  api.Get("/terminal", Bind(&TerminalSocketsHandler::TermHandler));
  termManager_->StartTerminalCleanupTask();
}

// Works on a copy of the set, so relays_mu_ is free while the processes are ended. Each relay
// takes that mutex to remove itself, and would otherwise wait for the whole loop.
void TerminalSocketsHandler::Stop() {
  std::set<std::shared_ptr<zx::pty::Pty>> relays;
  {
    std::lock_guard lock(relays_mu_);
    relays = relays_;
  }
  // All the relays are interrupted before the first Terminate, which may take up to its 500 ms for
  // each, so no output thread waits for its turn to be woken.
  for (const auto& pty : relays) pty->Interrupt();
  for (const auto& pty : relays) pty->Terminate(std::chrono::milliseconds(500));
  termManager_->Shutdown();
}

// Serves three requests. With both id and shellToken it joins an existing session; without both, a
// plain GET creates a session and returns the pair, while a WebSocket request creates one and
// attaches to it at once. Giving only one of the two values counts as giving neither.
zx::http::Task<void> TerminalSocketsHandler::TermHandler(zx::http::Exchange& ex) {
  // Comes first because even a plain GET creates a session here.
  if (RefusedDocumentLoad(ex)) co_return;
  const std::string id(ex.request().query.GetOr("id"));
  const std::string token(ex.request().query.GetOr("shellToken"));
  auto manager = termManager_;
  terminal::SessionPtr session;
  if (!id.empty() && !token.empty()) {
    session = manager->Find(id, token);
    if (!session) {
      ex.Reply(ErrorReply(401, "Invalid session ID or shell token"));
      co_return;
    }
  } else {
    // `manager` is a copied shared_ptr, so the worker does not depend on this handler object
    // staying alive.
    auto create = [manager] { return manager->createNewTerminalSession(); };
    zx::Result<terminal::SessionPtr> created = co_await zx::RunBlocking(std::move(create));
    if (!created) {
      // kTooLarge becomes 429, which tells the client to try later; any other failure is a 500.
      const int status = created.error().code() == zx::ErrorCode::kTooLarge ? 429 : 500;
      ex.Reply(ErrorReply(status, "Failed to create terminal session: " + created.error().what()));
      co_return;
    }
    session = *created;
    // The client opens its socket with a second request that carries these two values, and Find
    // above then returns this session.
    if (!ex.request().IsWebSocketUpgrade()) {
      ex.Reply(zx::http::JsonReply(
          200, json::object{{"id", session->ID}, {"shellToken", session->ShellToken}}));
      co_return;
    }
  }

  auto upgraded = co_await zx::http::AcceptWebSocket(ex, {});
  if (!upgraded) {
    Log(LevelError, {}, upgraded.error(), "upgrading to websocket connection");
    co_return;
  }
  std::shared_ptr<WebSocket> ws = *upgraded;
  // The same object is given to Attach and later to Detach, so both calls name the same
  // attachment.
  auto socket = std::make_shared<SocketAttachment>(ws);
  auto attach = [manager, session, socket] { manager->Attach(session, socket); };
  co_await zx::RunBlocking(std::move(attach));

  // Called for each message that decodes, pings included, so a client that only pings still moves
  // LastUsed forward. WSMutex guards the field against the session's other users.
  auto touch = [&session] {
    std::lock_guard lock(session->WSMutex);
    session->LastUsed = std::chrono::system_clock::now();
  };
  // Takes WSMutex as SocketAttachment requires. `touch` has released it by then; the two must not
  // be nested, as a std::mutex cannot be locked twice by one thread.
  auto send = [&session, &socket](const std::string& type, const std::string& data) {
    std::lock_guard lock(session->WSMutex);
    return socket->Send(EncodeMessage(type, data));
  };
  for (;;) {
    zx::Result<zx::http::WebSocketMessage> read = co_await ws->Read();
    if (!read) {
      if (AbnormalEnd(read.error(), *ws)) {
        Log(LevelError, {}, read.error(), "reading from websocket");
      }
      break;
    }
    auto msg = terminal::DecodeTerminalMessage(read->data);
    // A message that cannot be decoded ends this attachment but not the session, since the way out
    // is the detach below.
    if (!msg) break;
    touch();
    if (msg->Type == "ping") {
      if (!send("pong", "")) Log(LevelError, {}, "the socket is closed", "writing pong message");
    } else if (msg->Type == "stdin") {
      // The session is passed as the owner: it holds the PTY, so the bare pointer stays valid
      // while a worker finishes the write, even if the manager drops the session.
      zx::Status written = co_await WriteInput(session->PTY.get(), std::move(msg->Data), session);
      if (!written) {
        Log(LevelError, {}, written.error(), "writing to PTY");
        send("error", "Error writing to terminal: " + written.error().what());
      }
    } else if (msg->Type == "resize") {
      auto size = terminal::DecodeResize(msg->Data);
      // A malformed size costs only this message; the loop goes on with the next one.
      if (!size) {
        Log(LevelError, {}, size.error(), "unmarshaling resize data");
        continue;
      }
      if (auto st = session->PTY->Resize(
              {static_cast<uint16_t>(size->Width), static_cast<uint16_t>(size->Height)});
          !st) {
        Log(LevelError, {}, st.error(), "resizing terminal");
      }
      Log(LevelInfo, {}, nullptr,
          "Terminal resize: " + std::to_string(size->Width) + "x" + std::to_string(size->Height));
    } else if (msg->Type == "close") {
      // The one message that ends the session itself. The ID is copied into the lambda, and the
      // detach below still runs afterwards.
      auto close = [manager, id = session->ID] { manager->closeTerminalSession(id); };
      co_await zx::RunBlocking(std::move(close));
      break;
    }
  }
  // Every way out of the loop leads here. The lambda holds the session, so the pointer is good
  // even when "close" has just ended it.
  auto detach = [manager, session, socket] { manager->Detach(session, socket); };
  co_await zx::RunBlocking(std::move(detach));
  (void)ws->Close(zx::http::close_code::kNormal);
  co_await ws->Flush();
}

// One process on its own terminal, relayed to one socket until either side ends.
zx::http::Task<void> TerminalSocketsHandler::RunRelay(std::shared_ptr<WebSocket> ws,
                                                      std::shared_ptr<zx::pty::Pty> pty,
                                                      std::optional<zx::kube::HoldWatch> watch) {
  {
    // From here until the erase at the end, Stop can find this process and end it.
    std::lock_guard lock(relays_mu_);
    relays_.insert(pty);
  }
  // Output: "stdout" chunks until the terminal ends; a process that ends closes the socket
  // with 1000 after its last output.
  // Shared by the output's thread and the input below (a line typed reaches a shell at its
  // prompt, which is looked at before the line runs).
  std::shared_ptr<zx::kube::HoldWatch> watched;
  if (watch) watched = std::make_shared<zx::kube::HoldWatch>(std::move(*watch));
  // Reading the terminal blocks, so it has a thread of its own. The lambda holds shared pointers
  // by value, which keeps the socket, terminal and watch alive for as long as it runs.
  std::jthread output([ws, pty, watched] {
    // Holds back a character cut by the end of a read. If a chunk ends with C3, the first byte of
    // "é" (C3 A9), that byte waits and goes out with the A9 of the next chunk, so each message is
    // valid UTF-8.
    zx::Utf8Carry carry;
    std::string chunk;
    bool line_start = true;
    for (;;) {
      auto r = pty->Read(chunk, 4096);
      if (!r) {
        Log(LevelError, {}, r.error(), "reading from stdout");
        break;
      }
      // An interrupt comes from the end of the relay or from Stop. The thread leaves without
      // closing the socket, which the coroutine does itself.
      if (*r == zx::pty::IoState::kInterrupted) return;
      // Leads to the flush and the close below; the close makes the pending Read of the input loop
      // fail, and that is how the coroutine learns that the process ended.
      if (*r == zx::pty::IoState::kEnd) break;
      if (watched) {
        // Looked at before the chunk is sent, so a notice appears ahead of the output it concerns.
        // After a chunk ending in "abc" the notice starts with a line break; after one ending in
        // "abc\n" it does not.
        if (auto notice = watched->Look(pty->ForegroundGroup(), chunk.size())) {
          (void)ws->SendText(EncodeMessage("stdout", (line_start ? "" : "\r\n") + *notice));
        }
        // An empty chunk moves nothing on the screen, so it leaves the last answer standing.
        if (!chunk.empty()) line_start = chunk.back() == '\n';
      }
      std::string text = carry.Push(chunk);
      // The chunk held only part of a character, and there is nothing to send yet.
      if (text.empty()) continue;
      // A failed send is logged and reading goes on, so the process is not stuck on a full
      // terminal before the relay ends it.
      if (!ws->SendText(EncodeMessage("stdout", text)).ok()) {
        Log(LevelError, {}, "the socket is closed", "writing message to websocket");
      }
    }
    // Bytes of a character that was never completed are still sent once no more output can follow.
    if (!carry.empty()) (void)ws->SendText(EncodeMessage("stdout", carry.Flush()));
    (void)ws->Close(zx::http::close_code::kNormal);
  });

  for (;;) {
    zx::Result<zx::http::WebSocketMessage> read = co_await ws->Read();
    if (!read) {
      if (AbnormalEnd(read.error(), *ws)) {
        Log(LevelError, {}, read.error(), "reading websocket message");
      }
      break;
    }
    auto msg = DecodeShellMessage(read->data);
    if (!msg) break;
    if (msg->Type == "ping") {
      if (!ws->SendText(EncodeRawMessage("pong", "\"\"")).ok()) {
        Log(LevelError, {}, "the socket is closed", "writing message to websocket");
      }
    } else if (msg->Type == "stdin") {
      if (!msg->Data.is_string()) {
        Log(LevelError, {}, "data is not a string", "unmarshaling stdin data");
        continue;
      }
      const std::string input(msg->Data.get_string());
      // Only input with a line end can make a prompt run something: "l" and "s" pass straight
      // through, and the "\r" after them causes a look before it is written.
      if (watched && input.find_first_of("\r\n") != std::string::npos) {
        if (auto notice = watched->Look(pty->ForegroundGroup(), 0)) {
          (void)ws->SendText(EncodeMessage("stdout", "\r\n" + *notice));
        }
      }
      zx::Status written = co_await WriteInput(pty.get(), input, pty);
      // A failed write does not end the loop. If the process is gone, the output thread closes the
      // socket and the next Read ends it.
      if (!written) Log(LevelError, {}, written.error(), "writing to stdin");
    } else if (msg->Type == "resize") {
      // DecodeResize takes JSON text, while this message format has already parsed its data, so
      // the value is turned back into text.
      auto size = terminal::DecodeResize(zx::SerializeJson(msg->Data));
      if (!size) {
        Log(LevelError, {}, size.error(), "unmarshaling resize data");
        continue;
      }
      // A side of 0 or less is no size; on exec kubectl passes the new size on.
      if (size->Width <= 0 || size->Height <= 0) continue;
      if (auto st = pty->Resize(
              {static_cast<uint16_t>(size->Width), static_cast<uint16_t>(size->Height)});
          !st) {
        Log(LevelError, {}, st.error(), "resizing terminal");
      }
      Log(LevelInfo, {}, nullptr,
          "Terminal resize: " + std::to_string(size->Width) + "x" + std::to_string(size->Height));
    }
  }

  // The socket went (or the process ended and closed it): hang up, kill and reap the group.
  auto end = [pty] {
    // Interrupt wakes the output thread from its read; Terminate then deals with the process,
    // waiting up to 500 ms.
    pty->Interrupt();
    pty->Terminate(std::chrono::milliseconds(500));
  };
  co_await zx::RunBlocking(std::move(end));
  // Joined only after the terminal was interrupted, as the thread might otherwise read on without
  // end. The shared_ptr makes the lambda copyable, which a captured jthread would not allow.
  auto join = [out = std::make_shared<std::jthread>(std::move(output))] { out->join(); };
  co_await zx::RunBlocking(std::move(join));
  {
    // Removed last, so Stop can still reach the process until it has ended and its thread is
    // joined.
    std::lock_guard lock(relays_mu_);
    relays_.erase(pty);
  }
  (void)ws->Close(zx::http::close_code::kNormal);
  co_await ws->Flush();
}

// The common road of the shell and exec sockets: find the context, write its private kubeconfig,
// open a terminal, ask `spawn` what to run, start it and relay. The socket is already upgraded, so
// a failure can no longer be an HTTP status and goes out as an "error" message, with `failure` as
// its prefix.
zx::http::Task<void> TerminalSocketsHandler::SpawnAndRelay(std::shared_ptr<WebSocket> ws,
                                                           const std::string& cluster,
                                                           const char* failure,
                                                           const SpawnFn& spawn) {
  auto context = store_->GetContext(cluster);
  if (!context) {
    SendSetupError(*ws, "Error getting cluster context: " + context.error().what());
    co_await ws->Flush();
    co_return;
  }
  // `selection` must live until RunRelay returns, because the running process uses the kubeconfig
  // it owns. As a local of this coroutine it also cleans up on the early returns.
  auto selection =
      terminal::ContextSelection::For(**context, zx::kube::DefaultPrivateKubeconfigRoot());
  if (!selection) {
    SendSetupError(*ws, std::string(failure) + ": " + selection.error().what());
    co_await ws->Flush();
    co_return;
  }
  // 80 columns by 24 rows holds until the client sends its first "resize".
  auto pty = zx::pty::Pty::Open({80, 24});
  if (!pty) {
    SendSetupError(*ws, std::string(failure) + ": " + pty.error().what());
    co_await ws->Flush();
    co_return;
  }
  // This only describes the process; nothing runs before the Spawn call below.
  auto start = spawn(*selection);
  if (!start) {
    SendSetupError(*ws, std::string(failure) + ": " + start.error().what());
    co_await ws->Flush();
    co_return;
  }
  if (auto st = (*pty)->Spawn(start->spawn); !st) {
    SendSetupError(*ws, std::string(failure) + ": " + st.error().what());
    co_await ws->Flush();
    co_return;
  }
  // Sent before RunRelay starts the output thread, so it stands above the first output.
  if (start->notice) (void)ws->SendText(EncodeMessage("stdout", *start->notice));
  // Read by the shell once it has started; the terminal holds it meanwhile.
  if (start->first_line) (void)(*pty)->WriteSome(*start->first_line + "\n");
  // Shared from here on by the relay, its output thread, pending writes and the set that Stop
  // reads.
  std::shared_ptr<zx::pty::Pty> shared(std::move(*pty));
  std::optional<zx::kube::HoldWatch> watch;
  if (start->watched) watch = selection->Watch();
  co_await RunRelay(ws, shared, std::move(watch));
  // The private kubeconfig goes with the socket (selection's destructor).
}

// The cluster name is checked before the upgrade, while a plain 400 reply is still possible.
zx::http::Task<void> TerminalSocketsHandler::SystemShellHandler(zx::http::Exchange& ex) {
  const std::string cluster(ex.request().query.GetOr("clusterName"));
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "clusterName is required"));
    co_return;
  }
  auto upgraded = co_await zx::http::AcceptWebSocket(ex, {});
  if (!upgraded) {
    Log(LevelError, {}, upgraded.error(), "upgrading to websocket connection");
    co_return;
  }
  // Named: g++ 12 destroys a temporary argument of a co_await expression twice.
  SpawnFn shell = [home = home_](const terminal::ContextSelection& selection) -> zx::Result<Start> {
    const std::string user_shell = UserShell();
    const std::vector<std::string> env = terminal::WithLocale(
        terminal::MergeEnvironment(terminal::ProcessEnvironment(),
                                   {"TERM=xterm-256color", "HOME=" + home, "COLORTERM=truecolor",
                                    "PROMPT_COMMAND=", "FORCE_PROMPT=1"}));
    // The shell the user's own terminal would start; the context's kubeconfig is set after its
    // start-up files.
    auto held = selection.Hold(user_shell, env, zx::kube::kTerminalsStartLoginShells);
    if (!held) return held.error();
    // The first element is the program and the rest its arguments: {a, b, c} runs a with b and c.
    // The list must not be empty, as argv[0] is read unchecked.
    const std::vector<std::string> argv =
        terminal::createImprovedShellCommand(user_shell, home, held->args);
    Start start;
    start.spawn.program = argv[0];
    start.spawn.args.assign(argv.begin() + 1, argv.end());
    // Moved out of `held`, so its environment must not be used after this line; the other fields
    // are still intact.
    start.spawn.env = std::move(held->env);
    start.spawn.cwd = home;
    start.first_line = held->first_line;
    start.watched = held->held;
    // When the shell could not be held to the context, the user is told so, and `watched` stays
    // false, so RunRelay does no looking.
    if (!held->held) {
      start.notice = "\x1b[2m[kubectl in this terminal uses the context \"" +
                     selection.context_name() +
                     "\" once KUBECONFIG is set by the first line; this shell's start-up files are "
                     "not held to it]\x1b[0m\r\n";
    }
    return start;
  };
  co_await SpawnAndRelay(*upgraded, cluster, "Error starting shell", shell);
}

zx::http::Task<void> TerminalSocketsHandler::TerminalHandler(zx::http::Exchange& ex) {
  const auto& q = ex.request().query;
  const std::string ns(q.GetOr("namespace")), pod(q.GetOr("podName")),
      container(q.GetOr("container")), cluster(q.GetOr("clusterName"));
  if (ns.empty() || pod.empty() || container.empty() || cluster.empty()) {
    ex.Reply(ErrorReply(400, "namespace, podName, container, and clusterName are required"));
    co_return;
  }
  // Checked before any process sees them: a pod named "--kubeconfig=..." is no flag.
  if (!zx::kube::IsDNS1123Label(ns) || !zx::kube::IsDNS1123Subdomain(pod) ||
      !zx::kube::IsDNS1123Label(container)) {
    ex.Reply(ErrorReply(400, "namespace, podName and container must be valid Kubernetes names"));
    co_return;
  }
  auto upgraded = co_await zx::http::AcceptWebSocket(ex, {});
  if (!upgraded) {
    Log(LevelError, {}, upgraded.error(), "upgrading to websocket connection");
    co_return;
  }
  // Captures the names by reference. That works because this coroutine, which owns them, waits for
  // SpawnAndRelay to finish.
  SpawnFn exec = [&](const terminal::ContextSelection& selection) -> zx::Result<Start> {
    // kubectl is named the file and the context itself: no start-up file is read on this road.
    zx::pty::SpawnOptions spawn;
    spawn.program = "kubectl";
    // Each value is an argument of its own, so no local shell splits or expands it. What follows
    // "--" is the command run in the container.
    spawn.args = {"--kubeconfig",
                  selection.kubeconfig(),
                  "--context",
                  selection.context_name(),
                  "exec",
                  "-i",
                  "-t",
                  "-n",
                  ns,
                  pod,
                  "-c",
                  container,
                  "--",
                  "sh",
                  "-c",
                  terminal::ExecScript()};
    spawn.env = terminal::ProcessEnvironment();
    // No notice and no first line: nothing is typed into the terminal on the user's behalf.
    return Start{std::move(spawn), std::nullopt, std::nullopt};
  };
  co_await SpawnAndRelay(*upgraded, cluster, "Error starting command", exec);
}

// The opening routes.

namespace {

struct ExternalShellRequest {
  std::string Command;
};

const zx::JsonSchema<ExternalShellRequest> kExternalShellSchema =
    zx::JsonSchema<ExternalShellRequest>().Field("command", &ExternalShellRequest::Command);

}  // namespace

void DesktopOpenHandler::Routes(zx::http::RouteGroup& api) {
  api.Get("/externalUrl", Bind(&DesktopOpenHandler::ExternalURLHandler));
  api.Post("/cluster/:clusterName/externalShell", Bind(&DesktopOpenHandler::ExternalShellHandler));
}

// The browser is opened by this process, on the machine it runs on. A missing or unusable address
// is a 400, a failure to open it a 500.
zx::http::Task<void> DesktopOpenHandler::ExternalURLHandler(zx::http::Exchange& ex) {
  if (RefusedDocumentLoad(ex)) co_return;
  const std::string value(ex.request().query.GetOr("url"));
  if (value.empty()) {
    ex.Reply(ErrorReply(400, "Missing 'url' query parameter"));
    co_return;
  }
  // What ExternalAddress returns, not the raw query value, is opened and named in the reply.
  auto address = opener::ExternalAddress(value);
  if (!address) {
    ex.Reply(ErrorReply(400, "Invalid URL format"));
    co_return;
  }
  auto open = [url = *address] { return opener::openBrowser(url); };
  zx::Status opened = co_await zx::RunBlocking(std::move(open));
  if (!opened) {
    Log(LevelError, {}, opened.error(), "opening browser");
    ex.Reply(ErrorReply(500, "Failed to open browser: " + opened.error().what()));
    co_return;
  }
  ex.Reply(zx::http::JsonReply(
      200, json::object{{"message", "Opened " + *address + " in default browser"}}));
}

// Opens a terminal window that runs the given command against the cluster. The private kubeconfig
// belongs to `selection` until the window has opened: each failure before that returns with the
// file still owned here, and its destructor removes it. Only success hands it over.
zx::http::Task<void> DesktopOpenHandler::ExternalShellHandler(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Missing cluster name"));
    co_return;
  }
  auto req = zx::BindJson(ex.request().body, kExternalShellSchema);
  if (!req) {
    ex.Reply(ErrorReply(400, "Invalid request: " + req.error().what()));
    co_return;
  }
  // An empty command gets a message of its own, before any context is looked up or file written.
  if (req->Command.empty()) {
    ex.Reply(ErrorReply(400, "Invalid request: command is required"));
    co_return;
  }
  auto context = store_->GetContext(cluster);
  if (!context) {
    Log(LevelError, {}, context.error(), "getting context for external shell");
    ex.Reply(ErrorReply(404, "Context not found: " + context.error().what()));
    co_return;
  }
  auto selection =
      terminal::ContextSelection::For(**context, zx::kube::DefaultPrivateKubeconfigRoot());
  if (!selection) {
    Log(LevelError, {}, selection.error(), "writing the external shell's kubeconfig");
    ex.Reply(ErrorReply(500, "Failed to open terminal: " + selection.error().what()));
    co_return;
  }
  const opener::Platform platform = opener::CurrentPlatform();
  // The line carries the kubeconfig, its folder and the holder file, because the window's shell
  // has to take the folder over once this handler lets go of it.
  const std::string line =
      opener::ExternalShellLine(selection->kubeconfig(), selection->folder(),
                                zx::kube::PrivateKubeconfig::HolderFile(selection->folder()),
                                req->Command, opener::LoginShellFamily(platform));
  // The shell a Linux window is left with reads the user's start-up files, and is held to the
  // context over them as the terminals are.
  std::string shell_after;
  {
    const std::string user_shell = UserShell();
    const std::vector<std::string> base = terminal::ProcessEnvironment();
    auto held = selection->Hold(user_shell, base, /*login=*/false);
    if (!held) {
      Log(LevelError, {}, held.error(), "writing the external shell's kubeconfig");
      ex.Reply(ErrorReply(500, "Failed to open terminal: " + held.error().what()));
      co_return;
    }
    shell_after = terminal::ShellStartLine(user_shell, *held, base);
  }
  // Both strings are copied into the lambda, which runs on a worker.
  auto open = [line, shell_after] { return opener::openTerminalWithCommand(line, shell_after); };
  zx::Status opened = co_await zx::RunBlocking(std::move(open));
  if (!opened) {
    // The line contains the user's command, which may carry passwords or tokens, so it is redacted
    // before it is logged.
    Log(LevelError,
        {{"os", platform == opener::Platform::kMacOS ? "darwin" : "linux"},
         {"command", zx::RedactCommandLine(line)}},
        opened.error(), "opening terminal");
    ex.Reply(ErrorReply(500, "Failed to open terminal: " + opened.error().what()));
    co_return;
  }
  // The window's shell owns the file from here and removes it when it ends.
  selection->Release();
  // The reply repeats the command as it was asked for, not the longer line that was built around
  // it.
  ex.Reply(
      zx::http::JsonReply(200, json::object{{"cluster", cluster},
                                            {"command", req->Command},
                                            {"message", "Command executed in external terminal"}}));
}

}  // namespace zephranox::handlers
