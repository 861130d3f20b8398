#include "zx/testing/fake_apiserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "zx/base/atomic_file.h"

// Passed to posix_spawn unchanged, so the node process sees the same environment as the test.
extern char** environ;

namespace zx::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Encodes three input bytes as four characters of six bits each and pads the rest with '='. The
// uint8_t casts keep bytes of 0x80 and above from being sign-extended into the neighbouring bits.
// For "Hi" the tail branch builds n = 0x486900, whose top three groups are 18, 6 and 36, which
// gives "SGk=". Empty input gives an empty string.
std::string Base64(std::string_view in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four: 2 bytes reserve 4 characters, and 4 bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {kTable[n >> 18], kTable[(n >> 12) & 63], kTable[(n >> 6) & 63], kTable[n & 63]};
  }
  // After the loop zero, one or two bytes remain. One byte fills two characters and takes two
  // pads, two bytes fill three and take one pad, and with none left neither branch runs.
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {kTable[n >> 18], kTable[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kTable[n >> 18], kTable[(n >> 12) & 63], kTable[(n >> 6) & 63], '='};
  }
  return out;
}

Result<std::string> FileBase64(const fs::path& path) {
  auto text = ReadFile(path.string());
  if (!text) return text.error();
  return Base64(*text);
}

// JSON string syntax is also valid as a YAML double-quoted scalar, so KubeconfigYaml() uses this
// for tokens and passwords that may hold quotes, colons or '#'.
std::string JsonQuote(std::string_view s) { return json::serialize(json::string(s)); }

// Finds an executable on PATH.
std::string FindOnPath(const std::string& name) {
  // A name with a slash is already a path and is returned without a check that it exists.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  // With no match the bare name goes back to the caller. posix_spawn does no PATH search of its
  // own, so it takes the name relative to the current directory and reports the error if nothing
  // is there.
  return name;
}

#ifndef ZX_NODE_EXECUTABLE
// Used when the build defines no node path. FindOnPath() turns the bare name into a full path
// before the spawn.
#define ZX_NODE_EXECUTABLE "node"
#endif
#ifndef ZX_FAKE_APISERVER_SOURCE_DIR
#define ZX_FAKE_APISERVER_SOURCE_DIR ""
#endif

// Reads one line from fd within the deadline.
Result<std::string> ReadLine(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The remaining time is cut to whole milliseconds, so less than one millisecond left already
    // counts as a timeout. This also keeps a negative value, which poll would take as "wait
    // forever", from reaching it.
    if (left <= 0) return Error("timed out waiting for the fake API server to report its port");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll that ran out goes back to the top, where the deadline check makes the decision.
    if (r <= 0) continue;
    char c;
    // One byte per read is slow but enough for a single short line, and it takes nothing from the
    // pipe beyond the newline.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file. It can only show up because Start() closes its own copy of the
    // pipe's write end before it calls this.
    if (n <= 0) return Error("the fake API server exited before reporting its port");
    if (c == '\n') return line;
    line += c;
  }
}

// Joins the data of an HTTP chunked body. For "4\r\nWiki\r\n0\r\n\r\n" the first size line ends at
// 1, four bytes are taken from 3, and pos moves to 1 + 2 + 4 + 2 = 9, where the size 0 ends the
// loop. A body that is cut short yields the data that did arrive.
std::string Dechunk(std::string_view body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    // strtoul stops at the first character that is no hex digit, so a chunk extension after ';' is
    // ignored. A size line without digits reads as 0 and ends the body.
    size_t len = std::strtoul(std::string(body.substr(pos, eol - pos)).c_str(), nullptr, 16);
    if (len == 0) break;
    out.append(body.substr(eol + 2, len));
    pos = eol + 2 + len + 2;
  }
  return out;
}

// A missing key and a value that is not a string both give an empty string, so callers can't tell
// these cases from a field that is really empty.
std::string Str(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

}  // namespace

fs::path FakeApiServerDir() { return fs::path(ZX_FAKE_APISERVER_SOURCE_DIR); }

