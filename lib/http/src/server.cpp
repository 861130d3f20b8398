/*
 * Runs an HTTP/1.x server on coroutines over a pool of I/O contexts. Listen binds the socket,
 * Start spawns the accept loop, and each accepted socket gets a Session on its own strand, which
 * checks the peer if asked to and then lets Serve read, route and answer one request after
 * another. Sessions share one Shared, whose Tracker knows the registered connections and whether
 * each is idle. Shutdown works through that Tracker in a fixed order: stop accepting, close idle
 * connections, wait for running requests, close the rest, and stop the pool if the server owns it.
 */
#include "zx/http/server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "connection.h"
#include "zx/base/blocking.h"
#include "zx/http/exchange.h"
#include "zx/http/io_pool.h"
#include "zx/http/peer_account.h"

namespace zx::http {

namespace http = boost::beast::http;
using detail::asio::use_awaitable;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Tracker
// ---------------------------------------------------------------------------------------------

namespace detail {

// The caller owes a Remove for the entry, or WaitEmpty runs to its deadline. The close function is
// later called from the thread that shuts down, with false to close an idle connection and true to
// close it whatever it does.
std::shared_ptr<TrackedEntry> Tracker::Add(std::function<void(bool)> close) {
  auto entry = std::make_shared<TrackedEntry>();
  entry->close = std::move(close);
  std::lock_guard lock(mu_);
  entries_.insert(entry);
  return entry;
}

void Tracker::Remove(const std::shared_ptr<TrackedEntry>& entry) {
  std::lock_guard lock(mu_);
  entries_.erase(entry);
  // Both waits depend on the set: WaitEmpty needs it empty, and WaitAwaited may have been held up
  // by just this entry.
  cv_.notify_all();
}

void Tracker::SetIdle(const std::shared_ptr<TrackedEntry>& entry, bool idle) {
  // Twice per request on every thread: no lock unless a shutdown waits for the change. A
  // shutdown that begins after the check reads the new value under its lock.
  entry->idle.store(idle);
  if (!shutting_down_.load()) return;
  // The lock is held for the notify although nothing guarded changes here. Without it the notify
  // could fall between the check in WaitAwaited and its sleep, and the waiter would sleep on until
  // the deadline.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

// Passes an entry from its HTTP session to a new owner, such as a WebSocket. It is no longer
// awaited, so a graceful shutdown does not wait for it, but it stays in the set and CloseAll
// reaches it through the new close function. The swap is made under the lock because the shutdown
// calls copy close under the same lock.
void Tracker::Hand(const std::shared_ptr<TrackedEntry>& entry, std::function<void(bool)> close) {
  std::lock_guard lock(mu_);
  entry->awaited = false;
  entry->idle = false;
  entry->close = std::move(close);
  cv_.notify_all();
}

bool Tracker::shutting_down() const { return shutting_down_.load(); }

void Tracker::BeginShutdown() {
  // The functions are copied under the lock and called after it is released, so a close function
  // may use the tracker without a deadlock on mu_.
  std::vector<std::function<void(bool)>> to_close;
  {
    std::lock_guard lock(mu_);
    // Set before the idle flags are read. SetIdle does the reverse, storing the flag and then
    // reading this one, so at least one side sees the other's change.
    shutting_down_ = true;
    for (const auto& e : entries_)
      if (e->awaited && e->idle && e->close) to_close.push_back(e->close);
  }
  for (auto& c : to_close) c(false);
}

// Returns true once no awaited entry is busy, and false if the deadline passes first. Idle and
// handed-over entries do not count, so a long-lived WebSocket cannot hold up a shutdown here.
bool Tracker::WaitAwaited(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] {
    for (const auto& e : entries_)
      if (e->awaited && !e->idle) return false;
    return true;
  });
}

// Unlike BeginShutdown, this takes busy and handed-over entries too and passes true. The entries
// stay in the set until their owners have unwound and called Remove, which is what WaitEmpty waits
// for.
void Tracker::CloseAll() {
  std::vector<std::function<void(bool)>> to_close;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    for (const auto& e : entries_)
      if (e->close) to_close.push_back(e->close);
  }
  for (auto& c : to_close) c(true);
}

bool Tracker::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return entries_.empty(); });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------------------------

