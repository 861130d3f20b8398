/*
 * Carries local TCP connections on the loopback interfaces to a port of a pod and keeps a record
 * per forward in the shared cache. PortForwards::Start reserves the id, builds a client, lets a
 * Forward probe the pod and open its listeners, stores the record, and only then starts the accept
 * loops and the repeated pod check. An accepted connection gets a stream of its own, with one
 * coroutine copying in each direction. The stop flag and the last error text may be read from
 * other threads while the I/O thread works on the connections. A failed pod check stops the
 * forward and rewrites its record as an error.
 */
#include "pkg/portforward/portforward.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <charconv>
#include <random>
#include <set>

#include <unistd.h>

#include "pkg/logger/logger.h"
#include "zx/base/error_code.h"
#include "zx/base/json.h"
#include "zx/http/peer_account.h"
#include "zx/kube/api_error.h"
#include "zx/kube/api_path.h"
#include "zx/kube/portforward.h"
#include "zx/kube/rest_client.h"

namespace zephranox::portforward {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

namespace {

constexpr const char* kPrefix = "PORT_FORWARD_";
// "localhost": both loopback interfaces.
constexpr const char* kLoopbacks[] = {"127.0.0.1", "::1"};

std::string Address(const tcp::endpoint& ep) {
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// Who holds a local address that a forward could not listen on, as the end of its error.
std::string HolderText(const tcp::endpoint& ep) {
  auto owner = zx::http::ListenerAccount(ep);
  // Without a known owner the error simply ends with the system's own message.
  if (!owner) return "";
  if (owner->uid != ::geteuid())
    return " (held by another account of this machine, uid " + std::to_string(owner->uid) + ")";
  return " (held by another program)";
}

// The whole text must be the number: "80x" stops before the end, "" and "-1" do not parse, and "0"
// and "65536" fall outside the range. Leading zeros are accepted, so "0080" gives 80.
std::optional<std::uint16_t> ParsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Builds a random version 4 UUID from two 64-bit draws. The generator is per thread, so concurrent
// calls need no lock.
std::string NewUUID() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t v = rng();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  // These two bytes carry the version and the variant: 0xab becomes 0x4b here, and 0xff becomes
  // 0xbf on the next line.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// Only the value is escaped, so the name must be a literal that needs no escaping. The closing
// member of an object passes last = true, or a trailing comma would make the JSON invalid.
void Member(std::string& out, const char* name, const std::string& value, bool last = false) {
  out += '"';
  out += name;
  out += "\":";
  zx::AppendJsonString(out, value);
  if (!last) out += ',';
}

// The failure of the forward's last connection (defined with Forward below).
std::string LastErrorOf(const std::shared_ptr<Forward>& forward);

// The fields come from the record's copy, but lastError is asked of the running forward at this
// moment, so two calls with the same record can differ.
std::string RecordBody(const portForward& r) {
  std::string out = "{";
  Member(out, "id", r.ID);
  Member(out, "pod", r.Pod);
  Member(out, "service", r.Service);
  Member(out, "serviceNamespace", r.ServiceNamespace);
  Member(out, "namespace", r.Namespace);
  Member(out, "cluster", r.Cluster);
  Member(out, "port", r.Port);
  Member(out, "targetPort", r.TargetPort);
  Member(out, "status", r.Status);
  Member(out, "error", r.Error);
  Member(out, "lastError", LastErrorOf(r.closeChan), true);
  return out + "}";
}

}  // namespace

// One running forward: the listeners on the loopback interfaces, a relay per accepted
// connection, and the pod check. Everything runs on the forwards' I/O thread; Stop may be called
// from any thread, any number of times.
class Forward : public std::enable_shared_from_this<Forward> {
 public:
  Forward(asio::any_io_executor ex, std::shared_ptr<zx::kube::RestClient> rest, std::string ns,
          std::string pod, std::uint16_t target)
      : ex_(std::move(ex)),
        rest_(std::move(rest)),
        ns_(std::move(ns)),
        pod_(std::move(pod)),
        target_(target),
        timer_(ex_) {}

