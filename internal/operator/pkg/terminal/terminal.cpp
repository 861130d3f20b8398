/*
 * Keeps shells running on pseudo-terminals in a registry and relays their output as JSON messages
 * to whichever socket is attached. A session is created and registered first. Attach then gives it
 * a socket and a thread that copies output, and Detach ends that thread and starts a grace period.
 * A single timer thread, started on first need, runs both the delayed closes and the repeated idle
 * pass from one time-ordered queue. Threads are joined and processes ended with neither Mutex nor
 * WSMutex held, because output tasks need WSMutex and ending a shell may take a while.
 */
#include "pkg/terminal/terminal.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "pkg/logger/logger.h"
#include "pkg/terminal/shell.h"
#include "pkg/utils/queue.h"
#include "zx/base/json.h"

namespace zephranox::terminal {
namespace {

using logger::LevelError;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;

constexpr size_t kChunk = 4096;

// Packs up to three bytes into 24 bits and cuts them into four six-bit indexes, with '=' in place
// of an index that has no input byte behind it. The single byte 0xFF gives 0xFF0000, so the
// indexes are 63 and 48 and the result is "_w==".
std::string Base64Url(const unsigned char* bytes, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < n) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

// `data_json` goes in as it is, so it must already be one complete JSON value; just `type` is
// quoted and escaped here.
std::string EncodeRawMessage(std::string_view type, std::string_view data_json) {
  std::string out = "{\"type\":";
  zx::AppendJsonString(out, type);
  out += ",\"data\":";
  out += data_json;
  out += "}\n";
  return out;
}

std::string EncodeMessage(std::string_view type, std::string_view data) {
  std::string json;
  zx::AppendJsonString(json, data);
  return EncodeRawMessage(type, json);
}

zx::Result<TerminalMessage> DecodeTerminalMessage(std::string_view text) {
  auto doc = zx::ParseJson(text);
  if (!doc) return doc.error();
  const auto* obj = doc->if_object();
  if (!obj) return zx::Error("a terminal message is a JSON object");
  TerminalMessage m;
  for (const auto& [key, member] : *obj) {
    // Members with other names and members that are null are passed over, so {"type":null} decodes
    // to an empty Type instead of failing.
    std::string* target = key == "type" ? &m.Type : key == "data" ? &m.Data : nullptr;
    if (!target || member.is_null()) continue;
    if (!member.is_string()) return zx::Error("\"" + std::string(key) + "\" must be a string");
    *target = std::string(member.get_string());
  }
  return m;
}

zx::Result<ResizeData> DecodeResize(std::string_view json) {
  auto doc = zx::ParseJson(json);
  if (!doc) return doc.error();
  const auto* obj = doc->if_object();
  if (!obj) return zx::Error("resize data must be an object");
  ResizeData r;
  for (const auto& [key, member] : *obj) {
    int64_t* target = key == "width" ? &r.Width : key == "height" ? &r.Height : nullptr;
    if (!target || member.is_null()) continue;
    // An integer may be held signed or unsigned, so both forms are taken as long as the value fits
    // int64_t. A number held as a double, such as 80.5, is refused.
    if (member.is_int64()) {
      *target = member.get_int64();
    } else if (member.is_uint64() && member.get_uint64() <= INT64_MAX) {
      *target = static_cast<int64_t>(member.get_uint64());
    } else {
      return zx::Error("\"" + std::string(key) + "\" must be an integer");
    }
  }
  return r;
}

zx::Result<std::string> generateShellToken() {
  unsigned char random[32];
  // RAND_bytes reports success with exactly 1. On any other result the buffer must not be used, so
  // no token is made.
  if (RAND_bytes(random, sizeof random) != 1) return zx::Error("reading random bytes failed");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(random, sizeof random, digest);
  // The 32 digest bytes make ten full groups and one of two bytes: 11 groups of 4 characters, the
  // last with a single '='.
  return Base64Url(digest, sizeof digest);
}

Attachment::~Attachment() {
  // The output task holds the attachment too, so it may be the one that lets it go.
  if (output_.joinable()) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // program, so the task lets go of its own handle here.
    if (output_.get_id() == std::this_thread::get_id())
      output_.detach();
    else
      output_.join();
  }
}

TerminalManager::TerminalManager(TerminalOptions options) : options_(std::move(options)) {}

// Runs Shutdown while the members still exist, since the timer jobs and output tasks hold a plain
// pointer to this manager.
TerminalManager::~TerminalManager() { Shutdown(); }

zx::Result<SessionPtr> TerminalManager::createNewTerminalSession() {
  // A place among the sessions is taken before the shell starts, so that requests at once
  // cannot pass the limit together.
  {
    std::unique_lock lock(Mutex);
    // Shells still starting count as well: with a limit of 64, 62 registered sessions and 2
    // starting ones refuse the next request.
    if (Sessions.size() + starting_ >= options_.max_sessions)
      return zx::Error("too many terminal sessions (limit " +
                       std::to_string(options_.max_sessions) + ")")
          .WithCode(zx::ErrorCode::kTooLarge);
    ++starting_;
  }
  // Gives the place back on every way out of the function. On success that happens after the
  // session is registered, so for a moment it counts twice, but never not at all.
  struct Started {
    TerminalManager& self;
    ~Started() {
      std::unique_lock lock(self.Mutex);
      --self.starting_;
    }
  } started{*this};
  auto pty = zx::pty::Pty::Open({80, 24});
  if (!pty) return pty.error().Wrap("starting terminal with PTY");
  const std::string& home = options_.home;
  zx::pty::SpawnOptions spawn;
  spawn.program = options_.shell;
  // Entries of the second list replace those of the same name in the first, so the service's own
  // TERM or HOME does not reach the shell.
  spawn.env = WithLocale(MergeEnvironment(
      options_.environment,
      {"TERM=xterm-256color", "HOME=" + home, "COLORTERM=truecolor", "ZSH_NO_LINE_EDIT=1"}));
  spawn.cwd = home;
  if (auto st = (*pty)->Spawn(spawn); !st) {
    return st.error().Wrap("starting terminal with PTY");
  }
  auto session = std::make_shared<TerminalSession>();
  session->PTY = std::move(*pty);

  // disableEcho: the client shows what it types itself.
  if (auto st = session->PTY->SetEcho(false); !st) {
    Log(LevelWarn, {}, st.error(), "Failed to disable terminal echo");
  }
  // disableZshEcho: zsh's line editor would echo all the same; no other shell knows the option.
  if (options_.shell.find("zsh") != std::string::npos) {
    if (auto st = session->PTY->SetRawInput(); !st) {
      Log(LevelWarn, {}, st.error(), "Failed to disable terminal echo with stty");
    }
    // Goes in as if typed, and before the session is registered, so it comes ahead of any client
    // input.
    auto w = session->PTY->Write("unsetopt ZLE\n");
    if (!w) Log(LevelWarn, {}, w.error(), "Failed to write zsh config to disable line editing");
  }

  auto token = generateShellToken();
  if (!token) {
    // The shell already runs but is in no registry, so nothing later would end it; it is ended
    // here with a grace of zero.
    session->PTY->Terminate(std::chrono::milliseconds(0));
    return token.error().Wrap("generating shell token");
  }
  // The fields are set before the session enters the registry, so no other thread can see them
  // half filled and WSMutex is not needed for LastUsed.
  session->ID = utils::NewUUID();
  session->ShellToken = *token;
  session->LastUsed = std::chrono::system_clock::now();
  {
    // Both maps change under one lock, so Find never meets a token whose session is not there yet.
    std::unique_lock lock(Mutex);
    Sessions[session->ID] = session;
    TokenToSession[session->ShellToken] = session->ID;
  }
  CloseAfterGrace(session, true);
  return session;
}

// The result shares ownership, so it stays valid even if the session is closed and leaves the
// registry right after the lookup.
SessionPtr TerminalManager::Find(const std::string& id, const std::string& token) const {
  std::shared_lock lock(Mutex);
  auto t = TokenToSession.find(token);
  if (t == TokenToSession.end() || t->second != id) return nullptr;
  auto s = Sessions.find(id);
  return s == Sessions.end() ? nullptr : s->second;
}

// Cancelling wakes the output task from its read, then the join waits for it. A replacing Attach
// and the old socket's own Detach may both come here: call_once lets one of them join while the
// other waits. The caller must not hold WSMutex, which the task may need for its last send, and
// must not be the output task itself.
void TerminalManager::EndAttachment(Attachment& socket) {
  socket.cancel_.Cancel();
  std::call_once(socket.joined_, [&] {
    if (socket.output_.joinable()) socket.output_.join();
  });
}

void TerminalManager::Attach(const SessionPtr& session, std::shared_ptr<Attachment> socket) {
  std::shared_ptr<Attachment> older;
  {
    std::lock_guard lock(session->WSMutex);
    older = std::exchange(session->WS, socket);
    session->EverAttached = true;
    session->LastUsed = std::chrono::system_clock::now();
    if (older) older->Close();
  }
  // The older output task stops before this one starts, so the terminal has one reader.
  if (older) EndAttachment(*older);
  // The thread holds its own references to session and socket, so both live at least until the
  // task returns.
  socket->output_ = std::thread([this, session, socket] { RunOutput(session, socket); });
}

// Copies terminal output to one socket until the read fails, the terminal ends, the attachment is
// cancelled or a send fails. Returning ends only this task; the session stays registered.
void TerminalManager::RunOutput(SessionPtr session, std::shared_ptr<Attachment> socket) {
  std::string chunk;
  for (;;) {
    auto r = session->PTY->Read(chunk, kChunk, &socket->cancel_);
    if (!r) {
      Log(LevelError, {}, r.error(), "reading from PTY");
      std::lock_guard lock(session->WSMutex);
      socket->Send(EncodeMessage("error", "Error reading from terminal: " + r.error().what()));
      return;
    }
    if (*r != zx::pty::IoState::kData) {
      // Bytes of a cut character are flushed only at the end of the terminal. After a cancel they
      // stay in the session, so that the next attachment's task can complete the character.
      if (*r == zx::pty::IoState::kEnd && !session->carry.empty()) {
        std::lock_guard lock(session->WSMutex);
        socket->Send(EncodeMessage("stdout", session->carry.Flush()));
      }
      return;
    }
    // A chunk may stop inside a character: if it ends with 0xC3, the first byte of "é", that byte
    // waits for the 0xA9 of the next read. A chunk with nothing complete yields no message.
    std::string text = session->carry.Push(chunk);
    if (text.empty()) continue;
    // Taken only for the send and not during the read, so a quiet terminal does not block Attach,
    // Detach or a close. It also keeps output from mixing with the "terminated" message.
    std::lock_guard lock(session->WSMutex);
    if (!socket->Send(EncodeMessage("stdout", text))) {
      Log(LevelError, {}, "the socket is closed", "writing to websocket");
      return;
    }
  }
}

void TerminalManager::Detach(const SessionPtr& session, const std::shared_ptr<Attachment>& socket) {
  EndAttachment(*socket);
  {
    std::lock_guard lock(session->WSMutex);
    if (session->WS != socket) return;  // replaced: the newer attachment owns the session now
    session->WS.reset();
  }
  CloseAfterGrace(session, false);
}

void TerminalManager::CloseAfterGrace(const SessionPtr& session, bool never_attached) {
  // A weak reference keeps a waiting timer from holding a closed session, and its terminal, alive
  // for the whole grace.
  std::weak_ptr<TerminalSession> weak = session;
  Schedule(std::chrono::steady_clock::now() + options_.detach_grace, [this, weak, never_attached] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::shared_lock lock(Mutex);
      if (!Sessions.count(s->ID)) return;
    }
    bool keep;
    {
      std::lock_guard lock(s->WSMutex);
      // The timer set at creation leaves a session that ever had a socket alone; from then on
      // Detach sets the timers.
      keep = never_attached ? s->EverAttached : s->WS != nullptr;
    }
    if (!keep) closeTerminalSession(s->ID);
  });
}

