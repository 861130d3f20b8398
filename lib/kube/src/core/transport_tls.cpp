// TLS of the transport: the client context made from the REST configuration, the client
// certificate an exec plugin gives, and the TLS step of connecting.

#include <boost/asio/ssl/stream_base.hpp>

#include "transport_impl.h"
#include "zx/base/tls.h"

namespace zx::kube::transport_internal {

// The client certificate and key switch as a pair: with `cert_pem` set, neither the configured
// certificate nor the configured key is copied over. The settings for checking the server come
// from `tls` in both cases.
Status TransportImpl::ConfigureTls(ssl::context& ctx, const TlsConfig& tls,
                                   const std::string& cert_pem, const std::string& key_pem) {
  zx::TlsOptions options;
  options.insecure = tls.insecure;
  options.server_name = tls.server_name;
  options.ca_file = tls.ca_file;
  options.ca_data = tls.ca_data;
  if (cert_pem.empty()) {
    options.cert_file = tls.cert_file;
    options.cert_data = tls.cert_data;
    options.key_file = tls.key_file;
    options.key_data = tls.key_data;
  } else {
    options.cert_data = cert_pem;
    options.key_data = key_pem;
  }
  return zx::ConfigureTlsClient(ctx, options);
}

// Must run before Connect, so that StartTls picks up the new context. A credential without a
// certificate, or of the generation already applied, changes nothing.
Status TransportImpl::ApplyCredential(const Credential& cred) {
  if (cred.cert_pem.empty() || cred.generation == tls_generation_) return Ok();
  if (!target_.tls) return Ok();
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (auto s = ConfigureTls(*ctx, config_.tls, cred.cert_pem, cred.key_pem); !s) return s;
    // Swapped in after the new context is complete, so a failure above leaves the old context and
    // its generation in use. Pooled connections shook hands under the earlier identity and must
    // not be handed out again.
    ssl_ = ctx;
    tls_generation_ = cred.generation;
    for (auto& c : idle_) c->Close();
    idle_.clear();
  } catch (const std::exception& e) {
    return Error(std::string("exec plugin client certificate: ") + e.what());
  }
  return Ok();
}

asio::awaitable<Result<std::shared_ptr<Conn>>> TransportImpl::StartTls(std::shared_ptr<Conn> conn,
                                                                       beast::tcp_stream& tcp) {
  // Empties `tcp`, so the caller must go on with `conn->tls`. Nothing suspends before the next
  // line, so the generation matches the context used.
  conn->tls.emplace(std::move(tcp), *ssl_);
  conn->generation = tls_generation_;
  // Behind a proxy this is still the target's name, not the proxy's.
  const std::string& name =
      config_.tls.server_name.empty() ? target_.host : config_.tls.server_name;
  if (auto s = zx::PrepareTlsClient(*conn->tls, name, config_.tls.insecure); !s)
    co_return s.error();
  auto [sec] = co_await conn->tls->async_handshake(ssl::stream_base::client,
                                                   asio::as_tuple(asio::use_awaitable));
  if (sec) co_return Error(zx::TlsHandshakeErrorText(conn->tls->native_handle(), ErrorText(sec)));
  co_return conn;
}

}  // namespace zx::kube::transport_internal