Result<std::unique_ptr<FakeApiServer>> FakeApiServer::Start(FakeApiServerOptions options) {
  // Held by a unique_ptr from the beginning, so each early return below runs the destructor, which
  // cleans up whatever has been set by then.
  std::unique_ptr<FakeApiServer> fake(new FakeApiServer());
  fake->options_ = std::move(options);
  // Refers to the stored copy, because the parameter has been moved from.
  const auto& o = fake->options_;

  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in place, so it needs this writable string, and it
  // creates the folder with access for the owner only.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zx-fake-apiserver-XXXXXX";
  if (!::mkdtemp(templ.data()))
    return Error(std::string("failed to create a temporary folder: ") + std::strerror(errno));
  fake->dir_ = templ;

  // Port 0 lets the system choose free ports, so that several fakes can run at once. The real
  // numbers come back on the start line. Optional switches are appended below, with extra_args
  // last.
  std::vector<std::string> args = {FindOnPath(ZX_NODE_EXECUTABLE),
                                   (FakeApiServerDir() / "src" / "main.js").string(),
                                   "--port",
                                   "0",
                                   "--control-port",
                                   "0",
                                   "--exit-on-stdin-close",
                                   "--minor",
                                   o.minor,
                                   "--controller-delay-ms",
                                   std::to_string(o.controller_delay.count()),
                                   "--watch-list",
                                   o.watch_list,
                                   "--lifetime-seconds",
                                   std::to_string(o.lifetime.count()),
                                   "--max-watch-seconds",
                                   std::to_string(o.max_watch.count()),
                                   "--remove-on-exit",
                                   fake->dir_.string()};
  // Both TLS transports get a folder for the keys. Only kMutualTls asks for client certificates as
  // well, and require_client_cert is a separate switch.
  if (o.transport != FakeTransport::kHttp)
    args.insert(args.end(), {"--tls-dir", (fake->dir_ / "pki").string()});
  if (o.transport == FakeTransport::kMutualTls) args.push_back("--client-certs");
  if (o.require_client_cert) args.push_back("--require-client-cert");
  if (!o.controllers) args.push_back("--no-controllers");
  if (!o.token.empty()) {
    auto path = fake->dir_ / "token";
    // Secrets go to the child by file rather than as arguments, since a process's command line can
    // be read by other users. Mode 0600 keeps the file itself private.
    if (auto s = WriteFileAtomic(path.string(), o.token, {.mode = 0600}); !s) return s.error();
    args.insert(args.end(), {"--token-file", path.string()});
  }
  if (!o.basic_user.empty()) {
    auto path = fake->dir_ / "basic";
    if (auto s =
            WriteFileAtomic(path.string(), o.basic_user + ":" + o.basic_password, {.mode = 0600});
        !s)
      return s.error();
    args.insert(args.end(), {"--basic-file", path.string()});
  }
  if (!o.seed_yaml.empty()) {
    auto path = fake->dir_ / "seed.yaml";
    if (auto s = WriteFileAtomic(path.string(), o.seed_yaml); !s) return s.error();
    args.insert(args.end(), {"--seed", path.string()});
  }
  if (o.idle_timeout)
    args.insert(args.end(), {"--idle-timeout-ms", std::to_string(o.idle_timeout->count())});
  args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());

  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. If the child inherited the write end
  // of its own stdin, closing ours would not give it an end of file. The dup2 actions below make
  // copies without that flag, so descriptors 0 and 1 do survive the exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
    return Error("failed to create pipes");
  std::string log_path = (fake->dir_ / "stderr.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // stderr goes to a file rather than a pipe, so the child can't block on a full pipe that nobody
  // reads, and Log() can read it at any time.
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // These pointers refer into the strings of args, so args must not change or go away between here
  // and the spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // Stored before the result is checked, so the destructor closes it on failure too. While it
  // stays open the child's stdin stays open; closing it is the request to exit.
  fake->stdin_fd_ = in_pipe[1];
  if (rc != 0) {
    ::close(out_pipe[0]);
    // posix_spawn returns the error number and does not promise to set errno, hence strerror(rc).
    return Error(std::string("failed to start node: ") + std::strerror(rc));
  }
  // From here on the destructor has a child to reap, also when the start line never comes.
  fake->pid_ = pid;
  // Blocks until the child has printed its ports, so a fake that Start() returns has already
  // reported where it listens. On failure the error carries the end of the child's stderr.
  auto line = ReadLine(out_pipe[0], Clock::now() + std::chrono::seconds(20));
  ::close(out_pipe[0]);  // the fake writes nothing more on stdout
  if (!line)
    return Error("failed to start the fake API server: " + line.error().what() + "\n" +
                 fake->Log());
  boost::system::error_code ec;
  auto v = json::parse(*line, ec);
  if (ec || !v.is_object())
    return Error("unexpected start line from the fake API server: " + *line);
  auto& obj = v.as_object();
  fake->port_ = static_cast<uint16_t>(obj.at("port").to_number<int>());
  // The control port is optional in the start line. Control() refuses to work while control_port_
  // is 0.
  if (auto* cp = obj.if_contains("controlPort"); cp && cp->is_number())
    fake->control_port_ = static_cast<uint16_t>(cp->to_number<int>());
  return fake;
}

