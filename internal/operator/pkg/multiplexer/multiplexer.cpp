/*
 * Carries many upstream WebSocket streams over one client socket, a stream being named by cluster,
 * path and user. A REQUEST passes the repeat filter and finds or dials its connection; a reader
 * task then turns upstream frames into DATA messages while a monitor task pings and redials. The
 * table is guarded by mutex_, a connection's changing fields by mu and its messages to the client
 * by writeMu; where these nest, they are taken in that order. Streams are ended by setting closed,
 * which the tasks look at after they have waited.
 */
#include "pkg/multiplexer/multiplexer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "pkg/logger/logger.h"
#include "zx/base/json.h"

namespace zephranox::multiplexer {

namespace asio = boost::asio;
using logger::LevelError;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;

// One upstream stream of one client socket.
struct Connection {
  // The fields down to executor are set before the connection is filed in the table and not
  // changed afterwards, so the tasks read them without a lock.
  std::string ClusterID;
  std::string UserID;
  std::string Path;
  std::string Query;
  std::string key;       // cluster:path:user
  std::string tableKey;  // key and socket
  std::optional<std::string> Token;
  std::shared_ptr<Session> session;
  asio::any_io_executor executor;  // of the socket that opened it; its tasks run there
  // Once set the connection writes nothing upstream and sends no STATUS or COMPLETE; its tasks
  // end at their next step.
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::string state = kStateConnecting;           // guarded by mu
  std::string error;                              // guarded by mu
  std::chrono::steady_clock::time_point LastMsg;  // guarded by mu
  std::shared_ptr<zx::kube::WebSocket> ws;        // guarded by mu
  std::uint64_t generation = 0;                   // guarded by mu; a reconnect raises it
  std::shared_ptr<asio::steady_timer> timer;      // guarded by mu; the monitor's

  // Keeps this connection's messages to the client in order (COMPLETE before its DATA).
  std::mutex writeMu;

  // Takes mu itself, so a caller must not hold it.
  bool Healthy() {
    std::lock_guard lk(mu);
    return !closed.load() && ws && state == kStateConnected;
  }
};

namespace {

// The socket's id comes after the last NUL, so no two (stream, socket) pairs share a key.
std::string TableKey(const std::string& key, std::uint64_t session) {
  // The NUL is added as a char; as the string literal "\0" it would add nothing.
  return key + '\0' + std::to_string(session);
}

// WebSocket close codes: 1000 is a normal end, 1001 an endpoint going away, 1005 a close frame
// that carried no code. A stream ending so is reported as "closed", any other end as "error".
bool NormalClose(std::uint16_t code) { return code == 1000 || code == 1001 || code == 1005; }

// The resource version of a frame: "metadata" of the object, else of its "object" (a watch
// event). Fails on a frame that is not a JSON object.
zx::Result<std::optional<std::string>> ResourceVersion(std::string_view frame) {
  auto doc = zx::ParseJson(frame);
  if (!doc || !doc->is_object())
    return zx::Error("error unmarshaling message: " +
                     (doc ? std::string("not a JSON object") : doc.error().what()));
  const auto& obj = doc->get_object();
  const boost::json::object* meta = nullptr;
  // A frame {"metadata":{"resourceVersion":"5"}} gives "5", and a watch event
  // {"type":"ADDED","object":{"metadata":{"resourceVersion":"7"}}} gives "7". The outer metadata
  // wins when both are there. A missing version, or one that is not a string, is an empty optional
  // and not an error.
  if (auto it = obj.find("metadata"); it != obj.end() && it->value().is_object()) {
    meta = &it->value().get_object();
  } else if (auto o = obj.find("object"); o != obj.end() && o->value().is_object()) {
    const auto& inner = o->value().get_object();
    if (auto m = inner.find("metadata"); m != inner.end() && m->value().is_object())
      meta = &m->value().get_object();
  }
  if (!meta) return std::optional<std::string>();
  auto rv = meta->find("resourceVersion");
  if (rv == meta->end() || !rv->value().is_string()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rv->value().get_string()));
}

}  // namespace

// True when the key is new. Test and insert are one step under the lock, so of two equal requests
// arriving together just one gets true.
bool Session::Remember(const std::string& key) {
  std::lock_guard lk(mu_);
  return seen_.insert(key).second;
}