  // The pod answers on the port (one probe stream), then the listeners open: ready when at
  // least one of 127.0.0.1 and ::1 listens.
  asio::awaitable<zx::Status> Open(std::uint16_t port) {
    // Asking for a stream first makes a missing pod fail before any local port is taken. The
    // stream itself is not used and is cancelled at once.
    auto probe = co_await zx::kube::PortForward(rest_->transport(), Options());
    if (!probe) co_return probe.error();
    (*probe)->Cancel();
    std::string failures;
    for (const char* address : kLoopbacks) {
      boost::system::error_code ec;
      auto acceptor = std::make_shared<tcp::acceptor>(ex_);
      tcp::endpoint ep(asio::ip::make_address(address), port);
      // Each step runs only if the one before succeeded, so ec ends up holding the first failure.
      acceptor->open(ep.protocol(), ec);
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec && ep.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
      if (!ec) acceptor->bind(ep, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec == asio::error::address_in_use) {
        // The forward's link names "localhost", which a browser may reach on either family:
        // a port that another program holds on one of them is not the forward's.
        boost::system::error_code ignored;
        for (auto& a : acceptors_) a->close(ignored);
        acceptors_.clear();
        co_return zx::Error("unable to listen on " + Address(ep) + ": " + ec.message() +
                            HolderText(ep));
      }
      if (ec) {
        // No such family here (a machine without IPv6): the other one serves alone.
        failures += std::string(failures.empty() ? "" : "; ") + "unable to listen on " +
                    Address(ep) + ": " + ec.message();
        continue;
      }
      acceptors_.push_back(std::move(acceptor));
    }
    // Reached with an empty list only when both families failed for reasons other than a port in
    // use; the text then holds both, joined by "; ".
    if (acceptors_.empty())
      co_return zx::Error("unable to listen on any of the requested ports: " + failures);
    co_return zx::Ok();
  }

  // Starts accepting and checking; `fail` gets the text of a failure that ended the forward.
  void Run(std::function<void(std::string)> fail, std::chrono::milliseconds interval) {
    // Call once, after Open succeeded, on a forward owned by a shared_ptr. The coroutines hold
    // that pointer, so the forward lives until they return, even if its record is deleted first.
    fail_ = std::move(fail);
    auto self = shared_from_this();
    for (auto& acceptor : acceptors_) {
      // The lambda itself is handed to co_spawn, which keeps it alive while the coroutine runs.
      // Called on the spot, the coroutine would outlive the closure holding its captures.
      auto loop = [self, acceptor]() -> asio::awaitable<void> { co_await self->Accept(acceptor); };
      asio::co_spawn(ex_, std::move(loop), asio::detached);
    }
    auto check = [self, interval]() -> asio::awaitable<void> { co_await self->Check(interval); };
    asio::co_spawn(ex_, std::move(check), asio::detached);
  }

  // True for the call that stopped it.
  bool Stop() {
    // The exchange lets exactly one caller through, so a user's stop and a failing pod check
    // cannot both count as the one that ended the forward.
    if (stopped_.exchange(true)) return false;
    // The closing is posted because sockets and streams belong to the I/O thread. Stop therefore
    // returns before the port is released, and self keeps the forward alive until then.
    asio::post(ex_, [self = shared_from_this()] {
      boost::system::error_code ec;
      for (auto& a : self->acceptors_) a->close(ec);
      self->timer_.cancel();
      // Closing a relay makes its pending reads fail, so its coroutines finish by themselves. They
      // hold their own pointers, and their later erase finds nothing, which does no harm.
      for (auto& r : self->relays_) r->Close();
      self->relays_.clear();
    });
    return true;
  }
  bool stopped() const { return stopped_.load(); }

  // Why the last connection through the forward failed (the stream to the pod could not be
  // made, or broke, or the pod check could not reach the API server); empty once a connection
  // goes through again. The forward stays "Running" meanwhile.
  std::string LastError() const {
    std::lock_guard lk(error_mu_);
    return last_error_;
  }

 private:
  zx::kube::PortForwardOptions Options() const {
    zx::kube::PortForwardOptions o;
    o.ns = ns_;
    o.pod = pod_;
    o.ports.push_back(target_);
    return o;
  }

  // One local connection and its stream to the pod. Both copy directions call Close when they end,
  // so the end of one also ends the other, and Close must bear repeated calls. stream stays null
  // until the pod's side is open.
  struct Relay {
    explicit Relay(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::unique_ptr<zx::kube::PortForwardStream> stream;
    void Close() {
      boost::system::error_code ec;
      socket.close(ec);
      if (stream) stream->Cancel();
    }
  };

