/*
 * Runs HTTP requests with libsoup, each on its own thread, and hands the answer over through a
 * shared State. Start creates the state and the thread; Run sends the request, follows redirects
 * itself, publishes the head and queues the body, while Head and Read wait on the same mutex and
 * condition variable. The queue is bounded, so a slow reader holds back the network. New
 * connections can be put to a process-wide check on their socket, and a refusal ends the transfer.
 * Cancel wakes both sides, and the destructor cancels before it joins.
 */
#include "zx/desktop/plugins/http_client.h"

#include "connection_gate.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace zx::desktop {
namespace {

// The size of one network read, and also the most that Read joins into one answer.
constexpr std::size_t kPiece = 64 * 1024;
// Run reads on only while less than this is queued. One more piece may then arrive, so the queue
// can reach 1048575 + 65536 = 1114111 bytes.
constexpr std::size_t kBufferedLimit = 1024 * 1024;

template <typename T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
// Takes over one reference, so it fits calls that hand a new one to the caller; a borrowed pointer
// must not go in.
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// Frees `e` after copying its text, so the caller must not touch the error afterwards.
std::string TakeError(GError* e, const char* fallback) {
  std::string m = e && e->message ? e->message : fallback;
  if (e) g_error_free(e);
  return m;
}

std::mutex check_mu;
std::shared_ptr<const ConnectionCheck> connection_check;  // guarded by check_mu

std::shared_ptr<const ConnectFailureText> connect_failure_text;  // guarded by check_mu

// Hands out a shared copy, so the check can run without the lock and stays alive if
// SetConnectionCheck replaces it meanwhile.
std::shared_ptr<const ConnectionCheck> CurrentCheck() {
  std::lock_guard lock(check_mu);
  return connection_check;
}

// The error of a send that failed: in the application's words where it has some for a request
// that never connected.
Error SendFailure(SoupMessage* msg, GError* err) {
  // Worked out first, because TakeError frees `err`.
  const bool unconnected =
      err && err->domain == G_IO_ERROR &&
      (err->code == G_IO_ERROR_CONNECTION_REFUSED || err->code == G_IO_ERROR_HOST_UNREACHABLE ||
       err->code == G_IO_ERROR_NETWORK_UNREACHABLE);
  std::string text = TakeError(err, "request failed");
  std::shared_ptr<const ConnectFailureText> words;
  {
    // Only the pointer is copied under the lock. The application's function runs after it, so it
    // may call the setters without a deadlock.
    std::lock_guard lock(check_mu);
    words = connect_failure_text;
  }
  GUri* uri = soup_message_get_uri(msg);
  if (!unconnected || !words || !uri || !g_uri_get_host(uri)) return Error(text);
  int port = g_uri_get_port(uri);
  // GLib answers -1 for a URL without a port, so the scheme's usual port is named.
  if (port < 0) port = g_strcmp0(g_uri_get_scheme(uri), "https") == 0 ? 443 : 80;
  std::string said = (*words)(g_uri_get_host(uri), port, text);
  return Error(said.empty() ? text : said);
}

}  // namespace

void SetConnectFailureText(ConnectFailureText words) {
  std::lock_guard lock(check_mu);
  connect_failure_text =
      words ? std::make_shared<const ConnectFailureText>(std::move(words)) : nullptr;
}

void SetConnectionCheck(ConnectionCheck check) {
  std::lock_guard lock(check_mu);
  connection_check = check ? std::make_shared<const ConnectionCheck>(std::move(check)) : nullptr;
}

namespace {

// CONNECTED comes once the plain socket is up, before TLS and the request. A refusal is stored in
// the gate, then the socket is shut down and the send cancelled, so that Run wakes with an error
// and finds the reason there.
void OnNetworkEvent(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer data) {
  auto* gate = static_cast<ConnectionGate*>(data);
  if (event != G_SOCKET_CLIENT_CONNECTED && event != G_SOCKET_CLIENT_COMPLETE) return;
  if (!G_IS_SOCKET_CONNECTION(connection)) {
    // Past the plain connection (a TLS stream at COMPLETE): its socket was checked at CONNECTED.
    if (gate->checked_fd >= 0 || gate->refusal) return;
    gate->refusal = Error("the connection could not be checked before sending");
    if (gate->cancellable) g_cancellable_cancel(gate->cancellable);
    return;
  }
  GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection));
  const int fd = g_socket_get_fd(socket);
  // COMPLETE follows CONNECTED for the same socket; a new connection is always checked.
  if (gate->refusal || (event == G_SOCKET_CLIENT_COMPLETE && fd == gate->checked_fd)) return;
  gate->checked_fd = fd;
  Status s = (*gate->check)(fd);
  if (s) return;
  gate->refusal = s.error();
  ::shutdown(fd, SHUT_RDWR);
  if (gate->cancellable) g_cancellable_cancel(gate->cancellable);
}

}  // namespace