void Session::Forget(const std::string& key) {
  std::lock_guard lk(mu_);
  seen_.erase(key);
}

// throttle_ reads the member options_, since the parameter has been moved from by then; options_
// must therefore stay declared before throttle_ in the class.
Multiplexer::Multiplexer(std::shared_ptr<ClusterDialer> dialer, Options options)
    : dialer_(std::move(dialer)),
      options_(std::move(options)),
      throttle_(options_.clock, options_.throttle) {}

// The reader and monitor tasks hold a shared_ptr to this object, so the destructor does not run
// while they do. Ending live streams takes an explicit Stop.
Multiplexer::~Multiplexer() { Stop(); }

std::shared_ptr<Session> Multiplexer::OpenSession(std::shared_ptr<WSConnLock> client,
                                                  Session::TokenLookup tokens) {
  // Ids count up and are not handed out twice, which keeps the table keys of an old socket apart
  // from those of a new one.
  return std::make_shared<Session>(nextSession_.fetch_add(1), std::move(client), std::move(tokens));
}

std::size_t Multiplexer::ConnectionCount() const {
  std::shared_lock lk(mutex_);
  return connections_.size();
}

// The session and the message are taken by value because the coroutine suspends while dialing; its
// frame keeps them alive for the callees that take them by reference.
zx::Task<void> Multiplexer::HandleMessage(std::shared_ptr<Session> session, Message m) {
  if (m.Type == kTypeClose) {
    CloseConnection(*session, m.ClusterID, m.Path, m.UserID);
    co_return;
  }
  const std::string messageKey = createMessageKey(m);
  // Remember runs first, so the key is recorded for other types too, but only a repeated REQUEST
  // is dropped. The query is not in the key: a REQUEST that differs only there counts as a repeat.
  if (!session->Remember(messageKey) && m.Type == kTypeRequest) co_return;

  // The message's own token comes first, then the session's lookup. If neither yields one, the
  // token stays empty and the dialer uses the context's credentials.
  std::optional<std::string> token;
  if (m.Token && !m.Token->empty()) {
    token = m.Token;
  } else if (!m.ClusterID.empty() && session->tokens_) {
    token = session->tokens_(m.ClusterID);
  }

  auto conn = co_await getOrCreateConnection(session, token, m);
  if (!conn) {
    handleConnectionError(*session, m, conn.error());
    // Without this the filter would swallow the client's next try at the same stream.
    session->Forget(createConnectionKey(m.ClusterID, m.Path, m.UserID) + ":" + kTypeRequest);
    co_return;
  }
  if (m.Type == kTypeRequest && (*conn)->Healthy()) {
    if (auto s = writeMessageToCluster(*conn, std::move(m.Data)); !s)
      Log(LevelError, {{"clusterID", m.ClusterID}}, s.error(), "writing message to cluster");
  }
}