  asio::awaitable<void> Accept(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      // Stop closes the acceptor, which completes the waiting accept with an error and ends this
      // loop. The flag catches a connection accepted just before that.
      if (ec || stopped_) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      auto relay = std::make_shared<Relay>(std::move(socket));
      // Entered before Serve begins, so Stop can close the local socket even while the stream to
      // the pod is still being made.
      relays_.insert(relay);
      auto self = shared_from_this();
      auto run = [self, relay]() -> asio::awaitable<void> {
        co_await self->Serve(relay);
        self->relays_.erase(relay);
      };
      asio::co_spawn(ex_, std::move(run), asio::detached);
    }
  }

  // One local connection over a stream of its own.
  asio::awaitable<void> Serve(std::shared_ptr<Relay> relay) {
    auto stream = co_await zx::kube::PortForward(rest_->transport(), Options());
    // Stop may have run during the wait, when the relay had no stream to cancel yet; going on
    // would leave a connection that nothing closes.
    if (!stream || stopped_) {
      if (!stream) {
        Log(LevelError, {{"pod", pod_}}, stream.error(), "error creating forwarding stream");
        NoteError("error creating forwarding stream: " + stream.error().what());
      }
      relay->Close();
      co_return;
    }
    // A new stream means the pod is reachable again, so the earlier error is cleared.
    NoteError("");
    relay->stream = std::move(*stream);
    auto self = shared_from_this();
    // Local to pod runs as a coroutine of its own, while pod to local stays in Serve, so neither
    // direction waits for the other.
    auto up = [self, relay]() -> asio::awaitable<void> {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto [ec, n] = co_await relay->socket.async_read_some(asio::buffer(buf),
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (!co_await relay->stream->Write(0, std::string(buf.data(), n))) break;
      }
      relay->Close();
    };
    asio::co_spawn(ex_, std::move(up), asio::detached);
    for (;;) {
      auto data = co_await relay->stream->Read();
      // A read ends the loop with an error or with no data. Only an error is logged, and not after
      // Stop, where the cancelled stream is expected.
      if (!data || !*data) {
        if (!data && !stopped_) {
          Log(LevelError, {{"pod", pod_}}, data.error(), "an error occurred forwarding");
          // The local side going away cancels the stream: no failure of the forward.
          if (data.error().code() != zx::ErrorCode::kCancelled)
            NoteError("an error occurred forwarding: " + data.error().what());
        }
        break;
      }
      // The next read waits for this write, so a slow local client holds back reading here instead
      // of filling memory.
      auto [ec, n] = co_await asio::async_write(relay->socket, asio::buffer((*data)->data),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    relay->Close();
  }

  asio::awaitable<void> Check(std::chrono::milliseconds interval) {
    for (;;) {
      // The timer starts anew each round, so the interval counts from the end of the last check: 5
      // s with a request of 2 s puts the checks 7 s apart.
      timer_.expires_after(interval);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Stop cancels the timer, so the wait may end early; the flag, not ec, tells whether to go
      // on.
      if (stopped_) co_return;
      auto path = zx::kube::ApiPath::For("", "v1").Namespace(ns_).Resource("pods").Name(pod_);
      auto pod = co_await rest_->DoJson(boost::beast::http::verb::get, path);
      if (stopped_) co_return;
      std::string failure;
      if (!pod) {
        // A refused connection says nothing about the pod, so the forward stays up and only notes
        // the error. Other request failures, such as a pod that no longer exists, end it. The case
        // is told by the error's text, so a change of that wording changes the behaviour.
        if (pod.error().what().find("connection refused") != std::string::npos) {
          Log(LevelInfo, {{"pod", pod_}}, pod.error(), "pod check: the API server refused");
          NoteError("pod check: " + pod.error().what());
          continue;
        }
        failure = pod.error().what();
      } else {
        const auto* status = pod->is_object() ? pod->as_object().if_contains("status") : nullptr;
        const auto* phase =
            status && status->is_object() ? status->as_object().if_contains("phase") : nullptr;
        // A reply without a status or a phase counts as not running, just like a phase such as
        // "Succeeded".
        if (!phase || !phase->is_string() || phase->as_string() != "Running")
          failure = "pod is not running";
      }
      if (failure.empty()) continue;
      Log(LevelError, {{"pod", pod_}}, failure, "checking if pod is running");
      // Only the call that really stopped the forward reports, so a stop by the user that came
      // first is not turned into an error.
      if (Stop() && fail_) fail_(failure);
      co_return;
    }
  }

  // An empty text clears the error. The lock is needed because LastError reads the string from
  // other threads.
  void NoteError(std::string text) {
    std::lock_guard lk(error_mu_);
    last_error_ = std::move(text);
  }

  mutable std::mutex error_mu_;
  std::string last_error_;  // guarded by error_mu_
  asio::any_io_executor ex_;
  std::shared_ptr<zx::kube::RestClient> rest_;
  const std::string ns_;
  const std::string pod_;
  const std::uint16_t target_;
  // Set once and not reset: a stopped forward cannot run again, and a new start makes a new
  // Forward.
  std::atomic<bool> stopped_{false};
  // Set by Run before the pod check starts, and called from that check on the I/O thread.
  std::function<void(std::string)> fail_;
  // The members below are used on the I/O thread only.
  asio::steady_timer timer_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  // Holds a relay from its accept until Serve returns or Stop clears the set.
  std::set<std::shared_ptr<Relay>> relays_;
};

zx::Status portForwardRequest::Validate() const {
  if (Namespace.empty()) return zx::Error("namespace is required");
  if (Pod.empty()) return zx::Error("pod name is required");
  if (TargetPort.empty()) return zx::Error("targetPort is required");
  if (Cluster.empty()) return zx::Error("cluster name is required");
  if (!ParsePort(TargetPort))
    return zx::Error("invalid targetPort \"" + TargetPort +
                     "\": a port is a number from 1 to 65535")
        .WithCode(zx::ErrorCode::kInvalidArgument);
  // An empty port passes here, but it must be filled before Start, which parses it and refuses an
  // empty text.
  if (!Port.empty() && !ParsePort(Port))
    return zx::Error("invalid port \"" + Port + "\": a port is a number from 1 to 65535")
        .WithCode(zx::ErrorCode::kInvalidArgument);
  return zx::Ok();
}

std::string RequestJson(const portForwardRequest& r) {
  std::string out = "{";
  Member(out, "id", r.ID);
  Member(out, "namespace", r.Namespace);
  Member(out, "pod", r.Pod);
  Member(out, "service", r.Service);
  Member(out, "serviceNamespace", r.ServiceNamespace);
  Member(out, "targetPort", r.TargetPort);
  Member(out, "cluster", r.Cluster);
  Member(out, "port", r.Port, true);
  return out + "}\n";
}

namespace {
std::string LastErrorOf(const std::shared_ptr<Forward>& forward) {
  return forward ? forward->LastError() : std::string();
}
}  // namespace

std::string RecordJson(const portForward& r) { return RecordBody(r) + "\n"; }

std::string RecordsJson(const std::vector<portForward>& list) {
  std::string out = "[";
  for (const auto& r : list) {
    // A size of 1 means only the bracket is there, so the first record gets no comma and an empty
    // list gives [].
    if (out.size() > 1) out += ',';
    out += RecordBody(r);
  }
  return out + "]\n";
}

std::string PayloadJson(const portForward& r) {
  std::string out = "{";
  Member(out, "id", r.ID);
  Member(out, "pod", r.Pod);
  Member(out, "service", r.Service);
  Member(out, "cluster", r.Cluster);
  Member(out, "namespace", r.Namespace, true);
  return out + "}\n";
}

std::string portforwardClusterPrefix(const std::string& clusterKey) {
  // The NUL is part of the string and its length. Passing the key on as a C string would cut it
  // here and lose the id.
  return std::string(kPrefix) + clusterKey + '\0';
}

std::string portforwardKeyGenerator(const std::string& clusterKey, const std::string& id) {
  return portforwardClusterPrefix(clusterKey) + id;
}

zx::Result<std::string> getFreePort() {
  // A port free on both loopback interfaces: the forward listens on both.
  asio::io_context ioc;
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 32; ++attempt) {
    tcp::acceptor a(ioc);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    a.open(ep.protocol(), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(1, ec);
    if (ec) return zx::Error(ec.message());
    const uint16_t port = a.local_endpoint().port();
    tcp::acceptor other(ioc);
    boost::system::error_code v6;
    tcp::endpoint at(asio::ip::make_address("::1"), port);
    other.open(at.protocol(), v6);
    if (!v6) other.set_option(asio::ip::v6_only(true), v6);
    if (!v6) other.bind(at, v6);
    // Only a port in use asks for another try. Other IPv6 errors, as on a machine without that
    // family, are accepted, since Open also serves on one family alone.
    if (v6 == asio::error::address_in_use) continue;  // another program holds it on ::1
    return std::to_string(port);
  }
  return zx::Error("no port is free on both loopback interfaces");
}

PortForwards::PortForwards(std::shared_ptr<cache::Cache<std::any>> cache, Options options)
    : cache_(std::move(cache)), options_(options), io_(std::make_unique<zx::kube::IoThread>(1)) {}

PortForwards::~PortForwards() {
  // The stop comes first so the tasks can end. The I/O thread goes next, while the cache still
  // exists, because a failing pod check calls back into this object.
  StopAll();
  io_.reset();
}

// Also used to replace a record when its status changes. A failed store is logged and not
// returned, so callers go on as if it had worked.
void PortForwards::portforwardStore(const std::string& clusterKey, const portForward& record) {
  if (auto s = cache_->Set(portforwardKeyGenerator(clusterKey, record.ID), std::any(record)); !s)
    Log(LevelError, {}, s.error(), "storing portforward");
}

zx::Result<portForwardRequest> PortForwards::Start(const kubeconfig::Context& context,
                                                   portForwardRequest request,
                                                   const std::string& token,
                                                   const std::string& clusterKey) {
  // Checked before the key is built, because a NUL inside either part could make two different
  // pairs share one key.
  if (clusterKey.find('\0') != std::string::npos || request.ID.find('\0') != std::string::npos)
    return zx::Error("cluster and id may not hold a NUL character")
        .WithCode(zx::ErrorCode::kInvalidArgument);
  if (request.ID.empty()) request.ID = NewUUID();
  const std::string key = portforwardKeyGenerator(clusterKey, request.ID);
  {
    std::lock_guard lk(start_mu_);
    // starting_ covers starts still under way and the cache covers finished ones, both under one
    // lock, so two calls with the same id cannot both pass. Stopped and failed records count too:
    // their id is free again only after a delete.
    if (starting_.count(key) || getPortForwardByID(clusterKey, request.ID))
      return zx::Error("portforward with id " + request.ID + " already exists")
          .WithCode(zx::ErrorCode::kAlreadyExists);
    starting_.insert(key);
  }
  // The id is reserved while the forward opens; the dial runs outside the lock.
  struct Release {
    // Frees the reservation on every return below. After a success that happens once the record is
    // stored, so the id is not left unclaimed in between. It refers to key, which is declared
    // earlier and so outlives it.
    PortForwards* self;
    const std::string& key;
    ~Release() {
      std::lock_guard lk(self->start_mu_);
      self->starting_.erase(key);
    }
  } release{this, key};

  auto rest = context.RESTConfig();
  if (!rest) return zx::Error("failed to create portforward request: " + rest.error().what());
  // A given token takes the place of the context's own token, token file, exec and user name with
  // password, so none of these competes with it.
  if (!token.empty()) {
    rest->bearer_token = token;
    rest->bearer_token_file.clear();
    rest->exec.reset();
    rest->username.clear();
    rest->password.clear();
  }
  rest->timeout = options_.checkTimeout;
  auto local = ParsePort(request.Port);
  auto target = ParsePort(request.TargetPort);
  if (!local || !target)
    return zx::Error("portforward request: failed to create portforward: invalid port \"" +
                     (!local ? request.Port : request.TargetPort) + "\"");
  auto client = zx::kube::RestClient::Create(io_->executor(), std::move(*rest));
  if (!client) return zx::Error("failed to create portforward request: " + client.error().what());

  auto forward =
      std::make_shared<Forward>(io_->executor(), *client, request.Namespace, request.Pod, *target);
  // The forward is a parameter and not a capture, so the coroutine's own frame keeps it alive.
  auto open = [](std::shared_ptr<Forward> f, std::uint16_t port) -> asio::awaitable<zx::Status> {
    co_return co_await f->Open(port);
  };
  // Blocks this thread until Open is done; on the I/O thread it would wait for itself.
  zx::Status ready = io_->Run(open(forward, *local));
  if (!ready) {
    Log(LevelError, {}, ready.error(), "forwarding ports");
    forward->Stop();
    return ready.error();
  }
  // The values follow the declaration order of portForward. Nearly all are strings, so a member
  // added in the middle would shift them without a compile error.
  portForward record{request.ID,
                     forward,
                     request.Pod,
                     request.Service,
                     request.ServiceNamespace,
                     request.Namespace,
                     request.Cluster,
                     request.Port,
                     request.TargetPort,
                     kStatusRunning,
                     ""};
  // Stored before Run, because a failure callback that finds no record gives up, and its error
  // would be lost.
  portforwardStore(clusterKey, record);
  // The forward keeps this callback, so a shared_ptr captured here would make it own itself and
  // never be freed.
  auto fail = [this, clusterKey, id = record.ID,
               handle = std::weak_ptr<Forward>(forward)](std::string text) {
    // A delete that came first removed the record: nothing is stored again.
    auto current = getPortForwardByID(clusterKey, id);
    // The comparison also covers an id that was deleted and used again: the new record holds
    // another forward and must not be marked as failed by the old one.
    if (!current || current->closeChan != handle.lock()) return;
    portForward ended = *current;
    ended.Status = kStatusError;
    ended.Error = std::move(text);
    portforwardStore(clusterKey, ended);
  };
  forward->Run(std::move(fail), options_.checkInterval);
  return request;
}

zx::Status PortForwards::stopOrDeletePortForward(const std::string& clusterKey,
                                                 const std::string& id, bool isStopRequest) {
  auto record = getPortForwardByID(clusterKey, id);
  if (!record) {
    Log(LevelError, {{"cluster", clusterKey}, {"id", id}}, record.error(), "getting portforward");
    return record.error();
  }
  // A delete ends the forward first, so its port closes and no later failure stores it again.
  if (record->closeChan) record->closeChan->Stop();
  if (isStopRequest) {
    // A record that already failed keeps its "Error" status and text through a stop. The record is
    // a copy, so the change counts only once it is stored again.
    if (record->Status == kStatusRunning) record->Status = kStatusStopped;
    portforwardStore(clusterKey, *record);
    return zx::Ok();
  }
  if (auto s = cache_->Delete(portforwardKeyGenerator(clusterKey, id)); !s) {
    Log(LevelError, {{"cluster", clusterKey}, {"id", id}}, s.error(), "deleting portforward");
    return s;
  }
  return zx::Ok();
}

std::vector<portForward> PortForwards::getPortForwardList(const std::string& clusterKey) const {
  const std::string prefix = portforwardClusterPrefix(clusterKey);
  // The prefix ends with the NUL, so listing "dev" leaves out "dev2". The cache may hold values of
  // other types, which the cast below skips.
  auto all = cache_->GetAll([&](const std::string& key) { return key.starts_with(prefix); });
  std::vector<portForward> out;
  for (auto& [key, value] : all)
    if (const auto* r = std::any_cast<portForward>(&value)) out.push_back(*r);
  return out;
}

zx::Result<portForward> PortForwards::getPortForwardByID(const std::string& clusterKey,
                                                         const std::string& id) const {
  auto value = cache_->Get(portforwardKeyGenerator(clusterKey, id));
  if (!value) return zx::Error("failed to get portforward from cache: " + value.error().what());
  // The pointer form of any_cast gives null for another type instead of throwing.
  const auto* r = std::any_cast<portForward>(&*value);
  if (!r) return zx::Error("failed to convert cache value to portforward");
  return *r;
}

void PortForwards::StopAll() {
  // Matches the bare prefix, so it covers all clusters. Forwards that have already ended are met
  // again here, where Stop does nothing a second time.
  auto all = cache_->GetAll([](const std::string& key) { return key.starts_with(kPrefix); });
  for (auto& [key, value] : all)
    if (const auto* r = std::any_cast<portForward>(&value))
      if (r->closeChan) r->closeChan->Stop();
}

}  // namespace zephranox::portforward
