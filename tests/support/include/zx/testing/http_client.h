#pragma once

// A small HTTP/1.1 client for tests: one request per fresh loopback connection, read until the
// service closes it.

#include <map>
#include <optional>
#include <string>

namespace zx::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // chunked bodies decoded
};

// One HTTP/1.1 request over a fresh loopback connection ("Connection: close"). `headers` are
// sent as given, those with an empty value left out; a Host header is added unless given (an
// empty value sends none). nullopt when no answer head came.
std::optional<HttpReply> HttpRequest(int port, const std::string& method, const std::string& target,
                                     std::map<std::string, std::string> headers = {},
                                     const std::string& body = {},
                                     const char* address = "127.0.0.1");

// Sends `request` as it stands (head and body, every byte chosen by the caller) over a fresh
// loopback connection and reads the answer until the service closes the connection.
std::optional<HttpReply> RawHttpRequest(int port, const std::string& request);

// A WebSocket opening handshake; gives the head of the answer (status 101 when upgraded).
std::optional<HttpReply> WebSocketHandshake(int port, const std::string& target,
                                            std::map<std::string, std::string> headers = {});

}  // namespace zx::testing
