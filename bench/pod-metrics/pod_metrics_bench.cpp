// The pod route against `kubectl top pods -A` on the same fake API server: 5,000 running pods
// in 50 namespaces, every pod's metrics fetched through the route by 32 concurrent clients,
// first cold (one metrics read and one pod read per pod), then five times again within the
// 90-second validity (no cluster call; the median counts), over keep-alive connections; and the
// service's memory growth per cached pod. Each client is a thread with one blocking connection of
// its own: a shared client's hand-offs between threads would cost more than the cached route
// itself.
//
//   zx_pod_metrics_bench [pods] [io-threads]   (default 5000 pods; io-threads 0, one per CPU
//                                              as the service's main has it)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "zx/base/subprocess.h"
#include "zx/testing/service_fixture.h"

namespace {

namespace json = boost::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono;

constexpr int kNamespaces = 50;
constexpr int kClients = 32;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::string Pods(int n) {
  json::array items;
  for (int i = 0; i < n; ++i) {
    json::object pod{{"apiVersion", "v1"}, {"kind", "Pod"}};
    pod["metadata"] = json::object{{"name", "pod-" + std::to_string(i)},
                                   {"namespace", "ns-" + std::to_string(i % kNamespaces)}};
    pod["spec"] =
        json::parse(R"({"containers":[{"name":"app","image":"nginx:1.27","resources":{"requests":)"
                    R"({"cpu":"100m","memory":"64Mi"},"limits":{"memory":"128Mi"}}}]})");
    items.push_back(std::move(pod));
  }
  return json::serialize(items);
}

// One keep-alive HTTP/1.1 connection of a client: blocking writes and reads on its own thread,
// so that a figure is the service's and not that of a shared client's hand-offs.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) : port_(static_cast<unsigned short>(port)) {
    request_.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  }

  // The status of a GET, or 0 when no answer came (the connection is then opened again).
  int Get(const std::string& target) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      boost::system::error_code ec;
      if (!socket_.is_open()) {
        socket_.connect({asio::ip::address_v4::loopback(), port_}, ec);
        if (ec) {
          socket_.close(ec);
          continue;
        }
        socket_.set_option(tcp::no_delay(true), ec);
      }
      request_.target(target);
      http::write(socket_, request_, ec);
      http::response_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      if (!ec) http::read(socket_, buffer_, parser, ec);
      if (!ec) {
        if (!parser.get().keep_alive()) socket_.close(ec);
        return parser.get().result_int();
      }
      socket_.close(ec);
      buffer_.clear();
    }
    return 0;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  const unsigned short port_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_{http::verb::get, "/", 11};
};

// The clients' threads, started once and kept between passes as the connections are: starting
// 32 threads takes 1-2 ms on this kind of host, a tenth of a cached pass, and is no part of the
// route's time.
class ClientThreads {
 public:
  explicit ClientThreads(std::vector<std::unique_ptr<KeepAliveClient>>& clients)
      : start_(static_cast<std::ptrdiff_t>(clients.size()) + 1),
        done_(static_cast<std::ptrdiff_t>(clients.size()) + 1) {
    for (auto& client : clients) {
      threads_.emplace_back([this, c = client.get()] {
        std::string target;
        while (true) {
          start_.arrive_and_wait();
          if (quit_) return;
          for (int i = next_++; i < pods_; i = next_++) {
            target = "/api/v1/cluster/fake/metrics/pods/ns-" + std::to_string(i % kNamespaces) +
                     "/pod-" + std::to_string(i);
            if (c->Get(target) != 200) ++failed_;
          }
          done_.arrive_and_wait();
        }
      });
    }
  }
  ~ClientThreads() {
    quit_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }

  // Every pod's route once, shared out among the clients; the seconds taken and the failures.
  std::pair<double, int> Pass(int pods) {
    pods_ = pods;
    next_ = 0;
    failed_ = 0;
    const auto start = steady_clock::now();
    start_.arrive_and_wait();
    done_.arrive_and_wait();
    return {duration<double>(steady_clock::now() - start).count(), failed_.load()};
  }