// Judges the text alone, with no name lookup. Case and one final dot do not matter: "LocalHost."
// counts, and so does "a.localhost", but "notlocalhost" does not.
bool LoopbackHost(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // inet_pton does not accept a zone, so "::1%lo" is cut to "::1".
  if (const auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    const bool v4_mapped = IN6_IS_ADDR_V4MAPPED(&v6);
    const bool v4_compatible =
        std::all_of(v6.s6_addr, v6.s6_addr + 12, [](uint8_t b) { return b == 0; });
    if (!v4_mapped && !v4_compatible) return false;
    return v6.s6_addr[12] == 127 ||
           std::all_of(v6.s6_addr + 12, v6.s6_addr + 16, [](uint8_t b) { return b == 0; });
  }
  // inet_aton reads IPv4 as the resolver does: parts in any base, fewer than four of them.
  in_addr v4{};
  if (::inet_aton(h.c_str(), &v4) == 1) {
    // In host order the top byte is the first number. "127.1", "0x7f.1" and "2130706433" all
    // become 0x7F000001, whose top byte is 127.
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  return false;
}

// Sets the resolver on the whole session, so it has to be called again for every message: a
// redirect may lead from a local host to a remote one or back.
void ChooseProxy(SoupSession* session, SoupMessage* msg, GProxyResolver* otherwise) {
  GUri* uri = soup_message_get_uri(msg);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  // Without a resolver, the session connects directly.
  soup_session_set_proxy_resolver(session,
                                  host && LoopbackHost(host)
                                      ? nullptr
                                      : (otherwise ? otherwise : g_proxy_resolver_get_default()));
}

ConnectionGate CurrentGate(GCancellable* cancellable) {
  ConnectionGate gate;
  gate.check = CurrentCheck();
  gate.cancellable = cancellable;
  return gate;
}

void GuardConnections(SoupMessage* msg, ConnectionGate& gate) {
  // The system can reuse a descriptor number. Starting each message with -1 makes the socket of a
  // later hop count as new.
  gate.checked_fd = -1;
  // The handler gets a plain pointer, so the gate must outlive the message. Without a check no
  // handler is connected.
  if (gate.check) g_signal_connect(msg, "network-event", G_CALLBACK(OnNetworkEvent), &gate);
}

// Shared by the transfer and its thread. `buffered` is the sum of the sizes in `pieces`; `done`
// means that nothing more will be queued, though pieces may still wait; a `failure` comes with
// `done`.
struct HttpTransfer::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::optional<Result<HttpHead>> head;
  std::deque<std::string> pieces;
  std::size_t buffered = 0;
  bool done = false;
  std::optional<Error> failure;
  bool cancelled = false;
  GCancellable* cancellable = g_cancellable_new();  // thread-safe; owned here

  ~State() { g_object_unref(cancellable); }

  // Before the head has come, the error goes into it as well, so both Head and Read report it. The
  // first failure is kept.
  void Fail(Error e) {
    std::lock_guard lock(mu);
    if (!head) head = Result<HttpHead>(e);
    if (!failure) failure = std::move(e);
    done = true;
    cv.notify_all();
  }
};

