#include "operator_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>

extern char** environ;

namespace zephranox::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() /
          ("zx-op-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string OperatorBinary() { return ZX_OPERATOR_BINARY; }

OperatorProcess::OperatorProcess(const fs::path& home, std::vector<std::string> args,
                                 std::map<std::string, std::string> env,
                                 std::vector<std::string> launcher) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_s = std::move(launcher);
  argv_s.push_back(OperatorBinary());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::map<std::string, std::string> envs = {{"HOME", home.string()}};
  if (const char* path = std::getenv("PATH")) envs["PATH"] = path;
  for (auto& [k, v] : env) envs[k] = v;
  std::vector<std::string> env_s;
  for (auto& [k, v] : envs) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv_s[0].c_str(), &actions, &attr, argv.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  out_reader_ = std::thread([this, fd = out[0]] { Reader(fd, false); });
  err_reader_ = std::thread([this, fd = err[0]] { Reader(fd, true); });
}

OperatorProcess::~OperatorProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    WaitForExit();
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void OperatorProcess::Reader(int fd, bool is_stderr) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    if (!is_stderr) {
      stdout_.append(buf, static_cast<size_t>(n));
      continue;
    }
    stderr_buf_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = stderr_buf_.find('\n')) != std::string::npos) {
      stderr_lines_.push_back(stderr_buf_.substr(0, nl));
      stderr_buf_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lk(mu_);
  if (is_stderr) {
    if (!stderr_buf_.empty()) stderr_lines_.push_back(stderr_buf_);
    stderr_closed_ = true;
  } else {
    stdout_closed_ = true;
  }
  cv_.notify_all();
}

bool OperatorProcess::WaitForStderr(const std::string& text, std::chrono::seconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : stderr_lines_)
      if (l.find(text) != std::string::npos) return true;
    return stderr_closed_;
  }) && [&] {
    for (const auto& l : stderr_lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }();
}

std::optional<int> OperatorProcess::WaitForPort(std::chrono::seconds timeout) {
  if (!WaitForStderr("\"Server starting\"", timeout)) return std::nullopt;
  std::lock_guard lk(mu_);
  static const std::regex address("\"address\":\"127\\.0\\.0\\.1:([0-9]+)");
  for (const auto& l : stderr_lines_) {
    std::smatch m;
    if (l.find("\"Server starting\"") != std::string::npos && std::regex_search(l, m, address))
      return std::stoi(m[1]);
  }
  return std::nullopt;
}

void OperatorProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> OperatorProcess::WaitForExit(std::chrono::seconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  // A pidfd becomes readable when the process ends, so the exit can be awaited with a time-out.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count()));
    ::close(pidfd);
    if (r <= 0) return std::nullopt;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Everything the process wrote is read once its end of the pipe is closed.
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [this] { return stderr_closed_ && stdout_closed_; });
  return exit_status_;
}

std::vector<std::string> OperatorProcess::StderrLines() {
  std::lock_guard lk(mu_);
  return stderr_lines_;
}

std::string OperatorProcess::Stdout() {
  std::lock_guard lk(mu_);
  return stdout_;
}

namespace {

int Connect(int port, const char* address) {
  const bool v6 = std::string(address).find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &sa.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<HttpReply> Exchange(int port, const std::string& request, const char* address,
                                  bool head_only) {
  int fd = Connect(port, address);
  if (fd < 0) return std::nullopt;
  size_t done = 0;
  while (done < request.size()) {
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (head_only && data.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpReply reply;
  std::istringstream head(data.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() < 12) return std::nullopt;
  reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers[name] = value;
  }
  reply.body = data.substr(end + 4);
  if (reply.headers["transfer-encoding"] == "chunked") {
    // Decoded, so that tests see the body as sent.
    std::string decoded;
    size_t at = 0;
    for (;;) {
      size_t eol = reply.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t size = std::stoul(reply.body.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      decoded += reply.body.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    reply.body = decoded;
  }
  return reply;
}

std::string BuildHead(int port, const std::string& method, const std::string& target,
                      std::map<std::string, std::string>& headers, const char* address) {
  if (!headers.count("Host")) {
    const bool v6 = std::string(address).find(':') != std::string::npos;
    headers["Host"] =
        (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" + std::to_string(port);
  }
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) {
    if (!v.empty()) req += k + ": " + v + "\r\n";
  }
  return req;
}

}  // namespace

std::optional<HttpReply> HttpRequest(int port, const std::string& method, const std::string& target,
                                     std::map<std::string, std::string> headers,
                                     const std::string& body, const char* address) {
  std::string req = BuildHead(port, method, target, headers, address);
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Exchange(port, req, address, false);
}

std::optional<HttpReply> RawHttpRequest(int port, const std::string& request) {
  return Exchange(port, request, "127.0.0.1", false);
}

std::optional<HttpReply> WebSocketHandshake(int port, const std::string& target,
                                            std::map<std::string, std::string> headers) {
  headers["Connection"] = "Upgrade";
  headers["Upgrade"] = "websocket";
  headers["Sec-WebSocket-Version"] = "13";
  headers["Sec-WebSocket-Key"] = "dGhlIHNhbXBsZSBub25jZQ==";
  std::string req = BuildHead(port, "GET", target, headers, "127.0.0.1") + "\r\n";
  return Exchange(port, req, "127.0.0.1", true);
}

}  // namespace zephranox::testing
