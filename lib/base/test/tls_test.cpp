/*
 * Checks client-side TLS setup with two tables: options alone, then whole handshakes over
 * loopback. MakeIdentity builds fresh self-signed certificates in memory, so neither table depends
 * on stored ones that could expire. The first table applies a row to a new TlsOptions, hands it to
 * ConfigureTlsClient and inspects the resulting context or error prefix. The second goes further:
 * after ConfigureTlsClient, PrepareTlsClient gives the stream its server name before the
 * handshake, and TlsHandshakeErrorText words a failure. A server thread records the name it was
 * sent, and the test reads it only after joining that thread.
 */
#include "zx/base/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

namespace zx {
namespace {

// A self-signed certificate and its key, both PEM: it serves as a CA and as a client
// certificate alike.
struct Identity {
  std::string cert;
  std::string key;
};

// Runs a PEM writer against a memory BIO and returns what it wrote. The writer must return 1,
// OpenSSL's success value for the PEM_write_bio calls used here. BIO_get_mem_data only lends a
// pointer into the BIO, so the bytes are copied into the string before the BIO is freed.
std::string ToPem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Identity MakeIdentity(const std::string& cn, const std::string& alt_names = "") {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions such
  // as the alternative names below.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Valid from a minute ago until an hour ahead; the backdated start keeps a small clock
  // difference from making the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equal to subject makes the certificate its own root, which is why it can be passed as
  // CA data.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  if (!alt_names.empty()) {
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt_names.c_str());
    EXPECT_NE(ext, nullptr);
    // X509_add_ext stores a copy, so `ext` still belongs to this function and is freed right
    // after; -1 appends it at the end.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. On success X509_sign returns the signature's size, hence the test for more than
  // 0 rather than for 1.
  EXPECT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);
  Identity id;
  id.cert = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); });
  // The null cipher writes the key unencrypted, so loading it needs no passphrase.
  id.key = ToPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return id;
}

class TlsOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder. Tests within one process reuse the name, which works because TearDown removes the
    // folder after each.
    dir_ = fs::temp_directory_path() / ("zx-tls-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ca_ = MakeIdentity("test-ca");
    client_ = MakeIdentity("tester");
    Write("ca.crt", ca_.cert);
    Write("client.crt", client_.cert);
    Write("client.key", client_.key);
    Write("garbage.pem", "not a certificate\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  Identity ca_;
  Identity client_;
};

// Every row of options either sets the context up (with the verify mode given) or fails with a
// text that starts as given.
TEST_F(TlsOptionsTest, OptionTable) {
  // Also a P-256 key, so the row that uses it fails because the key does not match the
  // certificate, not because the key types differ.
  const Identity other = MakeIdentity("someone-else");
  const std::string missing = Path("missing.pem");
  struct Case {
    const char* name;
    std::function<void(TlsOptions&)> set;
    // Compared as a prefix, so a row may stop at ": " where the rest is text the test does not pin
    // down, such as the reason a file could not be read.
    std::string error;  // empty: set up
    int verify_mode = SSL_VERIFY_PEER;
  };
  const std::vector<Case> cases = {
      {"system roots", [](TlsOptions&) {}, ""},
      {"insecure reads no root",
       [&](TlsOptions& o) {
         o.insecure = true;
         // Both CA sources are unusable on purpose: with `insecure` off, the rows below show each
         // one failing, so success here means neither was loaded.
         o.ca_data = "garbage";
         o.ca_file = missing;
       },
       "", SSL_VERIFY_NONE},
      {"CA data", [&](TlsOptions& o) { o.ca_data = ca_.cert; }, ""},
      {"CA data wins over the file",
       [&](TlsOptions& o) {
         o.ca_data = ca_.cert;
         // The missing file would produce an error if it were read, so success proves the
         // precedence of the data. The client certificate row below uses the same trick for both
         // of its files.
         o.ca_file = missing;
       },
       ""},
      {"CA data not PEM", [&](TlsOptions& o) { o.ca_data = "garbage"; },
       "unable to load root certificates: unable to parse bytes as PEM block"},
      {"CA file", [&](TlsOptions& o) { o.ca_file = Path("ca.crt"); }, ""},
      {"CA file missing", [&](TlsOptions& o) { o.ca_file = missing; },
       "unable to read certificate-authority " + missing + ": "},
      {"CA file not PEM", [&](TlsOptions& o) { o.ca_file = Path("garbage.pem"); },
       "unable to load root certificates from " + Path("garbage.pem") +
           ": no PEM certificate found"},
      {"client certificate data",
       [&](TlsOptions& o) {
         o.cert_data = client_.cert;
         o.key_data = client_.key;
       },
       ""},
      {"client certificate files",
       [&](TlsOptions& o) {
         o.cert_file = Path("client.crt");
         o.key_file = Path("client.key");
       },
       ""},
      {"client data wins over the files",
       [&](TlsOptions& o) {
         o.cert_data = client_.cert;
         o.cert_file = missing;
         o.key_data = client_.key;
         o.key_file = missing;
       },
       ""},
      {"certificate without key", [&](TlsOptions& o) { o.cert_data = client_.cert; },
       "tls: failed to find any PEM data in key input, or the key does not match the "
       "certificate"},
      {"key of another certificate",
       [&](TlsOptions& o) {
         o.cert_data = client_.cert;
         o.key_data = other.key;
       },
       "tls: failed to find any PEM data in key input, or the key does not match the "
       "certificate"},
      {"certificate not PEM",
       [&](TlsOptions& o) {
         o.cert_data = "garbage";
         o.key_data = client_.key;
       },
       "tls: failed to find any PEM data in certificate input"},
      {"certificate file missing",
       [&](TlsOptions& o) {
         o.cert_file = missing;
         // The key is valid here, and the certificate is valid in the next row, so each failure
         // can only come from the one missing file.
         o.key_data = client_.key;
       },
       "unable to read client-cert " + missing + ": "},
      {"key file missing",
       [&](TlsOptions& o) {
         o.cert_data = client_.cert;
         o.key_file = missing;
       },
       "unable to read client-key " + missing + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions options;
    c.set(options);
    // A fresh context for each row, so roots, certificates or a verify mode from an earlier row
    // cannot carry over.
    ssl::context ctx(ssl::context::tls_client);
    Status s = ConfigureTlsClient(ctx, options);
    if (c.error.empty()) {
      // An ASSERT leaves the whole test, so the first row to fail here hides those after it; the
      // trace above names the row.
      ASSERT_TRUE(s) << s.error().what();
      EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.native_handle()), c.verify_mode);
      // Checked for the insecure row too: skipping verification must not bring TLS 1.1 back.
      EXPECT_TRUE(SSL_CTX_get_options(ctx.native_handle()) & SSL_OP_NO_TLSv1_1);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().what().substr(0, c.error.size()), c.error) << s.error().what();
    }
  }
}