namespace {

void Run(const std::shared_ptr<HttpTransfer::State>& st, HttpRequest req) {
  GPtr<SoupSession> session(soup_session_new());
  if (req.connect_timeout) {
    // Rounds up to whole seconds: 1500 ms gives 2. A 0 is raised to 1, because libsoup takes 0 as
    // no timeout.
    auto secs = (req.connect_timeout->count() + 999) / 1000;
    g_object_set(session.get(), "timeout", static_cast<guint>(secs > 0 ? secs : 1), nullptr);
  } else {
    g_object_set(session.get(), "timeout", 60u, nullptr);
  }
  GPtr<GProxyResolver> resolver;
  if (req.proxy && !req.proxy->empty())
    resolver.reset(g_simple_proxy_resolver_new(req.proxy->c_str(), nullptr));
  if (!req.tls_ca_file.empty()) {
    GError* err = nullptr;
    GPtr<GTlsDatabase> db(g_tls_file_database_new(req.tls_ca_file.c_str(), &err));
    if (!db)
      return st->Fail(
          Error("failed to load the trusted certificates: " + TakeError(err, "unknown")));
    soup_session_set_tls_database(session.get(), db.get());
  }

  // Taken once, so all hops use the same check, and declared outside the loop because the messages
  // point to it.
  ConnectionGate gate = CurrentGate(st->cancellable);

  std::string url = req.url;
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string body = req.body;
  // Each hop is a new message. With max_redirections 2, hops 0 and 1 may be followed; a third
  // redirect is handed to the caller as the answer.
  for (int hop = 0;; ++hop) {
    GPtr<SoupMessage> msg(soup_message_new(method.c_str(), url.c_str()));
    if (!msg) return st->Fail(Error("invalid URL: " + url));
    // Redirects are followed by this loop, so that the proxy choice, the connection guard and
    // redirect_check apply to each hop.
    soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);
    ChooseProxy(session.get(), msg.get(), resolver.get());
    GuardConnections(msg.get(), gate);
    SoupMessageHeaders* rh = soup_message_get_request_headers(msg.get());
    std::string content_type;
    for (const auto& [n, v] : req.headers) {
      if (g_ascii_strcasecmp(n.c_str(), "content-type") == 0) content_type = v;
      soup_message_headers_append(rh, n.c_str(), v.c_str());
    }
    if (!body.empty()) {
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(
          msg.get(), content_type.empty() ? nullptr : content_type.c_str(), bytes);
      g_bytes_unref(bytes);
    }
    GError* err = nullptr;
    GPtr<GInputStream> in(soup_session_send(session.get(), msg.get(), st->cancellable, &err));
    if (!in) {
      // A refusal cancels the same cancellable, so it must be looked at first or it would be
      // reported as "Request cancelled".
      if (gate.refusal) {
        if (err) g_error_free(err);
        return st->Fail(*gate.refusal);
      }
      if (g_cancellable_is_cancelled(st->cancellable)) {
        if (err) g_error_free(err);
        return st->Fail(Error("Request cancelled"));
      }
      return st->Fail(SendFailure(msg.get(), err));
    }
    int status = static_cast<int>(soup_message_get_status(msg.get()));
    SoupMessageHeaders* resp = soup_message_get_response_headers(msg.get());
    const char* location = soup_message_headers_get_one(resp, "Location");
    if (status >= 300 && status < 400 && status != 304 && location && hop < req.max_redirections) {
      GUri* base = soup_message_get_uri(msg.get());
      GUri* next = g_uri_parse_relative(base, location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS),
                                        nullptr);
      if (!next) return st->Fail(Error(std::string("invalid redirect location: ") + location));
      char* text = g_uri_to_string(next);
      g_uri_unref(next);
      url = text;
      g_free(text);
      if (req.redirect_check) {
        if (Status s = req.redirect_check(url); !s) return st->Fail(s.error());
      }
      // 303 turns every method except HEAD into GET, while 301 and 302 do so only for POST.
      // Others, such as 307, repeat the method and the body.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        body.clear();
      }
      g_input_stream_close(in.get(), nullptr, nullptr);
      continue;
    }
    HttpHead head;
    head.status = status;
    const char* phrase = soup_message_get_reason_phrase(msg.get());
    head.status_text = phrase ? phrase : "";
    head.url = url;
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, resp);
    const char* n = nullptr;
    const char* v = nullptr;
    while (soup_message_headers_iter_next(&it, &n, &v)) head.headers.emplace_back(n, v);
    {
      std::lock_guard lock(st->mu);
      // Published before the body is read, so Head returns while the body is still on its way.
      st->head = Result<HttpHead>(std::move(head));
      st->cv.notify_all();
    }
    std::string buf(kPiece, '\0');
    for (;;) {
      {
        std::unique_lock lock(st->mu);
        st->cv.wait(lock, [&] { return st->cancelled || st->buffered < kBufferedLimit; });
        if (st->cancelled) return;
      }
      // Read without the lock, so that Read, Buffered and Cancel do not wait for the network; the
      // cancellable is what ends a read that hangs.
      gssize got = g_input_stream_read(in.get(), buf.data(), buf.size(), st->cancellable, &err);
      if (got < 0) {
        if (g_cancellable_is_cancelled(st->cancellable)) {
          if (err) g_error_free(err);
          return st->Fail(Error("Request cancelled"));
        }
        return st->Fail(Error(TakeError(err, "failed to read the response body")));
      }
      std::lock_guard lock(st->mu);
      if (got == 0) {
        st->done = true;
        st->cv.notify_all();
        return;
      }
      st->pieces.emplace_back(buf.data(), static_cast<std::size_t>(got));
      st->buffered += static_cast<std::size_t>(got);
      st->cv.notify_all();
    }
  }
}

}  // namespace