void TerminalManager::EndProcess(const SessionPtr& session) {
  session->PTY->Interrupt();
  session->PTY->Terminate(options_.hangup_grace);
}

void TerminalManager::closeTerminalSession(const std::string& id) {
  SessionPtr session;
  {
    std::unique_lock lock(Mutex);
    auto it = Sessions.find(id);
    if (it == Sessions.end()) return;
    // The copy keeps the session alive past the erase. Whoever erases it goes on to end it; a
    // second caller with the same id finds nothing and returns.
    session = it->second;
    TokenToSession.erase(session->ShellToken);
    Sessions.erase(it);
  }
  session->IsActive = false;
  std::shared_ptr<Attachment> socket;
  {
    std::lock_guard lock(session->WSMutex);
    socket = session->WS;
    if (socket) {
      socket->Send(EncodeMessage("terminated", "Terminal session closed"));
      socket->Close();
    }
  }
  EndProcess(session);
}

void TerminalManager::cleanupInactiveSessions() {
  // With a limit of two hours and a pass at 12:00, a session last used at 9:59 is closed and one
  // last used at exactly 10:00 stays.
  const auto limit = std::chrono::system_clock::now() - options_.idle_limit;
  std::vector<SessionPtr> idle;
  {
    std::unique_lock lock(Mutex);
    for (auto it = Sessions.begin(); it != Sessions.end();) {
      SessionPtr s = it->second;
      bool old;
      {
        std::lock_guard ws(s->WSMutex);
        old = s->LastUsed < limit;
      }
      if (!old) {
        ++it;
        continue;
      }
      TokenToSession.erase(s->ShellToken);
      it = Sessions.erase(it);
      Log(LevelInfo, {}, nullptr, "Cleaned up inactive terminal session: " + s->ID);
      idle.push_back(std::move(s));
    }
  }
  // Ending a shell may take up to the hang-up grace, so the idle sessions are collected first and
  // ended one by one after the registry's lock is free.
  for (const auto& s : idle) {
    s->IsActive = false;
    EndProcess(s);
  }
}