zx::Task<zx::Result<Multiplexer::ConnPtr>> Multiplexer::getOrCreateConnection(
    std::shared_ptr<Session> session, std::optional<std::string> token, const Message& m) {
  const std::string key = createConnectionKey(m.ClusterID, m.Path, m.UserID);
  const std::string tableKey = TableKey(key, session->id());
  // Fetched before the lock is taken: nothing may be awaited while mutex_ is held, as the
  // coroutine could resume on another thread.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ConnPtr c;
  {
    std::unique_lock lk(mutex_);
    if (auto it = connections_.find(tableKey); it != connections_.end()) {
      ConnPtr existing = it->second;
      bool connecting;
      {
        // The inner scope lets go of mu before Healthy() locks it again; the mutex is not
        // recursive.
        std::lock_guard clk(existing->mu);
        connecting = existing->state == kStateConnecting && !existing->closed.load();
      }
      if (connecting || existing->Healthy()) {
        Log(LevelInfo, {{"connKey", key}}, nullptr, "reusing existing healthy connection");
        co_return existing;
      }
      Log(LevelInfo, {{"connKey", key}}, nullptr,
          "cleaning up unhealthy connection before creating new one");
      // closed is set before the upstream is cancelled, so the old reader, woken by the cancel,
      // sees the flag and leaves without sending a STATUS.
      existing->closed.store(true);
      closeUpstream(existing);
      connections_.erase(it);
    }
    if (!throttle_.shouldAllowConnection(key))
      co_return zx::Error("connection throttled for " + key);
    // The table holds the streams of every client socket, so the cap is shared by all users of a
    // cluster.
    int count = 0;
    for (const auto& [k, v] : connections_)
      if (v->ClusterID == m.ClusterID) ++count;
    if (count > options_.maxPerCluster)
      co_return zx::Error("too many connections for cluster " + m.ClusterID);
    throttle_.recordConnectionAttempt(key);
    Log(LevelInfo, {{"connKey", key}}, nullptr, "creating new cluster connection");
    c = std::make_shared<Connection>();
    c->ClusterID = m.ClusterID;
    c->UserID = m.UserID;
    c->Path = m.Path;
    c->Query = m.Query;
    c->key = key;
    c->tableKey = tableKey;
    c->Token = token;
    c->session = session;
    c->executor = executor;
    c->LastMsg = options_.clock();
    // Filed while it dials, so the cap counts it and a second set-up of the key waits for it.
    connections_.emplace(tableKey, c);
  }

  // Dialing happens outside mutex_, so a CLOSE, a lost client or Stop can take the connection out
  // of the table meanwhile; establish checks for that.
  zx::Status up = co_await establish(c);
  if (!up) {
    Log(LevelError, {{"clusterID", m.ClusterID}, {"UserID", m.UserID}}, up.error(),
        "establishing cluster connection");
    c->closed.store(true);
    removeFromTable(c);
    co_return up.error();
  }
  // Cleared only after a successful set-up; a failed dial leaves its recorded attempt for
  // shouldAllowConnection to judge.
  throttle_.clearConnectionThrottle(key);
  std::shared_ptr<zx::kube::WebSocket> ws;
  {
    std::lock_guard lk(c->mu);
    ws = c->ws;
  }
  // Generation 0 is still right here, since only the monitor reconnects and it starts after this.
  startTasks(c, 0, ws);
  auto monitor = [self = shared_from_this(), c]() -> zx::Task<void> {
    co_await self->monitorConnection(c);
  };
  // The lambda is passed uncalled, so co_spawn keeps it, and with it the captures, alive for as
  // long as the coroutine runs.
  asio::co_spawn(c->executor, std::move(monitor), asio::detached);
  co_return c;
}

zx::Task<zx::Status> Multiplexer::establish(const ConnPtr& c) {
  auto config = dialer_->Config(c->ClusterID, c->UserID);
  if (!config) {
    Log(LevelError, {{"clusterID", c->ClusterID}}, config.error(), "getting cluster config");
    co_return config.error();
  }
  DialTarget target{c->ClusterID, c->UserID, c->Path, c->Query, c->Token};
  auto ws = co_await dialer_->Dial(std::move(*config), std::move(target));
  if (!ws) {
    // After a failed dial the client gets this STATUS and then the error object from
    // handleConnectionError; a failed config lookup yields the error object alone.
    updateStatus(c, kStateError, ws.error().what());
    co_return ws.error();
  }
  {
    std::lock_guard lk(c->mu);
    // Closers set closed first and then read ws under mu. Checking the flag and storing ws under
    // the same lock leaves no gap: either the closer finds the socket and cancels it, or this code
    // sees the flag and does so.
    if (c->closed.load()) {
      (*ws)->Cancel();
      co_return zx::Error("connection closed while dialing");
    }
    c->ws = *ws;
  }
  // Must stay outside the block above, because updateStatus locks mu.
  updateStatus(c, kStateConnected, "");
  co_return zx::Ok();
}

void Multiplexer::startTasks(const ConnPtr& c, std::uint64_t generation,
                             std::shared_ptr<zx::kube::WebSocket> ws) {
  auto reader = [self = shared_from_this(), c, generation, ws]() -> zx::Task<void> {
    co_await self->handleClusterMessages(c, generation, ws);
  };
  asio::co_spawn(c->executor, std::move(reader), asio::detached);
}