 private:
  std::barrier<> start_, done_;
  std::vector<std::thread> threads_;
  std::atomic<int> next_{0}, failed_{0};
  int pods_ = 0;
  bool quit_ = false;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int pods = argc > 1 ? std::atoi(argv[1]) : 5000;
  const size_t io_threads = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 0;
  zx::testing::FakeApiServerOptions fake;
  fake.controller_delay = milliseconds(20);
  zx::testing::ServiceFixture service({.fake = fake, .io_threads = io_threads});
  if (!service.fake()->Seed(Pods(pods)).ok()) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  const std::string kubeconfig = (service.home() / ".kube/config").string();
  const std::string cache = (service.home() / "kubectl-cache").string();
  auto top = [&] {
    return zx::Subprocess({"kubectl", "--kubeconfig", kubeconfig, "--cache-dir", cache, "top",
                           "pods", "-A", "--no-headers"})
        .Stdin("")
        .Timeout(seconds(120))
        .Run();
  };
  // Until every pod runs and has metrics.
  for (int i = 0;; ++i) {
    auto r = top();
    if (r && std::count(r->out.begin(), r->out.end(), '\n') >= pods) break;
    if (i > 600) {
      std::fprintf(stderr, "the pods did not all run\n");
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::vector<double> kubectl;
  for (int i = 0; i < 3; ++i) {
    const auto start = steady_clock::now();
    auto r = top();
    kubectl.push_back(duration<double>(steady_clock::now() - start).count());
    if (!r || r->status.code != 0) return 1;
  }
  const double kubectl_s = Median(kubectl);

  // The service writes a line per request to its standard output, which the desktop app sends
  // to a log file: so does this, and the figures go to the benchmark's own output.
  std::fflush(stdout);
  const int figures_fd = ::dup(STDOUT_FILENO);
  const std::string log_path = (service.home() / "operator.log").string();
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (figures_fd < 0 || log_fd < 0 || ::dup2(log_fd, STDOUT_FILENO) < 0) {
    std::perror("redirecting the service's log");
    return 1;
  }
  ::close(log_fd);
  FILE* figures = ::fdopen(figures_fd, "w");
  if (figures == nullptr) {
    std::perror("opening the figures' output");
    return 1;
  }
  service.Start();
  const long rss_before = RssKiB();
  // Keep-alive connections, one per client, as a browser would hold them.
  std::vector<std::unique_ptr<KeepAliveClient>> clients;
  for (int c = 0; c < kClients; ++c)
    clients.push_back(std::make_unique<KeepAliveClient>(service.port()));
  ClientThreads threads(clients);
  auto cold = threads.Pass(pods);
  const long rss_after = RssKiB();
  (void)service.fake()->ClearRequests();
  // Five cached passes, well within the validity: one pass of a few milliseconds is at the mercy
  // of whatever else the host runs, so the median is the figure (as for kubectl).
  std::vector<double> warm;
  int warm_failed = 0;
  for (int i = 0; i < 5; ++i) {
    auto pass = threads.Pass(pods);
    warm.push_back(pass.first);
    warm_failed += pass.second;
  }
  const double warm_s = Median(warm);
  const size_t calls = service.fake()->Requests().value().size();

  std::fprintf(figures, "pods %d in %d namespaces, %d clients, %zu service I/O threads\n", pods,
               kNamespaces, kClients, service.io_threads());
  std::fprintf(figures, "kubectl top pods -A      %8.3f s (median of 3)\n", kubectl_s);
  std::fprintf(figures,
               "cold pass                %8.3f s  %d failed  ratio to kubectl %.2f (target <= 3)\n",
               cold.first, cold.second, cold.first / kubectl_s);
  std::fprintf(
      figures,
      "cached pass              %8.3f s  %d failed  kubectl / cached %.1f (target >= 10; median of "
      "5, from %.3f to %.3f s)\n",
      warm_s, warm_failed, kubectl_s / warm_s, *std::min_element(warm.begin(), warm.end()),
      *std::max_element(warm.begin(), warm.end()));
  std::fprintf(figures, "cluster calls of the cached passes: %zu (target 0)\n", calls);
  std::fprintf(figures, "RSS growth per cached pod: %.2f KiB (target <= 8)\n",
               static_cast<double>(rss_after - rss_before) / pods);
  std::fclose(figures);
  return 0;
}
