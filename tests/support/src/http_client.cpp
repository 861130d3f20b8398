/*
 * A small blocking HTTP/1.1 client on raw sockets for tests. The public functions write the
 * request text, with BuildHead() for the request line and headers, and Exchange() sends it, reads
 * the answer and parses it. Each request gets its own connection, and an answer normally ends when
 * the server closes it. Failures to connect, to send or to get a complete head all come back as
 * nullopt.
 */
#include "zx/testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <sstream>

namespace zx::testing {

namespace {

int Connect(int port, const char* address) {
  // A colon occurs in IPv6 addresses but not in dotted IPv4 ones. Host names are not resolved.
  const bool v6 = std::string(address).find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Limits each recv to 30 seconds, so a silent server can't hang the test.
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

// With head_only set, reading stops at the blank line after the headers. A connection that was
// upgraded stays open, so waiting for its end would last until the receive timeout.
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
    if (n < 0 && errno == EINTR) continue;  // a signal (a child that ended) is no answer
    // End of file and a timeout both end the reading, and whatever arrived is still parsed.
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
  // "HTTP/1.1 101" is 12 characters long, with the status at offsets 9 to 11.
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
    // Names are stored in lower case, so tests must look them up that way. If a header is
    // repeated, the last value stays.
    reply.headers[name] = value;
  }
  reply.body = data.substr(end + 4);
  if (reply.headers["transfer-encoding"] == "chunked") {
    // Decoded, so that tests see the body as sent.
    std::string decoded;
    // For "3\r\nabc\r\n0\r\n\r\n" the size line ends at 1, "abc" is taken from 3, and at becomes 1
    // + 2 + 3 + 2 = 8, where the size 0 stops the loop.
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
  // A caller can replace Host, or leave it out by passing an empty value: the entry then counts as
  // present here and is skipped when the headers are written. The default for ::1 and port 8080 is
  // "[::1]:8080". The new entry is added to the caller's map.
  if (!headers.count("Host")) {
    const bool v6 = std::string(address).find(':') != std::string::npos;
    headers["Host"] =
        (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" + std::to_string(port);
  }
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) {
    if (!v.empty()) req += k + ": " + v + "\r\n";
  }
  // The blank line that ends the head is left to the caller, which may still add headers.
  return req;
}

}  // namespace

std::optional<HttpReply> HttpRequest(int port, const std::string& method, const std::string& target,
                                     std::map<std::string, std::string> headers,
                                     const std::string& body, const char* address) {
  std::string req = BuildHead(port, method, target, headers, address);
  // "Connection: close" is what ends the read loop in Exchange() promptly.
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Exchange(port, req, address, false);
}

std::optional<HttpReply> RawHttpRequest(int port, const std::string& request) {
  // The text is sent as it is, so a request that doesn't make the server close the connection
  // waits for the receive timeout.
  return Exchange(port, request, "127.0.0.1", false);
}

std::optional<HttpReply> WebSocketHandshake(int port, const std::string& target,
                                            std::map<std::string, std::string> headers) {
  headers["Connection"] = "Upgrade";
  headers["Upgrade"] = "websocket";
  headers["Sec-WebSocket-Version"] = "13";
  // With a fixed key, the Sec-WebSocket-Accept value that a server must derive from it is the same
  // in each run.
  headers["Sec-WebSocket-Key"] = "dGhlIHNhbXBsZSBub25jZQ==";
  std::string req = BuildHead(port, "GET", target, headers, "127.0.0.1") + "\r\n";
  return Exchange(port, req, "127.0.0.1", true);
}

}  // namespace zx::testing