FakeApiServer::~FakeApiServer() {
  // This must come first: the end of file on stdin is what lets a child started with
  // --exit-on-stdin-close leave by itself during the wait below.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    bool gone = false;
    while (Clock::now() < deadline) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for, for example because other code has
      // reaped it, so there is nothing to kill either.
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After three seconds the child is killed, and the blocking waitpid removes the zombie.
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Done once the child is gone, so that it can't write into the folder during the removal. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string FakeApiServer::url() const {
  return std::string(options_.transport == FakeTransport::kHttp ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

// Returns at most the last 4000 bytes, as the newest lines tell most about a failure: a log of
// 10000 bytes is cut at offset 6000, which may fall in the middle of a line. A log that can't be
// read gives an empty string.
std::string FakeApiServer::Log() const {
  auto text = ReadFile((dir_ / "stderr.log").string());
  if (!text) return {};
  constexpr size_t kTail = 4000;
  return text->size() > kTail ? text->substr(text->size() - kTail) : *text;
}

// Builds the YAML by hand, so the indentation in the literals matters. Cluster, user, context and
// namespace names are written unquoted and must be plain YAML scalars; only the credentials pass
// through JsonQuote().
Result<std::string> FakeApiServer::KubeconfigYaml(KubeconfigOptions k) const {
  std::ostringstream y;
  y << "apiVersion: v1\nkind: Config\npreferences: {}\nclusters:\n- name: " << k.cluster
    << "\n  cluster:\n    server: " << url() << "\n";
  if (options_.transport != FakeTransport::kHttp) {
    if (k.insecure_skip_tls_verify) {
      y << "    insecure-skip-tls-verify: true\n";
    } else {
      // The CA is embedded as base64 data, so the kubeconfig doesn't depend on the CA file's path.
      auto ca = FileBase64(ca_file());
      if (!ca) return ca.error();
      y << "    certificate-authority-data: " << *ca << "\n";
    }
  }
  auto creds = k.credentials;
  // The default follows the transport first and the token second: mutual TLS picks the client
  // certificate even if a token is set. Basic credentials are never picked here and must be asked
  // for.
  if (creds == KubeconfigCredentials::kDefault) {
    creds = options_.transport == FakeTransport::kMutualTls ? KubeconfigCredentials::kClientCert
            : !options_.token.empty()                       ? KubeconfigCredentials::kToken
                                                            : KubeconfigCredentials::kNone;
  }
  // The line is left open after "user:", since each case below finishes it, either with an
  // indented block or with " {}" for no credentials.
  y << "users:\n- name: " << k.user << "\n  user:";
  switch (creds) {
    case KubeconfigCredentials::kClientCert: {
      // Client certificates are presented in the TLS handshake, so plain HTTP has no way to carry
      // them.
      if (options_.transport != FakeTransport::kMutualTls &&
          options_.transport != FakeTransport::kHttps) {
        return Error("a client certificate needs a TLS transport");
      }
      auto cert = FileBase64(client_cert_file());
      if (!cert) return cert.error();
      auto key = FileBase64(client_key_file());
      if (!key) return key.error();
      y << "\n    client-certificate-data: " << *cert << "\n    client-key-data: " << *key << "\n";
      break;
    }
    case KubeconfigCredentials::kToken:
      // A token in the options wins over the server's own, which lets a test send one that the
      // server does not know.
      y << "\n    token: " << JsonQuote(k.token.empty() ? options_.token : k.token) << "\n";
      break;
    case KubeconfigCredentials::kBasic:
      y << "\n    username: " << JsonQuote(options_.basic_user)
        << "\n    password: " << JsonQuote(options_.basic_password) << "\n";
      break;
    default:
      y << " {}\n";
  }
  y << "contexts:\n- name: " << k.context << "\n  context:\n    cluster: " << k.cluster
    << "\n    user: " << k.user << "\n";
  if (!k.ns.empty()) y << "    namespace: " << k.ns << "\n";
  y << "current-context: " << k.context << "\n";
  return y.str();
}

Result<fs::path> FakeApiServer::WriteKubeconfig(fs::path path, KubeconfigOptions k) const {
  // The default name depends on the context alone, so a second call with the same context replaces
  // the earlier file. It lies in the fake's folder and disappears with it.
  if (path.empty()) path = dir_ / ("kubeconfig-" + k.context);
  auto text = KubeconfigYaml(k);
  if (!text) return text.error();
  // The file holds keys or tokens, hence the owner-only mode.
  if (auto s = WriteFileAtomic(path.string(), *text, {.mode = 0600, .force_mode = true}); !s)
    return s.error();
  return path;
}

// Sends one request over a fresh loopback connection and returns the body of a 2xx answer. Other
// statuses become an Error that carries the server's message and reason. It blocks the calling
// thread; each single send or receive may take up to ten seconds.
Result<std::string> FakeApiServer::Control(std::string_view method, std::string_view path,
                                           std::string_view body) {
  if (control_port_ == 0) return Error("the fake API server has no control port");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("failed to create a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(control_port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Error("failed to connect to the fake API server's control port");
  }
  // "Connection: close" makes the server end the connection after its answer, and the read loop
  // below relies on that end of file instead of counting Content-Length.
  std::string req =
      std::string(method) + " " + std::string(path) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + std::string(body);
  size_t sent = 0;
  while (sent < req.size()) {
    // send may accept only a part, so the loop goes on from the offset reached. MSG_NOSIGNAL turns
    // a closed connection into an error return instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Error("failed to send a control request");
    }
    sent += n;
  }
  std::string resp;
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Error("timed out reading a control answer");
    }
    if (n == 0) break;
    resp.append(buf.data(), n);
  }
  ::close(fd);
  size_t head_end = resp.find("\r\n\r\n");
  // The status digits sit at offsets 9 to 11 of "HTTP/1.1 200", so fewer than 12 bytes can't hold
  // them.
  if (resp.size() < 12 || head_end == std::string::npos) return Error("malformed control answer");
  int status = std::atoi(resp.substr(9, 3).c_str());
  std::string head = resp.substr(0, head_end);
  std::string out = resp.substr(head_end + 4);
  // Header names are case-insensitive, so the head is lowered before the search. The body was
  // split off before and keeps its case.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) out = Dechunk(out);
  if (status < 200 || status >= 300) {
    std::string message = out;
    boost::system::error_code ec;
    auto v = json::parse(out, ec);
    // Kubernetes reports failures as a Status object with "message" and "reason". A body that
    // isn't a JSON object is used whole as the message.
    if (!ec && v.is_object()) message = Str(v.as_object(), "message");
    Error e(std::string(method) + " " + std::string(path) + ": " + std::to_string(status) + " " +
            message);
    if (!ec && v.is_object()) {
      std::string reason = Str(v.as_object(), "reason");
      // Only the reason decides the code: a 404 without the reason "NotFound" stays kUnknown. The
      // comparison has to come before reason is moved from.
      e.WithCode(reason == "NotFound" ? zx::ErrorCode::kNotFound : zx::ErrorCode::kUnknown);
      e.WithReason(std::move(reason));
    }
    return e;
  }
  return out;
}

