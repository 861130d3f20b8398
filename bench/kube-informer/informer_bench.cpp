// Watch events per second through an informer. A pre-encoded watch body of pod events is
// decoded, applied to the store and delivered to a handler that queues each key on the
// rate-limited work queue, drained by a worker thread. Two runs:
// - in memory: the body is handed over in 16 KiB pieces (decoder, store, handlers, queue);
// - over loopback HTTP: a minimal server sends it chunked, read through the REST transport.
//
//   zx_kube_informer_bench [events] [pods]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "zx/kube/informer.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/workqueue.h"

namespace {

using namespace zx::kube;

// Builds one pod whose identity depends on `i` alone, so two calls with the same `i` and different
// `rv` describe two versions of one object. For i = 27 the name is pod-27, the namespace ns-7 and
// the last uid group 100000000027. `rv` must rise from event to event, as a resource version does.
std::string PodJson(int i, int rv) {
  std::string name = "pod-" + std::to_string(i);
  return R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":")" + name +
         R"(","namespace":"ns-)" + std::to_string(i % 20) + R"(","uid":"0b6c3f5e-1c2d-4e5f-8a9b-)" +
         std::to_string(100000000000 + i) + R"(","resourceVersion":")" + std::to_string(rv) +
         R"(","creationTimestamp":"2026-12-18T10:00:00Z","labels":{"app":"web","pod-template-hash":"5d4f8b7c9"},)"
         R"("ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-5d4f8b7c9","uid":"1","controller":true}]},)"
         R"("spec":{"nodeName":"node-1","containers":[{"name":"main","image":"nginx:1.27","ports":[{"containerPort":80}],)"
         R"("resources":{"requests":{"cpu":"100m","memory":"128Mi"}}}]},)"
         R"("status":{"phase":"Running","podIP":"10.0.0.)" +
         std::to_string(i % 250) +
         R"(","conditions":[{"type":"Ready","status":"True"}],"containerStatuses":[{"name":"main","ready":true,"restartCount":0}]}})";
}

class MemoryBody : public ResponseStream {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  unsigned status() const override { return 200; }
  const boost::beast::http::fields& headers() const override { return headers_; }
  // Hands out the next 16 KiB and advances `at_`; an empty string marks the end of the body, on
  // this and each later call. A body of 40,000 bytes comes as 16,384, 16,384 and 7,232 bytes, then
  // empty. It awaits nothing, so the in-memory run has no network wait in its figure.
  boost::asio::awaitable<zx::Result<std::string>> Read() override {
    if (at_ >= body_.size()) co_return std::string();
    std::string piece = body_.substr(at_, 16 * 1024);
    at_ += piece.size();
    co_return piece;
  }
  void Cancel() override {}

 private:
  std::string body_;
  std::size_t at_ = 0;
  boost::beast::http::fields headers_;
};

class BenchListerWatcher : public ListerWatcher {
 public:
  BenchListerWatcher(std::string body, std::function<void()> on_rewatch)
      : body_(std::move(body)), on_rewatch_(std::move(on_rewatch)) {}
  boost::asio::awaitable<zx::Result<ObjectList>> List(std::shared_ptr<Cancellation>) override {
    // No objects at version "1": each pod then reaches the store through a watch event, and the
    // events are numbered from 2.
    co_return ObjectList{{}, "1"};
  }
  boost::asio::awaitable<zx::Result<std::unique_ptr<WatchStream>>> Watch(
      std::string, std::shared_ptr<Cancellation>) override {
    // With nothing to stream, the callback runs first and the watch then fails with an error
    // instead of opening a stream.
    if (body_.empty()) {
      on_rewatch_();
      co_return zx::Error("done");
    }
    // Moved, not copied, because the body can be hundreds of megabytes; the stream owns it from
    // here on.
    co_return WatchStreamFromBody(std::make_unique<MemoryBody>(std::move(body_)));
  }

 private:
  std::string body_;
  std::function<void()> on_rewatch_;
};

}  // namespace

// Counts the pieces in which the transport hands a body over.
class CountingBody : public ResponseStream {
 public:
  CountingBody(std::unique_ptr<ResponseStream> inner, std::atomic<long>& reads)
      : inner_(std::move(inner)), reads_(reads) {}
  unsigned status() const override { return inner_->status(); }
  const boost::beast::http::fields& headers() const override { return inner_->headers(); }
  // Counts calls, not bytes, and before the wait, so the last read that only reports the end is
  // counted too.
  boost::asio::awaitable<zx::Result<std::string>> Read() override {
    ++reads_;
    co_return co_await inner_->Read();
  }
  void Cancel() override { inner_->Cancel(); }