void Multiplexer::handleConnectionError(Session& session, const Message& m, const zx::Error& err) {
  if (auto s = session.client()->WriteText(EncodeErrorObject(m.ClusterID, err.what())); !s)
    Log(LevelError, {{"clusterID", m.ClusterID}}, s.error(), "writing error message to client");
  Log(LevelError, {{"clusterID", m.ClusterID}}, err, "establishing cluster connection");
}

// Ok means only that the write was queued. A failure of the write itself shows up later as a
// STATUS "error", and that state makes Healthy() false.
zx::Status Multiplexer::writeMessageToCluster(const ConnPtr& c, std::string data) {
  if (c->closed.load()) return zx::Error("connection is closed");
  std::shared_ptr<zx::kube::WebSocket> ws;
  {
    std::lock_guard lk(c->mu);
    ws = c->ws;
  }
  if (!ws) return zx::Error("connection is closed or nil");
  auto write = [self = shared_from_this(), c, ws, data = std::move(data)]() -> zx::Task<void> {
    zx::Status s = co_await ws->Write(data, true);
    if (!s) {
      self->updateStatus(c, kStateError, s.error().what());
      Log(LevelError, {{"clusterID", c->ClusterID}}, s.error(), "writing message to cluster");
    }
  };
  asio::co_spawn(c->executor, std::move(write), asio::detached);
  return zx::Ok();
}

void Multiplexer::updateStatus(const ConnPtr& c, const std::string& state,
                               const std::string& error) {
  // mu is held across the client write so that STATUS messages leave in the order in which the
  // states were set. Callers must hold neither mu nor writeMu.
  std::lock_guard lk(c->mu);
  if (c->closed.load()) return;
  c->state = state;
  c->error = error;
  c->LastMsg = options_.clock();
  std::lock_guard wlk(c->writeMu);
  if (auto s = c->session->client()->WriteJSON(StatusMessage(c->ClusterID, c->Path, state, error));
      !s) {
    c->closed.store(true);
    Log(LevelError, {{"clusterID", c->ClusterID}}, s.error(), "writing status message to client");
  }
}

void Multiplexer::endConnection(const ConnPtr& c, const std::string& state,
                                const std::string& error) {
  // The reader and the monitor can both get here; the exchange lets one of them through, so the
  // client sees one final STATUS.
  if (c->closed.exchange(true)) return;
  closeUpstream(c);
  {
    // Written directly, since updateStatus sends nothing once closed is set. It goes out before
    // Forget, so a new REQUEST cannot be accepted and report "connected" ahead of this stream's
    // end.
    std::lock_guard lk(c->writeMu);
    (void)c->session->client()->WriteJSON(StatusMessage(c->ClusterID, c->Path, state, error));
  }
  c->session->Forget(c->key + ":" + kTypeRequest);
  removeFromTable(c);
}

void Multiplexer::removeFromTable(const ConnPtr& c) {
  std::unique_lock lk(mutex_);
  auto it = connections_.find(c->tableKey);
  // The pointer is compared because a new REQUEST may already have replaced the entry under the
  // same key; erasing by key alone would drop the new stream.
  if (it != connections_.end() && it->second == c) connections_.erase(it);
}

// Callers set closed beforehand, so the tasks woken here find the flag and stop. The timer is
// cancelled by a post to its own executor because Asio timers may not be used from two threads at
// once.
void Multiplexer::closeUpstream(const ConnPtr& c) {
  std::shared_ptr<zx::kube::WebSocket> ws;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(c->mu);
    ws = c->ws;
    timer = c->timer;
  }
  if (ws) ws->Cancel();
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

