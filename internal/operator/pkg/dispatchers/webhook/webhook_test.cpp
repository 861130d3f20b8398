#include "pkg/dispatchers/webhook/webhook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zephranox::webhook {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate for these tests (no key is needed).
const char* kGoodCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfTCCASOgAwIBAgIUH+ooPRTfqKnCV9az/AgwdqFwuKMwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJbG9jYWxob3N0MB4XDTI2MTIxODIyMjkwNloXDTM2MTIxNTIy\n"
    "MjkwNlowFDESMBAGA1UEAwwJbG9jYWxob3N0MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
    "AQcDQgAEtVZw8hsMIVB1/yXRTszqbHlj2Rbtrv/8DIgQb+NDWJ/D1Vwk2N+t0wNJ\n"
    "mlHX4cVRtWgyffQn9E3tcLkv9WmsE6NTMFEwHQYDVR0OBBYEFL8EPGI1IizX8j5t\n"
    "sUjfcF+CkATgMB8GA1UdIwQYMBaAFL8EPGI1IizX8j5tsUjfcF+CkATgMA8GA1Ud\n"
    "EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhAM3jaSVTcimYzN3vrRptTiwi\n"
    "kFtOkeu8bnxn3uK6pImBAiAx3AOOSbgfXbFyrsQSnUdq7Vn1stbm7EbsSuGm9tgK\n"
    "0A==\n"
    "-----END CERTIFICATE-----\n";

// A certificate block whose body is cut short: it does not parse.
const char* kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfjCCASSgAwIBAgIUJ1GxB4cYk1Zj2cO0o0x0t9Q3kXswCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJbG9jYWxob3N0MB4XDTI0MDEwMTAwMDAwMFoXDTM0MDEwMTAw\n"
    "-----END CERTIFICATE-----\n";

class WebhookInit : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KW_WEBHOOK_URL");
    ::unsetenv("KW_WEBHOOK_CERT");
    dir_ = fs::temp_directory_path() / ("zx-webhook-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("KW_WEBHOOK_URL");
    ::unsetenv("KW_WEBHOOK_CERT");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(WebhookInit, UrlFromConfigOrEnvironment) {
  watcherconfig::Config c;
  Webhook w;
  auto st = w.Init(c);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().what().find("Missing Webhook url"), std::string::npos);

  ::setenv("KW_WEBHOOK_URL", "http://env/hook", 1);
  ASSERT_TRUE(w.Init(c).ok());
  EXPECT_EQ(w.Url(), "http://env/hook");
  EXPECT_TRUE(w.UseSystemRoots());

  c.Handler.Webhook.Url = "http://localhost:4689/orchestrator/api/handle";
  ASSERT_TRUE(w.Init(c).ok());
  EXPECT_EQ(w.Url(), c.Handler.Webhook.Url);
}

TEST_F(WebhookInit, CertificateFile) {
  watcherconfig::Config c;
  c.Handler.Webhook.Url = "https://h/";
  c.Handler.Webhook.Cert = (dir_ / "absent.pem").string();
  Webhook w;
  EXPECT_FALSE(w.Init(c).ok());

  c.Handler.Webhook.TlsSkip = true;  // the file is not read at all then
  ASSERT_TRUE(w.Init(c).ok());
  EXPECT_FALSE(w.VerifyPeer());

  // A file without a usable certificate leaves no trusted root (and no system roots).
  c.Handler.Webhook.TlsSkip = false;
  const fs::path junk = dir_ / "junk.pem";
  std::ofstream(junk) << kCert << "garbage\n";
  c.Handler.Webhook.Cert = junk.string();
  ASSERT_TRUE(w.Init(c).ok());
  EXPECT_TRUE(w.VerifyPeer());
  EXPECT_FALSE(w.UseSystemRoots());
  EXPECT_TRUE(w.TrustedRoots().empty());

  // A valid certificate beside a broken block: only the valid one is trusted.
  const fs::path mixed = dir_ / "mixed.pem";
  std::ofstream(mixed) << kCert << kGoodCert;
  c.Handler.Webhook.Cert = mixed.string();
  ASSERT_TRUE(w.Init(c).ok());
  EXPECT_EQ(w.TrustedRoots().size(), 1u);

  // KW_WEBHOOK_CERT stands in for an empty cert.
  c.Handler.Webhook.Cert.clear();
  ::setenv("KW_WEBHOOK_CERT", (dir_ / "absent.pem").c_str(), 1);
  EXPECT_FALSE(w.Init(c).ok());
}

}  // namespace
}  // namespace zephranox::webhook