namespace {

// What the sessions need from the server. Each session holds it by shared_ptr, so options, router
// and tracker stay valid for one that is still unwinding when the server object goes.
struct Shared {
  ServerOptions options;
  Router router;
  std::shared_ptr<detail::Tracker> tracker = std::make_shared<detail::Tracker>();
  // With owner_only: the threads that look up each connection's peer, apart from the I/O
  // threads and from the pool of other blocking work, which a flood of connections would fill.
  std::unique_ptr<BlockingPool> peer_lookups;
};

// Copies method, target, headers and addresses out of the parsed message. The body is left out;
// Serve moves it in afterwards if it was within the limit.
Request ToRequest(const http::request<http::string_body>& msg, const detail::Connection& c) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  // The query is cut off first, so a slash or "://" inside it cannot disturb the path. "/a?x=1"
  // gives the path "/a" and the raw query "x=1"; without a question mark the whole target is the
  // path.
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  // An absolute-form target ("http://host/path") is routed by its path.
  if (!r.path.empty() && r.path.front() != '/') {
    size_t scheme = r.path.find("://");
    if (scheme != std::string::npos) {
      size_t slash = r.path.find('/', scheme + 3);
      r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
    }
  }
  r.query = ParseUrlEncoded(r.raw_query);
  for (const auto& field : msg)
    r.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                  std::string_view(field.value().data(), field.value().size()));
  r.version = static_cast<int>(msg.version());
  r.remote_address = c.remote_address;
  r.remote_port = c.remote_port;
  r.local_port = c.local_port;
  return r;
}