zx::Task<void> Multiplexer::handleClusterMessages(ConnPtr c, std::uint64_t generation,
                                                  std::shared_ptr<zx::kube::WebSocket> ws) {
  std::optional<std::string> lastRv;
  std::string failure;
  bool normal = false;
  try {
    for (;;) {
      if (c->closed.load()) co_return;
      auto frame = co_await ws->Read();
      if (!frame) {
        const std::uint16_t code = ws->close_code();
        if (frame.error().code() == zx::ErrorCode::kClosed && NormalClose(code)) {
          // Codes 0 and 1006, the latter meaning that the connection dropped without a close
          // frame, are not logged below, but the client is still told of an error.
          normal = true;
        } else if (!c->closed.load() && code != 0 && code != 1006) {
          Log(LevelError, {{"clusterID", c->ClusterID}, {"userID", c->UserID}, {"path", c->Path}},
              frame.error(), "unexpected cluster connection close");
        }
        failure = frame.error().what();
        break;
      }
      if (c->closed.load()) co_return;
      // Has to come before the frame's data is moved into the message. A frame that is not a JSON
      // object ends the stream.
      auto rv = ResourceVersion(frame->data);
      if (!rv) {
        Log(LevelError, {{"clusterID", c->ClusterID}, {"userID", c->UserID}}, rv.error(),
            "processing resource version");
        failure = rv.error().what();
        break;
      }
      Message data;
      data.ClusterID = c->ClusterID;
      data.Path = c->Path;
      data.Query = c->Query;
      data.UserID = c->UserID;
      data.Type = kTypeData;
      data.Binary = frame->binary;
      // Binary bytes cannot stand in a JSON string as they are, so they travel as base64, with
      // "binary" telling the client to decode them.
      data.Data = frame->binary ? zx::kube::Base64Encode(frame->data) : std::move(frame->data);
      zx::Status sent = zx::Ok();
      {
        // Held over both writes, so that no STATUS of this stream slips in between COMPLETE and
        // its DATA.
        std::lock_guard lk(c->writeMu);
        // Versions "10", "10", "11" send COMPLETE, DATA, then DATA, then COMPLETE, DATA. A frame
        // without a version sends DATA alone and leaves lastRv as it was. A failed COMPLETE is
        // only logged; the DATA write after it decides whether the stream ends.
        if (*rv && *rv != lastRv) {
          lastRv = *rv;
          if (!c->closed.load()) {
            Message complete;
            complete.ClusterID = c->ClusterID;
            complete.Path = c->Path;
            complete.Query = c->Query;
            complete.UserID = c->UserID;
            complete.Type = kTypeComplete;
            if (auto s = c->session->client()->WriteJSON(complete); !s)
              Log(LevelInfo, {{"clusterID", c->ClusterID}}, s.error(),
                  "connection closed while writing complete message");
          }
        }
        sent = c->session->client()->WriteJSON(data);
      }
      if (!sent) {
        failure = sent.error().what();
        break;
      }
      std::lock_guard lk(c->mu);
      c->LastMsg = options_.clock();
    }
  } catch (const std::exception& e) {
    // The task is spawned detached, which discards exceptions; caught here, one still ends the
    // stream with a STATUS.
    failure = e.what();
  }
  {
    std::lock_guard lk(c->mu);
    // reconnect raises the generation before it cancels the old socket, so the old reader, started
    // with 0, finds 1 here and leaves the stream to its successor.
    if (c->generation != generation) co_return;  // a reconnect replaced this socket
  }
  endConnection(c, normal ? kStateClosed : kStateError, normal ? "" : failure);
}

zx::Task<void> Multiplexer::monitorConnection(ConnPtr c) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    std::lock_guard lk(c->mu);
    // Published so that closeUpstream can cut the wait short instead of leaving the task asleep
    // for a whole heartbeat interval.
    c->timer = timer;
  }
  int attempts = 0;
  try {
    for (;;) {
      timer->expires_after(options_.heartbeatInterval);
      boost::system::error_code ec;
      // The error code is not looked at: a cancelled wait also arrives here, and the closed flag
      // tells whether to stop.
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (c->closed.load()) {
        Log(LevelInfo, {{"clusterID", c->ClusterID}}, nullptr,
            "connection marked as closed, stopping monitor");
        co_return;
      }
      std::shared_ptr<zx::kube::WebSocket> ws;
      {
        std::lock_guard lk(c->mu);
        ws = c->ws;
      }
      zx::Status beat = zx::Error("connection is closed or nil");
      if (ws) beat = co_await ws->Ping();
      if (beat) {
        attempts = 0;
        continue;
      }
      Log(LevelWarn, {{"clusterID", c->ClusterID}}, beat.error(), "heartbeat failed");
      // The error state makes Healthy() false, so no client data is written until the reconnect
      // has set "connected" again.
      updateStatus(c, kStateError, "heartbeat failed: " + beat.error().what());
      if (++attempts > options_.maxReconnects) {
        Log(LevelError, {}, nullptr, "max reconnect attempts reached, stopping monitor");
        co_return;
      }
      Log(LevelInfo,
          {{"clusterID", c->ClusterID},
           {"attempt", std::to_string(attempts) + "/" + std::to_string(options_.maxReconnects)}},
          nullptr, "attempting to reconnect");
      zx::Status again = co_await reconnect(c);
      if (!again) {
        Log(LevelError, {{"clusterID", c->ClusterID}}, again.error(), "reconnecting to cluster");
        // Ends the stream for good and lets the client's next REQUEST for it through the filter.
        endConnection(c, kStateError, again.error().what());
        co_return;
      }
      Log(LevelInfo, {{"clusterID", c->ClusterID}}, nullptr, "successfully reconnected");
      attempts = 0;
    }
  } catch (const std::exception& e) {
    Log(LevelError, {{"clusterID", c->ClusterID}}, e.what(), "monitoring connection");
  }
}

