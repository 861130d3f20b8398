/*
 * Plays an HTTP server on a loopback port that records each complete request and replies with one
 * fixed answer, then keeps, closes or cuts the connection as the chosen mode says. One thread
 * accepts connections and gives each its own serving thread. A mutex guards the request log, the
 * counters and the lists of descriptors and threads, which the test reads through accessors or
 * polls with Await. Destruction wakes and joins the threads before it closes the descriptors.
 */
#include "zx/testing/scripted_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace zx::testing {

namespace {

// The value of a header in a request head, "" when absent (names compare without case).
std::string HeaderValue(const std::string& head, const std::string& name) {
  // The search starts at the end of the request line, so that line is never taken for a header.
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    const size_t colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
    }
    at = end;
  }
  return "";
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

ScriptedUpstream::ScriptedUpstream(std::string answer, AfterAnswer after)
    : answer_(std::move(answer)), after_(after) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0)
    std::abort();  // a loopback port 0 always binds; anything else is the machine's fault
  // Port 0 left the choice to the kernel, so the real port has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown makes accept4 fail and Accept() return; after this join no descriptor or thread
  // is added.
  acceptor_.join();
  std::vector<std::thread> serving;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    serving.swap(serving_);
  }
  // Joined without the mutex, because a serving thread may still need it to record a request or
  // count a close.
  for (auto& t : serving) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string ScriptedUpstream::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

size_t ScriptedUpstream::accepted() {
  std::lock_guard lock(mu_);
  return fds_.size();
}

std::vector<ReceivedRequest> ScriptedUpstream::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ScriptedUpstream::closed_by_server() {
  std::lock_guard lock(mu_);
  return closed_by_server_;
}

size_t ScriptedUpstream::closed_by_client() {
  std::lock_guard lock(mu_);
  return closed_by_client_;
}

bool ScriptedUpstream::Await(const std::function<bool(ScriptedUpstream&)>& ready,
                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition runs without mu_ held, so it may call the locking accessors. It is tested at
  // least once, even with a zero limit.
  while (!ready(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ScriptedUpstream::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    const int connection = static_cast<int>(fds_.size());
    serving_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

void ScriptedUpstream::Serve(int fd, int connection) {
  std::string got;
  int answered = 0;
  // Shuts the socket down but leaves the descriptor open: the destructor still uses the numbers in
  // fds_, and a closed one could already belong to another socket.
  auto close_here = [&] {
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mu_);
    ++closed_by_server_;
  };
  for (;;) {
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        // An end in the middle of a request head, or a read error, is not counted.
        if (n == 0 && got.empty()) {
          std::lock_guard lock(mu_);
          ++closed_by_client_;
        }
        return;
      }
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    const std::string head = got.substr(0, head_end + 2);
    const size_t length = std::strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
    // With "POST /a HTTP/1.1" and the single header "Content-Length: 2", head_end is 35, so
    // reading goes on until 35 + 4 + 2 = 41 bytes are held. Without the header the length is 0.
    while (got.size() < head_end + 4 + length) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    ReceivedRequest req;
    req.connection = connection;
    req.method = head.substr(0, head.find(' '));
    const size_t target_at = head.find(' ') + 1;
    req.target = head.substr(target_at, head.find(' ', target_at) - target_at);
    req.body = got.substr(head_end + 4, length);
    // Bytes past the body belong to the next request and stay for the next round.
    got.erase(0, head_end + 4 + length);

    // The first request on a connection is always answered in full; in these two modes the second
    // is recorded as unanswered and ends the connection.
    const bool last = answered > 0 && (after_ == AfterAnswer::kCloseOnNextRequest ||
                                       after_ == AfterAnswer::kCutNextAnswer);
    req.answered = !last;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (last) {
      if (after_ == AfterAnswer::kCutNextAnswer) WriteAll(fd, answer_.data(), answer_.size() / 2);
      close_here();
      return;
    }
    WriteAll(fd, answer_.data(), answer_.size());
    ++answered;
    if (after_ == AfterAnswer::kClose) {
      close_here();
      return;
    }
  }
}

}  // namespace zx::testing
