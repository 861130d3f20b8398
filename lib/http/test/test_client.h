#pragma once

// A small blocking HTTP client on Beast, for speaking to an in-process server in tests.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zx::http::testing {

struct ClientResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool keep_alive = true;
  std::string error;  // set when the exchange failed (connection closed, ...)
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One keep-alive connection to 127.0.0.1:port.
class TestClient {
 public:
  explicit TestClient(uint16_t port);
  ~TestClient();
  bool connected() const;
  ClientResponse Send(const std::string& method, const std::string& target,
                      const HeaderList& headers = {}, const std::string& body = {});
  // Writes raw bytes and reads whatever arrives until `until` is seen (or the peer closes).
  void WriteRaw(const std::string& bytes);
  std::string ReadUntil(const std::string& until);
  // True when the server closed the connection (a read sees end of stream).
  bool PeerClosed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A request on a fresh connection.
ClientResponse Fetch(uint16_t port, const std::string& method, const std::string& target,
                     const HeaderList& headers = {}, const std::string& body = {});

}  // namespace zx::http::testing