zx::Task<zx::Status> Multiplexer::reconnect(const ConnPtr& c) {
  std::shared_ptr<zx::kube::WebSocket> old;
  {
    std::lock_guard lk(c->mu);
    // Moving ws out leaves it null while the new dial runs, so writeMessageToCluster refuses data
    // instead of using the old socket.
    old = std::move(c->ws);
    c->generation += 1;  // the old reader ends without a word
  }
  if (old) old->Cancel();
  // Looked up anew, so settings changed in the store since the first dial take effect; the
  // client's token is the one kept from the start.
  auto config = dialer_->Config(c->ClusterID, c->UserID);
  if (!config) co_return config.error();
  DialTarget target{c->ClusterID, c->UserID, c->Path, c->Query, c->Token};
  auto ws = co_await dialer_->Dial(std::move(*config), std::move(target));
  if (!ws) co_return ws.error();
  std::uint64_t generation;
  {
    std::lock_guard lk(c->mu);
    // The same check as in establish: a close during the dial finds no socket to cancel, so the
    // new one has to be dropped here.
    if (c->closed.load()) {
      (*ws)->Cancel();
      co_return zx::Error("connection is closed");
    }
    c->ws = *ws;
    generation = c->generation;
  }
  updateStatus(c, kStateConnected, "");
  startTasks(c, generation, *ws);
  co_return zx::Ok();
}

void Multiplexer::CloseConnection(Session& session, const std::string& clusterId,
                                  const std::string& path, const std::string& userId) {
  const std::string key = createConnectionKey(clusterId, path, userId);
  ConnPtr c;
  {
    std::unique_lock lk(mutex_);
    // The key includes the socket's id, so a client can close only streams it opened itself.
    auto it = connections_.find(TableKey(key, session.id()));
    if (it == connections_.end()) return;
    if (it->second->closed.exchange(true)) {
      Log(LevelError, {{"clusterID", clusterId}}, nullptr, "closing connection");
      return;
    }
    c = it->second;
    connections_.erase(it);
  }
  // No STATUS is sent, as the client asked for the close; forgetting the key lets it open the
  // stream again.
  session.Forget(key + ":" + kTypeRequest);
  closeUpstream(c);
}

void Multiplexer::cleanupClientConnections(Session& session) {
  std::vector<ConnPtr> gone;
  {
    std::unique_lock lk(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Comparing addresses is enough: the connection's shared_ptr keeps its session alive, so the
      // address cannot belong to a newer one.
      if (it->second->session.get() == &session) {
        Log(LevelInfo, {{"connKey", it->second->key}}, nullptr, "cleaning up client connection");
        it->second->closed.store(true);
        gone.push_back(it->second);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The sockets are cancelled after mutex_ is released, so other clients do not wait for it.
  for (const auto& c : gone) closeUpstream(c);
}

void Multiplexer::Stop() {
  std::vector<ConnPtr> gone;
  {
    std::unique_lock lk(mutex_);
    for (auto& [k, c] : connections_) {
      // A stream still dialing has no socket to cancel yet; it finds this flag when its dial
      // returns. A second Stop finds the table empty and does nothing more.
      c->closed.store(true);
      gone.push_back(c);
    }
    connections_.clear();
  }
  for (const auto& c : gone) closeUpstream(c);
}

}  // namespace zephranox::multiplexer