// Sends a short reply without the router, for requests that could not be parsed. It sets no
// deadline of its own, so the one already running on the stream bounds the write. Returns false if
// the write failed.
Task<bool> WriteSimple(detail::Connection& c, int status, std::string_view text, unsigned version,
                       bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  if (!text.empty()) res.set(http::field::content_type, kTextContentType);
  res.body() = std::string(text);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(c.stream, res, asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// One round of the loop is one request. Leaving the loop closes the connection below, while the
// co_return after a takeover leaves the socket to its new owner. The caller removes the tracker
// entry.
Task<void> Serve(std::shared_ptr<Shared> shared, std::shared_ptr<detail::Connection> conn) {
  const ServerOptions& opt = shared->options;
  detail::Connection& c = *conn;
  while (true) {
    // On later rounds this check comes after SetIdle(true). A shutdown that still read the entry
    // as busy had set its flag before that, so the flag is seen here; one that read it as idle
    // closes the socket instead.
    if (shared->tracker->shutting_down()) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
    // Beast would fail the header read itself if Content-Length were over a limit. With none set,
    // the header gets through and the length is compared below, so the router can still answer the
    // request.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    // One deadline covers both the wait for the next request and the reading of its header.
    c.stream.expires_after(opt.idle_timeout);
    co_await http::async_read_header(c.stream, c.buffer, parser,
                                     asio::redirect_error(use_awaitable, ec));
    // Marked busy before anything else is done, so that a shutdown from here on waits for the
    // answer rather than closing the connection as idle.
    shared->tracker->SetIdle(c.entry, false);
    if (ec) {
      if (ec == http::error::header_limit) {
        // The parser stopped partway, so the place where the next request would begin is unknown.
        // The reply therefore says close, and its version is a fixed 11 (HTTP/1.1) since the
        // message may have none.
        co_await WriteSimple(c, 431, "431 Request Header Fields Too Large", 11, false);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await WriteSimple(c, 400, "400 Bad Request", 11, false);
      }
      break;
    }
    http::request<http::string_body>& msg = parser.get();
    bool too_large = false;
    // With a limit of 1000, a Content-Length of 1000 is read and one of 1001 is flagged without
    // reading the body. A chunked body has no length here and is caught by the parser's limit
    // below.
    if (auto length = parser.content_length(); length && *length > opt.max_body_bytes) {
      too_large = true;
    } else if (!parser.is_done()) {
      // Reached only when a body is still to come and is not known to be too large. A client that
      // waits for this reply before sending an oversized body gets the final answer instead and
      // need not send it.
      if (http::token_list(msg[http::field::expect]).exists("100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, msg.version()};
        co_await http::async_write(c.stream, cont, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
      }
      parser.body_limit(opt.max_body_bytes);
      // A single deadline for the whole body, not one for each piece, so sending it slowly does
      // not extend the time.
      c.stream.expires_after(opt.read_timeout);
      co_await http::async_read(c.stream, c.buffer, parser,
                                asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        // A body that breaks the framing (a chunk size that is no hex number, say) is the
        // client's error, and is told so; a connection that closed or timed out is just gone.
        if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
          co_await WriteSimple(c, 400, "400 Bad Request", 11, false);
        break;
      }
    }
    // The handler may take as long as it needs, so no stream deadline runs while it does.
    c.stream.expires_never();
    // After an oversized body the unread rest is still on the wire and would be parsed as the next
    // request, so such a connection is closed after its answer.
    c.keep_alive = msg.keep_alive() && !too_large && !shared->tracker->shutting_down();
    // Points into the parser, which lives for this round only. AcceptWebSocket needs it for the
    // handshake, and it is set back to null once the handler has returned.
    c.message = &msg;
    c.pending_head.clear();

    Request request = ToRequest(msg, c);
    if (!too_large) request.body = std::move(msg.body());
    Exchange ex(&c, std::move(request));
    if (too_large) ex.SetBodyTooLarge();
    bool failed = false;
    try {
      co_await shared->router.Dispatch(ex);
    } catch (const std::exception& e) {
      failed = true;
      std::fprintf(stderr, "http: handler for %s %s failed: %s\n", ex.request().method.c_str(),
                   ex.request().path.c_str(), e.what());
    } catch (...) {
      failed = true;
      std::fprintf(stderr, "http: handler for %s %s failed\n", ex.request().method.c_str(),
                   ex.request().path.c_str());
    }
    c.message = nullptr;
    // The socket now belongs to someone else, so this returns without the shutdown and close at
    // the end, which would act on a stream that was moved away.
    if (ex.taken_over() || c.released) co_return;
    if (ex.streaming()) {
      // A reply cut short: only closing tells the client.
      if (failed || ex.stream_aborted()) break;
      if (Status s = co_await ex.FinishStream(); !s) break;
    } else {
      // A reply that was set before the handler threw is still sent. With none set, the client
      // gets an empty 500 after an exception and an empty 200 otherwise.
      Response res = ex.reply() ? ex.TakeReply() : EmptyReply(failed ? 500 : 200);
      ex.DecorateAnswer(res.headers);
      http::response<http::string_body> out{static_cast<http::status>(res.status), msg.version()};
      detail::CopyHeaders(res.headers, out);
      bool head = ex.request().method == "HEAD";
      size_t size = res.body.size();
      if (!head) out.body() = std::move(res.body);
      // The tracker is asked again because a shutdown may have begun while the handler ran; the
      // client then learns from the header that the connection will close.
      out.keep_alive(c.keep_alive && !shared->tracker->shutting_down());
      out.prepare_payload();
      // A HEAD answer carries the length of the body it leaves out: 120 bytes give Content-Length
      // 120 and no body. This must follow prepare_payload, which computes the length from the
      // empty body.
      if (head) out.content_length(size);
      c.keep_alive = out.keep_alive();
      c.stream.expires_after(opt.read_timeout);
      co_await http::async_write(c.stream, out, asio::redirect_error(use_awaitable, ec));
      c.stream.expires_never();
      if (ec) break;
    }
    if (!c.keep_alive) break;
    shared->tracker->SetIdle(c.entry, true);
  }
  if (!c.released) {
    boost::system::error_code ignored;
    // The sending side is ended first, after the answer has been written; an error is ignored
    // because the peer may be gone already.
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.close();
  }
}

constexpr std::string_view kOtherUserRefused =
    R"({"error":"connection from another user refused"})";
constexpr std::string_view kUnknownUserRefused =
    R"({"error":"connection refused: the account of its peer could not be found"})";

// Which account is at the other end: nullopt lets the connection in, anything else turns it
// away.
std::optional<PeerRefusal> JudgePeer(const tcp::endpoint& local, const tcp::endpoint& peer,
                                     const boost::system::error_code& endpoints_failed,
                                     const std::string& peer_text) {
  // Failing to learn the account counts as a refusal, here and after the lookup, so doubt keeps
  // the connection out. The uid stays empty in both cases, which selects the other answer text in
  // Session.
  if (endpoints_failed)
    return PeerRefusal{
        peer_text, std::nullopt,
        Error("failed to read the connection's addresses: " + endpoints_failed.message())};
  auto uid = PeerAccount(local, peer);
  if (!uid) return PeerRefusal{peer_text, std::nullopt, uid.error()};
  // The effective user of this process and root (uid 0) are let in; other accounts are refused
  // with their uid reported.
  if (*uid == ::geteuid() || *uid == 0) return std::nullopt;
  return PeerRefusal{peer_text, *uid, std::nullopt};
}

// The refusal, then a close that lets the peer read it: what it sent meanwhile is read and
// dropped (bounded in time and size) so that the close sends no reset ahead of the answer.
Task<void> Refuse(detail::Connection& c, std::string_view body) {
  std::string answer =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  boost::system::error_code ec;
  // The two seconds cover the write and the draining together, as the deadline is not renewed in
  // the loop.
  c.stream.expires_after(std::chrono::seconds(2));
  co_await asio::async_write(c.stream, asio::buffer(answer),
                             asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    size_t dropped = 0;
    // Ends when the peer closes, the deadline passes or 256 KiB have been dropped. The last read
    // can go past that bound by at most 4095 bytes, since it starts below it and takes up to 4096.
    while (!ec && dropped < 256 * 1024) {
      dropped += co_await c.stream.async_read_some(asio::buffer(sink),
                                                   asio::redirect_error(use_awaitable, ec));
    }
  }
  c.stream.close();
}

Task<void> Session(std::shared_ptr<Shared> shared, tcp::socket socket) {
  auto conn = std::make_shared<detail::Connection>(std::move(socket), shared->tracker);
  // The peer is read once, not once per request.
  boost::system::error_code ec;
  tcp::endpoint peer = conn->stream.socket().remote_endpoint(ec);
  tcp::endpoint local;
  if (!ec) {
    asio::ip::address a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    conn->remote_address = a.to_string();
    conn->remote_port = peer.port();
    local = conn->stream.socket().local_endpoint(ec);
    if (!ec) conn->local_port = local.port();
  }
  if (shared->options.owner_only) {
    const bool v6 = conn->remote_address.find(':') != std::string::npos;
    const std::string peer_text = (v6 ? "[" + conn->remote_address + "]" : conn->remote_address) +
                                  ":" + std::to_string(conn->remote_port);
    // Everything is captured by value because the lookup runs on a thread of the peer_lookups
    // pool. An earlier failure to read the endpoints travels along in ec and becomes a refusal
    // there.
    auto judge = [local, peer, ec, peer_text] { return JudgePeer(local, peer, ec, peer_text); };
    std::optional<PeerRefusal> refusal;
    try {
      refusal = co_await RunBlocking(*shared->peer_lookups, std::move(judge));
    } catch (const std::exception& e) {
      refusal = PeerRefusal{peer_text, std::nullopt, Error(e.what())};
    }
    if (refusal) {
      if (shared->options.on_peer_refused) shared->options.on_peer_refused(*refusal);
      try {
        co_await Refuse(*conn, refusal->uid ? kOtherUserRefused : kUnknownUserRefused);
      } catch (...) {
      }
      // The connection was not yet added to the tracker, so there is no entry to remove, and a
      // shutdown neither waits for a refusal nor closes it.
      co_return;
    }
  }
  auto executor = conn->stream.get_executor();
  // The connection owns its entry and the entry owns the close function, so a strong pointer in
  // that function would be a cycle that keeps the connection alive.
  std::weak_ptr<detail::Connection> weak = conn;
  conn->entry = shared->tracker->Add([executor, weak](bool force) {
    // The socket may be touched only on its strand, while the tracker calls this from another
    // thread. The posted part runs once this coroutine has suspended, by which time conn->entry
    // has been assigned.
    asio::post(executor, [weak, force] {
      auto c = weak.lock();
      if (!c || c->released) return;
      // Idleness is checked again on the strand, because a request may have arrived after
      // BeginShutdown looked. If so, it is left to finish, and Serve stops after its answer.
      if (!force && !c->entry->idle) return;
      boost::system::error_code ec;
      c->stream.socket().close(ec);
    });
  });
  try {
    co_await Serve(shared, conn);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: connection failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "http: connection failed\n");
  }
  // After a handover the entry belongs to the new owner, which removes it when it is done; a
  // WebSocket does so in the destructor of its state.
  if (!conn->released) shared->tracker->Remove(conn->entry);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------------------------

struct Server::Impl {
  // One context per I/O thread; each connection lives on one of them. Started and stopped by
  // the server only when it is its own.
  const bool owns_pool;
  // Declaration order matters here: owns_pool tests the given pointer before this member moves
  // from it, and the reference, acceptor and timer that follow need the pool to exist.
  std::shared_ptr<IoPool> pool_holder;
  IoPool& pool;
  // On a strand of its own: the accept loop and the close at shutdown never run at once.
  tcp::acceptor acceptor{asio::make_strand(pool.context(0))};
  // The pause after a failed accept; on the acceptor's strand, cancelled with its close.
  asio::steady_timer accept_pause{acceptor.get_executor()};
  // After the pool, so that it goes first: the router's handlers may hold I/O objects.
  std::shared_ptr<Shared> shared;
  uint16_t bound_port = 0;
  std::string bound_address;
  std::mutex mu;
  std::condition_variable done_cv;
  // These three flags are set once and not reset, so a server that was stopped cannot be started
  // again.
  bool started = false;   // guarded by mu
  bool stopping = false;  // guarded by mu
  bool done = false;      // guarded by mu
  Status result;          // guarded by mu

  // The thread count applies only when no pool is given; otherwise the size of the given pool
  // stands.
  Impl(std::shared_ptr<IoPool> given, size_t threads)
      : owns_pool(given == nullptr),
        pool_holder(given ? std::move(given) : std::make_shared<IoPool>(threads)),
        pool(*pool_holder) {}

  Task<void> Accept() {
    // Round robin over the I/O threads: the connection, and the upstream connections its
    // requests use, stay on the thread it is given.
    tcp::socket socket(asio::make_strand(pool.Next()));
    std::chrono::milliseconds pause{0};
    while (true) {
      boost::system::error_code ec;
      co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
      while (!ec) {
        Launch(std::move(socket));
        // The moved-from socket is replaced by one on the next context, since the executor decides
        // which thread will serve the connection accepted into it.
        socket = tcp::socket(asio::make_strand(pool.Next()));
        // Every connection already queued is taken now, before this thread serves anything
        // else: each one has its first request waiting. The acceptor does not block, so an
        // empty queue ends this with would_block.
        acceptor.accept(socket, ec);
      }
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // An empty queue means accepting works again, so the next failure starts over with the
        // shortest pause.
        pause = {};
        continue;  // the queue is empty
      }
      // Out of descriptors and the like: the connection waits in the queue. Say so, and pause
      // before the next try, which would fail at once and spin while nothing is freed.
      if (shared->options.on_accept_error)
        shared->options.on_accept_error(Error("accept tcp " + bound_address + ":" +
                                              std::to_string(bound_port) + ": " +
                                              AcceptErrorText(ec)));
      // Failures in a row wait 5, 10, 20, 40, 80 and 160 ms, then 250 ms each time.
      pause = std::min<std::chrono::milliseconds>(
          pause.count() == 0 ? std::chrono::milliseconds(5) : pause * 2,
          std::chrono::milliseconds(250));
      accept_pause.expires_after(pause);
      boost::system::error_code ignored;
      co_await accept_pause.async_wait(asio::redirect_error(use_awaitable, ignored));
      // Shutdown closes the acceptor before it cancels the pause, so a cancelled wait finds it
      // closed here and ends the loop.
      if (!acceptor.is_open()) co_return;
    }
  }

  static std::string AcceptErrorText(const boost::system::error_code& ec) {
    if (ec == boost::system::errc::too_many_files_open) return "too many open files (EMFILE)";
    if (ec == boost::system::errc::too_many_files_open_in_system)
      return "too many open files in system (ENFILE)";
    std::string text = ec.message();
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  }

  void Launch(tcp::socket socket) {
    boost::system::error_code ec;
    if (shared->tracker->shutting_down()) {
      socket.close(ec);
      return;
    }
    // Small writes (stream pieces, WebSocket frames) go out at once.
    socket.set_option(tcp::no_delay(true), ec);
    // Taken before the call below, whose arguments may be evaluated in any order; the socket could
    // otherwise be moved from already.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Session(shared, std::move(socket)), asio::detached);
  }
};

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Router router) {
  std::string where = "listen tcp " + options.address + ":" + std::to_string(options.port);
  // Rather no service than one open to every account of the machine.
  if (options.owner_only && !PeerAccountLookupAvailable())
    return Error(where +
                 ": this system cannot tell which account a connection comes from, so "
                 "the service cannot keep other users out");
  auto impl = std::make_unique<Impl>(options.pool, options.io_threads);
  auto fail = [&](const boost::system::error_code& ec, std::string_view step) -> Error {
    std::string text = ec.message();
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error(where + ": " + std::string(step) + ": " + text)
        .WithCode(ec == asio::error::address_in_use ? ErrorCode::kAddressInUse : ErrorCode::kIo);
  };

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  asio::ip::address address = asio::ip::make_address(options.address, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, options.port);
  } else {
    tcp::resolver resolver(impl->pool.context(0));
    auto results = resolver.resolve(options.address, std::to_string(options.port), ec);
    if (ec || results.empty()) return fail(ec ? ec : asio::error::host_not_found, "lookup");
    endpoint = results.begin()->endpoint();
    // The first IPv4 result wins; if there is none, the first result of the lookup stays.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec, "socket");
  // Must come before bind to have an effect. On POSIX systems it allows binding the port while old
  // connections on it are still in TIME_WAIT.
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail(ec, "bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec, "listen");
  // The accept loop drains the queue with plain accept calls, which would block the I/O thread on
  // an empty queue if this mode were not set.
  impl->acceptor.non_blocking(true, ec);
  if (ec) return fail(ec, "listen");

  // Read back from the socket because port 0 lets the system choose; port() then returns the
  // chosen one.
  tcp::endpoint local = impl->acceptor.local_endpoint(ec);
  impl->bound_port = local.port();
  impl->bound_address = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                : local.address().to_string();
  impl->shared = std::make_shared<Shared>();
  // From here on the options must be read through shared, as the local object has been moved from.
  impl->shared->options = std::move(options);
  impl->shared->router = std::move(router);
  if (impl->shared->options.owner_only) impl->shared->peer_lookups = std::make_unique<BlockingPool>(2);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// With a zero deadline, running requests are not waited for but closed, though their unwinding may
// still take up to a second. After an earlier Shutdown this returns its result at once.
Server::~Server() {
  (void)Shutdown(std::chrono::milliseconds(0));
  Wait();
}

// Does nothing on a second call or after a shutdown. The accept loop is queued first and runs when
// the pool's threads do; a pool passed in the options has to be started by its owner.
void Server::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started || impl_->stopping) return;
  impl_->started = true;
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->Accept(), asio::detached);
  if (impl_->owns_pool) impl_->pool.Start();
}

// Must not be called on the thread of context 0, which has to run the posted close that this waits
// for; a pool passed in must still be running for the same reason. A missed deadline is returned
// as an error, but connections are closed all the same.
Status Server::Shutdown(std::chrono::milliseconds deadline) {
  {
    std::unique_lock lock(impl_->mu);
    // A later caller waits for the first one to finish and gets the same result; its own deadline
    // plays no part.
    if (impl_->stopping) {
      impl_->done_cv.wait(lock, [&] { return impl_->done; });
      return impl_->result;
    }
    impl_->stopping = true;
  }
  auto until = std::chrono::steady_clock::now() + deadline;
  detail::Tracker& tracker = *impl_->shared->tracker;
  // Stop accepting: the acceptor belongs to the io_context, so close it there.
  std::promise<void> closed;
  auto closed_future = closed.get_future();
  bool running;
  {
    std::lock_guard lock(impl_->mu);
    // This value is final: stopping is already set, so Start can no longer change it.
    running = impl_->started;
  }
  if (running) {
    // Capturing the local promise by reference is possible because this function waits for the
    // handler before it goes on.
    asio::post(impl_->acceptor.get_executor(), [this, &closed] {
      boost::system::error_code ec;
      impl_->acceptor.close(ec);
      impl_->accept_pause.cancel();
      closed.set_value();
    });
    closed_future.wait();
  } else {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  }
  // Comes after the acceptor is closed, so no further connections are accepted. A session already
  // launched but not yet in the tracker sees the flag when Serve begins.
  tracker.BeginShutdown();
  Status result;
  if (!tracker.WaitAwaited(until)) {
    result = Error("shutdown deadline exceeded with requests in flight")
                 .WithCode(zx::ErrorCode::kDeadlineExceeded);
  }
  tracker.CloseAll();
  // Let the closed connections unwind; bounded, since a handler may ignore its socket.
  tracker.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (impl_->owns_pool) impl_->pool.Stop();
  std::lock_guard lock(impl_->mu);
  impl_->done = true;
  impl_->result = result;
  impl_->done_cv.notify_all();
  return result;
}

// Blocks until a Shutdown has completed, so another thread has to call it.
void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->done_cv.wait(lock, [&] { return impl_->done; });
}

uint16_t Server::port() const { return impl_->bound_port; }

std::string Server::local_address() const {
  return impl_->bound_address + ":" + std::to_string(impl_->bound_port);
}

boost::asio::any_io_executor Server::executor() const {
  return impl_->pool.context(0).get_executor();
}

size_t Server::io_threads() const { return impl_->pool.size(); }

}  // namespace zx::http