 private:
  std::unique_ptr<ResponseStream> inner_;
  // Held by reference: the counter must outlive the body, which is why main() owns it.
  std::atomic<long>& reads_;
};

// Lists and watches through the REST transport, counting body reads.
class HttpListerWatcher : public ListerWatcher {
 public:
  HttpListerWatcher(std::shared_ptr<RestClient> client, std::atomic<long>& reads)
      : client_(std::move(client)),
        inner_(NewListerWatcher(client_, {"", "v1", "pods"})),
        reads_(reads) {}
  boost::asio::awaitable<zx::Result<ObjectList>> List(std::shared_ptr<Cancellation> c) override {
    co_return co_await inner_->List(std::move(c));
  }
  // Opens the watch on the transport directly rather than through `inner_`, because the raw body
  // is needed here to put a CountingBody between it and the decoder. An error from opening is
  // passed on unchanged.
  boost::asio::awaitable<zx::Result<std::unique_ptr<WatchStream>>> Watch(
      std::string rv, std::shared_ptr<Cancellation> cancel) override {
    Request request;
    request.target = "/api/v1/pods?watch=true&resourceVersion=" + rv;
    request.cancel = std::move(cancel);
    auto body = co_await client_->transport().Open(std::move(request));
    if (!body.ok()) co_return body.error();
    co_return WatchStreamFromBody(std::make_unique<CountingBody>(std::move(body).value(), reads_));
  }

 private:
  // Must stay declared before `inner_`: members are initialised in declaration order, and `inner_`
  // is built from this one after the constructor's parameter has been moved from.
  std::shared_ptr<RestClient> client_;
  std::unique_ptr<ListerWatcher> inner_;
  std::atomic<long>& reads_;
};

// Serves one list and then the watch body, chunked, on loopback; later watches get an empty
// answer. One thread per connection; the server ends with the process.
class LoopbackServer {
 public:
  // Port 0 lets the system choose a free port. The acceptor already listens when the constructor
  // returns, so port() is valid at once and a client may connect before the accepting thread has
  // run.
  explicit LoopbackServer(std::string body)
      : body_(std::move(body)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    std::thread([this] { Accept(); }).detach();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      acceptor_.accept(*socket, ec);
      if (ec) return;
      std::thread([this, socket] { Serve(*socket); }).detach();
    }
  }
  // Answers requests on one connection in turn until a read or write fails. Only the head of a
  // request is read, which is enough for GETs without a body.
  void Serve(boost::asio::ip::tcp::socket& socket) {
    boost::asio::streambuf in;
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = boost::asio::read_until(socket, in, "\r\n\r\n", ec);
      if (ec) return;
      // read_until may buffer more than one head; `n` ends just after the blank line, so bytes of
      // a following request stay in `in` for the next turn.
      std::string head(boost::asio::buffers_begin(in.data()),
                       boost::asio::buffers_begin(in.data()) + n);
      in.consume(n);
      bool watch = head.find("watch=true") != std::string::npos;
      std::string payload;
      if (!watch) {
        // The exchange claims the body atomically: of watches on several connection threads, one
        // sees false and sends it.
        payload =
            R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[]})";
      } else if (!served_.exchange(true)) {
        payload = body_;
      }
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
      boost::asio::write(socket, boost::asio::buffer(out), ec);
      // A payload of 150,000 bytes goes out as chunks with the hexadecimal sizes 10000, 10000 and
      // 49f0. An empty payload skips the loop, since a chunk of size zero would itself end the
      // answer.
      for (std::size_t at = 0; at < payload.size() && !ec; at += 64 * 1024) {
        std::string_view piece = std::string_view(payload).substr(at, 64 * 1024);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        std::string chunk = size + std::string(piece) + "\r\n";
        boost::asio::write(socket, boost::asio::buffer(chunk), ec);
      }
      boost::asio::write(socket, boost::asio::buffer(std::string("0\r\n\r\n")), ec);
      if (ec) return;
    }
  }

  std::string body_;
  std::atomic<bool> served_{false};
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// `informer_s` runs until the informer has ended, `total_s` until the worker has finished as well.
// `processed` counts keys taken off the queue and is kept apart from `delivered`.
struct Figures {
  double informer_s = 0;
  double total_s = 0;
  long delivered = 0;
  long processed = 0;
  std::size_t stored = 0;
};

