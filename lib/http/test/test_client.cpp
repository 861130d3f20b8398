/*
 * Sends HTTP requests over one blocking loopback connection and turns each answer into a plain
 * struct, reporting failures as text. Parsed exchanges and raw byte exchanges share the socket and
 * one read buffer, so bytes left over from a parsed response are seen by the next read of either
 * kind.
 */
#include "test_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zx::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct TestClient::Impl {
  asio::io_context ioc;
  // Declared after ioc because it is built on it and must be destroyed first.
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;
  bool connected = false;
};

TestClient::TestClient(uint16_t port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  impl_->connected = !ec;
  // A test that goes wrong fails after this long instead of hanging.
  struct timeval tv {
    10, 0
  };
  setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
TestClient::~TestClient() = default;

bool TestClient::connected() const { return impl_->connected; }

ClientResponse TestClient::Send(const std::string& method, const std::string& target,
                                const HeaderList& headers, const std::string& body) {
  ClientResponse out;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  // set() replaces, so a caller may override Host, and of a repeated name only the last value is
  // sent.
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    // Runs after the caller's headers, so the computed length wins; an empty POST still sends
    // Content-Length: 0.
    req.prepare_payload();
  }
  boost::system::error_code ec;
  http::write(impl_->socket, req, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // A HEAD answer may give a Content-Length with no body after it; without skip the read would
  // wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  http::read(impl_->socket, impl_->buffer, parser, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  auto& res = parser.get();
  out.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header sent twice keeps only its last value.
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  out.keep_alive = res.keep_alive();
  return out;
}

void TestClient::WriteRaw(const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes), ec);
}

std::string TestClient::ReadUntil(const std::string& until) {
  std::string got;
  auto data = impl_->buffer.data();
  got.assign(static_cast<const char*>(data.data()), data.size());
  // The buffered bytes now belong to the result, which may also run past `until`; later calls
  // won't see that tail.
  impl_->buffer.consume(impl_->buffer.size());
  char chunk[4096];
  while (got.find(until) == std::string::npos) {
    boost::system::error_code ec;
    size_t n = impl_->socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    got.append(chunk, n);
  }
  return got;
}

bool TestClient::PeerClosed() {
  if (impl_->buffer.size() > 0) return false;
  char c;
  boost::system::error_code ec;
  // A byte that does arrive is dropped, so the stream can't be parsed reliably after a false
  // result from here.
  impl_->socket.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

ClientResponse Fetch(uint16_t port, const std::string& method, const std::string& target,
                     const HeaderList& headers, const std::string& body) {
  TestClient c(port);
  if (!c.connected()) {
    ClientResponse r;
    r.error = "connect failed";
    return r;
  }
  return c.Send(method, target, headers, body);
}

}  // namespace zx::http::testing
