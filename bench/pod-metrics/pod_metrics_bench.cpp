// The pod route against `kubectl top pods -A` on the same fake API server: 5,000 running pods
// in 50 namespaces, every pod's metrics fetched through the route by 32 concurrent clients,
// first cold (one metrics read and one pod read per pod), then in a number of runs (20 unless
// told) within the 90-second validity (no cluster call): each run times one `kubectl top pods
// -A` and three cached passes side by side, and gives kubectl's time over the cached passes'
// median with the host's CPU steal and load over the run; and the service's memory growth per
// cached pod. Each client is a thread with one blocking connection of its own: a shared
// client's hand-offs between threads would cost more than the cached route itself.
//
// A cached pass costs about as much CPU time as `kubectl top` does (both are printed), most of
// it the loopback TCP of 5,000 exchanges and the clients' own; the pass is ahead only by
// spreading that over the cores, so its ratio falls with every core that other load or the
// hypervisor's steal takes away.
//
//   zx_pod_metrics_bench [pods] [io-threads] [runs]   (default 5000 pods; io-threads 0, one per
//                                                     CPU as the service's main has it; 20 runs)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
          const double cpu_start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
          for (int i = next_++; i < pods_; i = next_++) {
            target = "/api/v1/cluster/fake/metrics/pods/ns-" + std::to_string(i % kNamespaces) +
                     "/pod-" + std::to_string(i);
            if (c->Get(target) != 200) ++failed_;
          }
          AddCpu(CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start);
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

  struct Figures {
    double seconds = 0;
    int failed = 0;
    // CPU time of the whole process over the pass, and of the client threads alone: the rest
    // is the service's (the main thread waits meanwhile).
    double process_cpu_s = 0, client_cpu_s = 0;
  };
  // Every pod's route once, shared out among the clients.
  Figures Pass(int pods) {
    pods_ = pods;
    next_ = 0;
    failed_ = 0;
    client_cpu_s_ = 0;
    const double cpu_start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = steady_clock::now();
    start_.arrive_and_wait();
    done_.arrive_and_wait();
    return {duration<double>(steady_clock::now() - start).count(), failed_.load(),
            CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start, client_cpu_s_.load()};
  }

 private:
  static double CpuSeconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  void AddCpu(double s) {
    for (double old = client_cpu_s_.load(); !client_cpu_s_.compare_exchange_weak(old, old + s);) {
    }
  }

  std::barrier<> start_, done_;
  std::vector<std::thread> threads_;
  std::atomic<int> next_{0}, failed_{0};
  std::atomic<double> client_cpu_s_{0};
  int pods_ = 0;
  bool quit_ = false;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The host's CPU time from the first line of /proc/stat, in ticks: all of it, and the part
// stolen by the hypervisor for other guests.
struct CpuTicks {
  unsigned long long total = 0, steal = 0;
};
CpuTicks ReadCpuTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long f[8] = {};  // user nice system idle iowait irq softirq steal
  in >> cpu;
  for (auto& v : f) in >> v;
  CpuTicks t;
  for (auto v : f) t.total += v;
  t.steal = f[7];
  return t;
}
double StealPercent(const CpuTicks& from, const CpuTicks& to) {
  const auto total = to.total - from.total;
  return total == 0
             ? 0
             : 100.0 * static_cast<double>(to.steal - from.steal) / static_cast<double>(total);
}