// Runs an informer over `lw` until `events` notifications were delivered.
Figures Measure(std::unique_ptr<ListerWatcher> lw, long events) {
  RateLimitingQueue<std::string> queue;
  std::atomic<long> delivered{0};
  std::atomic<long> processed{0};
  std::thread worker([&] {
    // Runs alongside the delivery and ends when Get() returns no key, which the shutdown below
    // brings about.
    while (auto key = queue.Get()) {
      ++processed;
      queue.Forget(*key);
      queue.Done(*key);
    }
  });
  Informer informer(std::move(lw));
  // Adds and updates both count here. The key is queued before the count rises, so the last one is
  // in the queue when Stop() is called. This is the one call that stops the informer, so the watch
  // has to yield at least `events` notifications.
  auto deliver = [&](const ObjectPtr& o) {
    queue.Add(ObjectKey(*o));
    if (++delivered == events) informer.Stop();
  };
  informer.AddEventHandler(
      {deliver, [&](const ObjectPtr&, const ObjectPtr& o) { deliver(o); }, nullptr});
  boost::asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  // The coroutine makes progress only inside io.run(), on this thread; get() then rethrows an
  // exception that ended it.
  std::future<void> done = boost::asio::co_spawn(io, informer.Run(), boost::asio::use_future);
  io.run();
  done.get();
  auto informer_end = std::chrono::steady_clock::now();
  // Shut down before joining: the worker would otherwise stay blocked in Get() and join() would
  // not return.
  queue.ShutDown();
  worker.join();
  auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(informer_end - start).count(),
          std::chrono::duration<double>(end - start).count(), delivered.load(), processed.load(),
          informer.store().size()};
}

void Print(const char* what, const Figures& f, double megabytes) {
  std::printf(
      "  %s: %.0f events/s, %.1f MiB/s of JSON (%.3f s); with the work queue drained: "
      "%.0f events/s (%ld keys processed, %zu objects stored)\n",
      what, f.delivered / f.informer_s, megabytes / f.informer_s, f.informer_s,
      f.delivered / f.total_s, f.processed, f.stored);
}

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int pods = argc > 2 ? std::atoi(argv[2]) : 5000;
  std::string body;
  for (int e = 0; e < events; ++e) {
    // The first `pods` events add each pod once, the rest update them in rotation. With 5,000
    // pods, event 4,999 adds pod-4999 at version 5001 and event 5,000 modifies pod-0 at version
    // 5002.
    int i = e % pods;
    const char* type = e < pods ? "ADDED" : "MODIFIED";
    body += std::string(R"({"type":")") + type + R"(","object":)" + PodJson(i, e + 2) + "}\n";
  }
  const double megabytes = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  std::printf("kube-informer: %d watch events over %d pods, %.1f MiB of JSON\n", events, pods,
              megabytes);

  // `body` is copied here, as the loopback server needs it again and its size is used for the last
  // figure.
  Figures memory = Measure(std::make_unique<BenchListerWatcher>(body, [] {}), events);
  Print("in memory       ", memory, megabytes);

  LoopbackServer server(body);
  boost::asio::io_context client_io;
  RestConfig config;
  config.host = "http://127.0.0.1:" + std::to_string(server.port());
  auto client = RestClient::Create(client_io.get_executor(), config);
  if (!client.ok()) {
    std::printf("  loopback HTTP: %s\n", client.error().what().c_str());
    return 1;
  }
  // Keeps run() from returning while the client has no work pending, such as before the first
  // request. The client has its own thread because Measure() runs the informer on this one.
  auto guard = boost::asio::make_work_guard(client_io);
  std::thread client_thread([&] { client_io.run(); });
  std::atomic<long> reads{0};
  Figures http = Measure(std::make_unique<HttpListerWatcher>(*client, reads), events);
  Print("loopback HTTP   ", http, megabytes);
  std::printf("  (the transport handed the body over in %ld reads, %.1f KiB each on average)\n",
              reads.load(), reads.load() ? body.size() / 1024.0 / reads.load() : 0.0);
  (*client)->transport().Shutdown();
  // The transport is shut down while its thread still runs; only then is the guard released, the
  // context stopped and the thread joined.
  guard.reset();
  client_io.stop();
  client_thread.join();
  // Success needs exactly `events` deliveries in both runs; the speeds have no influence on the
  // exit code.
  return memory.delivered == events && http.delivered == events ? 0 : 1;
}
