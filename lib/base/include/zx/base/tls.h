#pragma once

// TLS for outbound clients: the context a client makes its connections with (protocol versions,
// the roots it trusts, its own certificate), and the per-connection steps before the handshake
// (server name, host-name verification). Any client that dials a server over TLS sets itself up
// here, so that every one of them checks servers and reads its files in the same way.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <string>

#include "zx/base/result.h"

namespace zx {

// What a client trusts and who it is. Data wins over the file of the same role; a client
// certificate needs its key (from data or file).
struct TlsOptions {
  bool insecure = false;    // skip server certificate verification
  std::string server_name;  // SNI and verification name; empty: the host dialled
  std::string ca_file;      // PEM roots; neither file nor data: the system's roots
  std::string ca_data;      // PEM
  std::string cert_file;
  std::string cert_data;  // PEM
  std::string key_file;
  std::string key_data;  // PEM
};

// Sets up a client context (boost::asio::ssl::context::tls_client): TLS 1.2 and later, peer
// verification against the roots of `options` unless insecure, and the client certificate
// when there is one. Files are read here. A context whose set-up failed must not be used.
Status ConfigureTlsClient(boost::asio::ssl::context& ctx, const TlsOptions& options);

// Readies one client connection before its handshake: `name` (the configured server name, or
// else the host dialled) goes out as SNI when it is a name (an address is never sent), and
// unless `insecure` the server's certificate must be valid for it. `Stream` is an Asio or
// Beast SSL stream.
template <typename Stream>
Status PrepareTlsClient(Stream& stream, const std::string& name, bool insecure) {
  boost::system::error_code addr_ec;
  boost::asio::ip::make_address(name, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), name.c_str()))
    return Error("tls: cannot set server name");
  if (!insecure) stream.set_verify_callback(boost::asio::ssl::host_name_verification(name));
  return Ok();
}

// The text of a failed client handshake on `ssl`: the reason the server's certificate was
// refused when it was, otherwise `text` (the handshake's own error).
std::string TlsHandshakeErrorText(const SSL* ssl, std::string text);

}  // namespace zx