// One handshake per row against a loopback server whose self-signed certificate is for
// "localhost" and 127.0.0.1: the name the client checks, and the text of a refusal.
TEST(TlsClientTest, ServerNameAndVerification) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  // The name and the address need separate entries, since a host name is matched against DNS
  // entries and an address against IP entries. "other.example" matches neither.
  const Identity server_id = MakeIdentity("localhost", "DNS:localhost,IP:127.0.0.1");
  struct Case {
    const char* name;
    std::string server_name;
    bool trust_server;  // the server's certificate as the root; else the system's roots
    bool insecure;
    std::string error;  // empty: the handshake succeeds
    std::string sni;    // the name the server was sent; an address is never sent
  };
  const std::vector<Case> cases = {
      {"trusted, name matches", "localhost", true, false, "", "localhost"},
      {"trusted, address matches", "127.0.0.1", true, false, "", ""},
      {"trusted, other name", "other.example", true, false,
       "tls: failed to verify certificate: ", "other.example"},
      {"not trusted", "localhost", false, false,
       "tls: failed to verify certificate: ", "localhost"},
      {"insecure, other name, not trusted", "other.example", false, true, "", "other.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Port 0 lets the system pick a free port, read back through local_endpoint(). The acceptor is
    // already listening once constructed, so the client can connect before the server thread
    // reaches accept().
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ssl::context server_ctx(ssl::context::tls_server);
    server_ctx.use_certificate_chain(asio::buffer(server_id.cert));
    server_ctx.use_private_key(asio::buffer(server_id.key), ssl::context::pem);
    TlsOptions options;
    options.insecure = c.insecure;
    if (c.trust_server) options.ca_data = server_id.cert;
    ssl::context ctx(ssl::context::tls_client);
    // An ASSERT is fine here because no thread runs yet. Between the thread's start and join()
    // only EXPECT is used: an early return would destroy a joinable std::thread and terminate the
    // process.
    ASSERT_TRUE(ConfigureTlsClient(ctx, options));

    std::string sni;  // written by the server thread, read after join
    std::thread server([&] {
      boost::system::error_code ec;
      ssl::stream<tcp::socket> s(acceptor.accept(), server_ctx);
      s.handshake(ssl::stream_base::server, ec);  // fails when the client refuses the server
      // Read even after a failed handshake, because the name arrives in the client's first
      // message, before the client judges the certificate. It is null when no name was sent, which
      // leaves `sni` empty as the address row expects.
      if (const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name))
        sni = name;
    });

    ssl::stream<tcp::socket> client(io, ctx);
    client.next_layer().connect(acceptor.local_endpoint());
    EXPECT_TRUE(PrepareTlsClient(client, c.server_name, c.insecure));
    boost::system::error_code ec;
    client.handshake(ssl::stream_base::client, ec);
    std::string text =
        ec ? TlsHandshakeErrorText(client.native_handle(), "tls: " + ec.message()) : std::string();
    // Closing before join() ends the connection for a server still waiting on the client in its
    // handshake, so the join cannot hang on it.
    client.next_layer().close();
    server.join();
    EXPECT_EQ(sni, c.sni);
    if (c.error.empty()) {
      EXPECT_FALSE(ec) << text;
    } else {
      ASSERT_TRUE(ec);
      EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
    }
  }
}

}  // namespace
}  // namespace zx