void TerminalManager::Schedule(std::chrono::steady_clock::time_point when,
                               std::function<void()> job) {
  std::lock_guard lock(timer_mu_);
  if (stopping_) return;
  jobs_.emplace(when, std::move(job));
  if (!timer_.joinable()) timer_ = std::thread([this] { RunTimer(); });
  // The new job may be due before the one the timer is waiting for, so the timer has to look at
  // the queue again.
  timer_cv_.notify_all();
}

void TerminalManager::StartTerminalCleanupTask() {
  std::lock_guard lock(timer_mu_);
  if (stopping_) return;
  // The clean-up re-schedules itself after each pass.
  struct Pass {
    TerminalManager* self;
    void operator()() const {
      self->cleanupInactiveSessions();
      // Queues a copy of itself counted from the end of this pass: with a 30-minute interval, a
      // pass that takes 4 seconds puts the next one 30 minutes and 4 seconds after this one began.
      self->Schedule(std::chrono::steady_clock::now() + self->options_.cleanup_interval, *this);
    }
  };
  jobs_.emplace(std::chrono::steady_clock::now() + options_.cleanup_interval, Pass{this});
  if (!timer_.joinable()) timer_ = std::thread([this] { RunTimer(); });
  timer_cv_.notify_all();
}

// Each wake-up goes back to the top of the loop, because it may mean a stop, an earlier job or
// nothing at all. The map is sorted by time, so its first entry is the next one due.
void TerminalManager::RunTimer() {
  std::unique_lock lock(timer_mu_);
  while (!stopping_) {
    if (jobs_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = jobs_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      timer_cv_.wait_until(lock, first->first);
      continue;
    }
    auto job = std::move(first->second);
    jobs_.erase(first);
    // Jobs run without the lock since they may call Schedule, which takes it. The job was moved
    // out of the map before its entry was erased.
    lock.unlock();
    // An exception that left the thread's function would end the whole program.
    try {
      job();
    } catch (const std::exception& e) {
      Log(LevelError, {}, e.what(), "terminal clean-up task");
    }
    lock.lock();
  }
}

// The order matters: stopping_ first, so that a job still running cannot queue another, then the
// join, and the sessions last, when no timer job can touch them.
void TerminalManager::Shutdown() {
  {
    std::lock_guard lock(timer_mu_);
    stopping_ = true;
    jobs_.clear();
    timer_cv_.notify_all();
  }
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  std::vector<std::string> ids;
  {
    std::shared_lock lock(Mutex);
    // The ids are copied because closeTerminalSession takes Mutex exclusively and removes entries
    // from this map.
    for (const auto& [id, s] : Sessions) ids.push_back(id);
  }
  for (const auto& id : ids) closeTerminalSession(id);
}

size_t TerminalManager::size() const {
  std::shared_lock lock(Mutex);
  return Sessions.size();
}

}  // namespace zephranox::terminal