// CPU seconds (user and system) of the children waited for so far: kubectl's.
double ChildrenCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int pods = argc > 1 ? std::atoi(argv[1]) : 5000;
  const size_t io_threads = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 0;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 20;
  if (pods < 1 || runs < 1) {
    std::fprintf(stderr, "usage: zx_pod_metrics_bench [pods] [io-threads] [runs]\n");
    return 2;
  }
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

  // Keep-alive connections, one per client, as a browser would hold them; made again with the
  // service's new port after a restart.
  std::vector<std::unique_ptr<KeepAliveClient>> clients;
  std::unique_ptr<ClientThreads> threads;
  auto connect = [&] {
    threads.reset();
    clients.clear();
    for (int c = 0; c < kClients; ++c)
      clients.push_back(std::make_unique<KeepAliveClient>(service.port()));
    threads = std::make_unique<ClientThreads>(clients);
  };
  service.Start();
  const long rss_before = RssKiB();
  connect();
  auto warmed = steady_clock::now();
  auto cold = threads->Pass(pods);
  const long rss_after = RssKiB();
  const double kubectl_cold_s = [&] {
    const auto start = steady_clock::now();
    (void)top();
    return duration<double>(steady_clock::now() - start).count();
  }();

  std::fprintf(figures, "pods %d in %d namespaces, %d clients, %zu service I/O threads\n", pods,
               kNamespaces, kClients, service.io_threads());
  std::fprintf(figures,
               "cold pass %.3f s, %d failed, ratio to kubectl %.2f (%.3f s) (target <= 3)\n",
               cold.seconds, cold.failed, cold.seconds / kubectl_cold_s, kubectl_cold_s);
  std::fprintf(figures, "RSS growth per cached pod: %.2f KiB (target <= 8)\n",
               static_cast<double>(rss_after - rss_before) / pods);
  std::fprintf(figures,
               "run  kubectl s  cached s  kubectl/cached  target >= 10  steal %%  load  "
               "kubectl CPU s  pass CPU s  service CPU us/req  client CPU us/req  cluster calls  "
               "failed\n");
  std::fflush(figures);

  // Each run: one `kubectl top pods -A` and three cached passes, the passes' median the figure
  // (one pass of a few milliseconds is at the mercy of whatever else the host runs). A run
  // that could end past the cache's validity runs on a restarted service warmed again, so that
  // every cached pass is served from the cache.
  constexpr double kValidS = 90, kMarginS = 10;
  std::vector<double> ratios, steals, service_us, client_us;
  double longest_run_s = 0;
  int met = 0, calls_total = 0, failed_total = 0;
  for (int run = 1; run <= runs; ++run) {
    if (duration<double>(steady_clock::now() - warmed).count() + 2 * longest_run_s >
        kValidS - kMarginS) {
      service.Restart();
      connect();
      warmed = steady_clock::now();
      failed_total += threads->Pass(pods).failed;
      std::fprintf(figures, "     (service restarted and its cache filled again)\n");
    }
    const auto run_start = steady_clock::now();
    const CpuTicks ticks_before = ReadCpuTicks();
    const auto kubectl_start = steady_clock::now();
    const double kubectl_cpu_start = ChildrenCpuSeconds();
    auto r = top();
    const double kubectl_s = duration<double>(steady_clock::now() - kubectl_start).count();
    const double kubectl_cpu_s = ChildrenCpuSeconds() - kubectl_cpu_start;
    if (!r || r->status.code != 0) {
      std::fprintf(figures, "kubectl top failed\n");
      return 1;
    }
    (void)service.fake()->ClearRequests();  // kubectl's own calls are no part of the figure
    std::vector<double> passes;
    int failed = 0;
    double service_cpu_s = 0, client_cpu_s = 0;
    for (int i = 0; i < 3; ++i) {
      auto pass = threads->Pass(pods);
      passes.push_back(pass.seconds);
      failed += pass.failed;
      service_cpu_s += pass.process_cpu_s - pass.client_cpu_s;
      client_cpu_s += pass.client_cpu_s;
    }
    const double steal = StealPercent(ticks_before, ReadCpuTicks());
    const int calls = static_cast<int>(service.fake()->Requests().value().size());
    const double cached_s = Median(passes);
    const double ratio = kubectl_s / cached_s;
    longest_run_s =
        std::max(longest_run_s, duration<double>(steady_clock::now() - run_start).count());
    met += ratio >= 10;
    ratios.push_back(ratio);
    steals.push_back(steal);
    calls_total += calls;
    failed_total += failed;
    const double per_request_us = 1e6 / (3.0 * pods);
    service_us.push_back(service_cpu_s * per_request_us);
    client_us.push_back(client_cpu_s * per_request_us);
    std::fprintf(figures,
                 "%3d  %9.3f  %8.4f  %14.1f  %-12s  %7.2f  %4.1f  %13.3f  %10.3f  %18.1f  %17.1f  "
                 "%13d  %6d\n",
                 run, kubectl_s, cached_s, ratio, ratio >= 10 ? "met" : "missed", steal,
                 LoadAverage(), kubectl_cpu_s, (service_cpu_s + client_cpu_s) / 3,
                 service_us.back(), client_us.back(), calls, failed);
    std::fflush(figures);
  }
  std::fprintf(figures,
               "kubectl / cached over %d runs: min %.1f, median %.1f (target >= 10 in every run: "
               "met in %d of %d)\n",
               runs, *std::min_element(ratios.begin(), ratios.end()), Median(ratios), met, runs);
  std::fprintf(figures, "CPU steal over the runs: min %.2f %%, median %.2f %%, max %.2f %%\n",
               *std::min_element(steals.begin(), steals.end()), Median(steals),
               *std::max_element(steals.begin(), steals.end()));
  std::fprintf(figures, "CPU per cached request (median): service %.1f us, client %.1f us\n",
               Median(service_us), Median(client_us));
  std::fprintf(figures, "cluster calls of the cached passes: %d (target 0); failed requests: %d\n",
               calls_total, failed_total);
  std::fclose(figures);
  return 0;
}
