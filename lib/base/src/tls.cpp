/*
 * Sets up a client's TLS context from options and words handshake failures. Trust roots come
 * first, then the optional client certificate and key; the first input that cannot be read or
 * parsed ends the setup with an error, leaving the earlier settings in the context.
 */
#include "zx/base/tls.h"

#include <boost/asio/buffer.hpp>

#include "zx/base/atomic_file.h"

namespace zx {

namespace ssl = boost::asio::ssl;

Status ConfigureTlsClient(ssl::context& ctx, const TlsOptions& tls) {
  boost::system::error_code ec;
  // Leaves TLS 1.2 and later.
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (tls.insecure) {
    ctx.set_verify_mode(ssl::verify_none);
  } else {
    ctx.set_verify_mode(ssl::verify_peer);
    // Inline bytes win over a file, and the system's default roots are used only when neither is
    // given.
    if (!tls.ca_data.empty()) {
      ctx.add_certificate_authority(boost::asio::buffer(tls.ca_data), ec);
      if (ec) return Error("unable to load root certificates: unable to parse bytes as PEM block");
    } else if (!tls.ca_file.empty()) {
      auto data = ReadFile(tls.ca_file);
      if (!data) return Error("unable to read certificate-authority " + tls.ca_file, data.error());
      ctx.add_certificate_authority(boost::asio::buffer(*data), ec);
      if (ec)
        return Error("unable to load root certificates from " + tls.ca_file +
                     ": no PEM certificate found");
    } else {
      ctx.set_default_verify_paths(ec);
    }
  }
  std::string cert = tls.cert_data;
  if (cert.empty() && !tls.cert_file.empty()) {
    auto data = ReadFile(tls.cert_file);
    if (!data) return Error("unable to read client-cert " + tls.cert_file, data.error());
    cert = *data;
  }
  std::string key = tls.key_data;
  if (key.empty() && !tls.key_file.empty()) {
    auto data = ReadFile(tls.key_file);
    if (!data) return Error("unable to read client-key " + tls.key_file, data.error());
    key = *data;
  }
  // The certificate goes in before the key, so that a key that does not belong to it is refused. A
  // certificate with an empty key fails too, while a key alone is left unused.
  if (!cert.empty()) {
    ctx.use_certificate_chain(boost::asio::buffer(cert), ec);
    if (ec) return Error("tls: failed to find any PEM data in certificate input");
    ctx.use_private_key(boost::asio::buffer(key), ssl::context::pem, ec);
    if (ec)
      return Error(
          "tls: failed to find any PEM data in key input, or the key does not match the "
          "certificate");
  }
  return Ok();
}

std::string TlsHandshakeErrorText(const SSL* ssl, std::string text) {
  long verify = SSL_get_verify_result(ssl);
  // A failed certificate check replaces the general text with its own reason; for any other
  // failure the caller's text stands.
  if (verify != X509_V_OK)
    return std::string("tls: failed to verify certificate: ") +
           X509_verify_cert_error_string(verify);
  return text;
}

}  // namespace zx