Status FakeApiServer::Seed(std::string_view yaml) {
  auto r = Control("POST", "/__fake/seed", yaml);
  if (!r) return r.error();
  return Ok();
}

Result<std::string> FakeApiServer::GetObject(std::string_view api_path) {
  // The request goes to the control port, so it uses none of the transport or credential settings
  // of the main port.
  return Control("GET", api_path);
}

// Sends all fields of the fault, including those left at their defaults, so the struct's defaults
// decide what the server receives.
Status FakeApiServer::InjectFault(const FakeFault& f) {
  json::object o{{"method", f.method},
                 {"path", f.path},
                 {"status", f.status},
                 {"reason", f.reason},
                 {"retryAfter", f.retry_after},
                 {"delayMs", f.delay_ms},
                 {"hang", f.hang},
                 {"reset", f.reset},
                 {"resetAfterBytes", f.reset_after_bytes},
                 {"times", f.times}};
  auto r = Control("POST", "/__fake/faults", json::serialize(o));
  if (!r) return r.error();
  return Ok();
}

Status FakeApiServer::ClearFaults() {
  auto r = Control("DELETE", "/__fake/faults");
  if (!r) return r.error();
  return Ok();
}

// Reads the log leniently: entries that aren't objects are skipped, and a number that is missing
// or of the wrong type keeps the default from FakeRequest. Only a body that isn't a JSON array is
// an error.
Result<std::vector<FakeRequest>> FakeApiServer::Requests() {
  auto r = Control("GET", "/__fake/requests");
  if (!r) return r.error();
  boost::system::error_code ec;
  auto v = json::parse(*r, ec);
  if (ec || !v.is_array()) return Error("malformed request log");
  std::vector<FakeRequest> out;
  for (auto& item : v.as_array()) {
    if (!item.is_object()) continue;
    auto& o = item.as_object();
    FakeRequest q;
    if (auto* s = o.if_contains("seq"); s && s->is_number()) q.seq = s->to_number<uint64_t>();
    q.method = Str(o, "method");
    q.path = Str(o, "path");
    q.query = Str(o, "query");
    if (auto* h = o.if_contains("headers"); h && h->is_object()) {
      for (auto& [k, val] : h->as_object()) {
        // Repeated or non-string header values are dropped, since one string per name is kept.
        if (val.is_string()) q.headers[std::string(k)] = std::string(val.as_string());
      }
    }
    if (auto* b = o.if_contains("bodySize"); b && b->is_number())
      q.body_size = b->to_number<uint64_t>();
    if (auto* p = o.if_contains("offeredProtocols"); p && p->is_array()) {
      for (auto& e : p->as_array()) {
        if (e.is_string()) q.offered_protocols.emplace_back(e.as_string());
      }
    }
    q.chosen_protocol = Str(o, "chosenProtocol");
    q.client_cn = Str(o, "clientCN");
    q.user = Str(o, "user");
    if (auto* s = o.if_contains("status"); s && s->is_number()) q.status = s->to_number<int>();
    if (auto* f = o.if_contains("spdyFrames"); f && f->is_array()) {
      for (auto& e : f->as_array()) {
        if (e.is_string()) q.spdy_frames.emplace_back(e.as_string());
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

Status FakeApiServer::ClearRequests() {
  auto r = Control("DELETE", "/__fake/requests");
  if (!r) return r.error();
  return Ok();
}

Status FakeApiServer::Compact() {
  auto r = Control("POST", "/__fake/compact");
  if (!r) return r.error();
  return Ok();
}

Status FakeApiServer::CloseWatches() {
  auto r = Control("POST", "/__fake/close-watches");
  if (!r) return r.error();
  return Ok();
}

Result<FakeApiServer::Connections> FakeApiServer::ConnectionState() {
  auto r = Control("GET", "/__fake/state");
  if (!r) return r.error();
  boost::system::error_code ec;
  auto v = boost::json::parse(*r, ec);
  if (ec || !v.is_object()) return Error("unreadable fake state: " + *r);
  const auto& o = v.get_object();
  // A counter that is missing or not a number reads as 0. The values below must stay in the order
  // in which Connections declares its members, as nothing else ties them to their names.
  auto count = [&](const char* key) -> uint64_t {
    const auto* n = o.if_contains(key);
    return n && n->is_number() ? n->to_number<uint64_t>() : 0;
  };
  return Connections{count("idleConnections"), count("idleClosed"), count("openConnections"),
                     count("busyConnections"), count("watches")};
}

// Polls until the server has closed at least one more idle connection than closed_before and has
// none left idle. The caller must read that count before the action it tests: with closed_before =
// 2, success needs idle_closed of 3 or more and idle of 0.
Status FakeApiServer::AwaitIdleClosed(uint64_t closed_before, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Connections seen;
  for (;;) {
    auto state = ConnectionState();
    if (!state) return state.error();
    seen = *state;
    if (seen.idle_closed > closed_before && seen.idle == 0) return Ok();
    // Checked after the state, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Error("the fake closed " + std::to_string(seen.idle_closed - closed_before) +
               " idle connections and has " + std::to_string(seen.idle) + " idle ones open");
}

Status FakeApiServer::PushEvent(std::string_view api_path, std::string_view event_json) {
  boost::system::error_code ec;
  // Parsed first so that the event is nested as a JSON value rather than as a quoted string, and
  // so that bad input fails here without a request.
  auto ev = json::parse(event_json, ec);
  if (ec) return Error("the event is not JSON");
  json::object o{{"path", api_path}, {"event", ev}};
  auto r = Control("POST", "/__fake/event", json::serialize(o));
  if (!r) return r.error();
  return Ok();
}

Status FakeApiServer::Set(std::string_view name, std::string_view value) {
  // The switch name becomes the key itself, and the value is sent as a JSON string even when it
  // looks like a number or a boolean.
  json::object o{{name, value}};
  auto r = Control("POST", "/__fake/switches", json::serialize(o));
  if (!r) return r.error();
  return Ok();
}

}  // namespace zx::testing