std::shared_ptr<HttpTransfer> HttpTransfer::Start(HttpRequest request) {
  std::shared_ptr<HttpTransfer> t(new HttpTransfer());
  t->state_ = std::make_shared<State>();
  auto st = t->state_;
  t->thread_ = std::thread([st, req = std::move(request)]() mutable {
    // An exception that left the thread function would end the program. Fail turns it into an
    // error and wakes the waiting callers.
    try {
      Run(st, std::move(req));
    } catch (const std::exception& e) {
      st->Fail(Error(std::string("request failed: ") + e.what()));
    } catch (...) {
      st->Fail(Error("request failed"));
    }
  });
  return t;
}

HttpTransfer::~HttpTransfer() {
  // Without this the join would wait for the rest of the body, or without end when the queue is
  // full and nobody reads.
  Cancel();
  if (thread_.joinable()) thread_.join();
}

Result<HttpHead> HttpTransfer::Head() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->head.has_value() || state_->cancelled; });
  if (!state_->head) return Error("Request cancelled");
  return *state_->head;
}

Result<BodyPiece> HttpTransfer::Read() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock,
                  [&] { return !state_->pieces.empty() || state_->done || state_->cancelled; });
  // Tested before the queue, so pieces that are still waiting are not handed out after a cancel.
  if (state_->cancelled) return Error("Request cancelled");
  if (!state_->pieces.empty()) {
    // Everything that came meanwhile goes out together (up to one piece's size): a body sent
    // in many small writes, a followed log for one, would otherwise cost a read per write.
    BodyPiece p{std::move(state_->pieces.front()), false};
    state_->pieces.pop_front();
    // Pieces of 40 and 20 KiB go out as 60; a next one of 10 KiB would pass 64 and stays queued.
    while (!state_->pieces.empty() && p.bytes.size() + state_->pieces.front().size() <= kPiece) {
      p.bytes += state_->pieces.front();
      state_->pieces.pop_front();
    }
    state_->buffered -= p.bytes.size();
    // If a failure waits behind the last piece, this stays false, so the caller reads again and
    // gets the error after all bytes that came.
    p.done = state_->pieces.empty() && state_->done && !state_->failure;
    // Wakes Run if it was waiting for room.
    state_->cv.notify_all();
    return p;
  }
  if (state_->failure) return *state_->failure;
  return BodyPiece{"", true};
}

Result<std::string> HttpTransfer::ReadAll() {
  std::string out;
  for (;;) {
    auto p = Read();
    if (!p) return p.error();
    out += p->bytes;
    if (p->done) return out;
  }
}

std::size_t HttpTransfer::Buffered() {
  std::lock_guard lock(state_->mu);
  return state_->buffered;
}

void HttpTransfer::Cancel() {
  std::lock_guard lock(state_->mu);
  // Once all has been read, a cancel changes nothing, and a later Read still reports the end or
  // the failure.
  if (state_->done && state_->pieces.empty()) return;
  state_->cancelled = true;
  // Both are needed: the cancellable stops a send or read inside libsoup, and the flag with the
  // notify ends the waits on the condition variable.
  g_cancellable_cancel(state_->cancellable);
  state_->cv.notify_all();
}

}  // namespace zx::desktop
