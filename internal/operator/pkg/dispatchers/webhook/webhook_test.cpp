#include "pkg/dispatchers/webhook/webhook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "zx/base/atomic_file.h"
#include "zx/testing/stderr_capture.h"
#include "zx/testing/test_ca.h"
#include "zx/testing/webhook_receiver.h"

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

TEST_F(WebhookInit, OnlyHttpAndHttpsUrls) {
  watcherconfig::Config c;
  Webhook w;
  for (const char* url : {"ftp://h/x", "file:///etc/passwd", "/relative", "http://"}) {
    c.Handler.Webhook.Url = url;
    EXPECT_FALSE(w.Init(c).ok()) << url;
  }
  c.Handler.Webhook.Url = "https://127.0.0.1:9/x";
  EXPECT_TRUE(w.Init(c).ok());
}

TEST(WebhookMessageBody, ExactBytes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  const auto noon = system_clock::from_time_t(1797681600);  // 2026-12-19T12:00:00Z
  struct Case {
    const char* name;
    event::Event e;
    system_clock::time_point t;
    const char* want;
  };
  const Case cases[] = {
      {"pod created",
       {.Namespace = "shop", .Kind = "Pod", .Host = "dev", .Reason = "Created", .Name = "web-1"},
       noon + nanoseconds(500000000),
       R"({"eventmeta":{"kind":"Pod","name":"web-1","namespace":"shop","reason":"Created","host":"dev"},)"
       R"("text":"A `Pod` in namespace `shop` has been `Created`:\n`web-1`","time":"2026-12-19T12:00:00.5Z"})"},
      {"escapes and a whole second",
       {.Kind = "a<b>&c", .Host = "h&", .Reason = "Updated", .Name = "n"},
       noon,
       R"({"eventmeta":{"kind":"a\u003cb\u003e\u0026c","name":"n","namespace":"","reason":"Updated","host":"h\u0026"},)"
       R"("text":"A `a\u003cb\u003e\u0026c` in namespace `` has been `Updated`:\n`n`","time":"2026-12-19T12:00:00Z"})"},
      {"nanoseconds",
       {.Kind = "Node", .Reason = "Deleted", .Name = "w"},
       noon + nanoseconds(120),
       R"({"eventmeta":{"kind":"Node","name":"w","namespace":"","reason":"Deleted","host":""},)"
       R"("text":"A `Node` in namespace `` has been `Deleted`:\n`w`","time":"2026-12-19T12:00:00.00000012Z"})"},
  };
  for (const auto& c : cases) {
    WebhookMessage m = prepareWebhookMessage(c.e);
    m.Time = c.t;
    EXPECT_EQ(EncodeWebhookMessage(m), c.want) << c.name;
  }
}

TEST(LoggedUrl, DropsUserinfoAndQuery) {
  EXPECT_EQ(LoggedUrl("https://user:pw@h:8/p/a?token=x#f"), "https://h:8/p/a");
  EXPECT_EQ(LoggedUrl("http://localhost:4689/orchestrator/api/handle"),
            "http://localhost:4689/orchestrator/api/handle");
}

class WebhookPost : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KW_WEBHOOK_URL");
    ::unsetenv("KW_WEBHOOK_CERT");
    dir_ = fs::temp_directory_path() / ("zx-webhook-post-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A receiver, and a sink set up for it with `c` (url filled in).
  std::unique_ptr<zx::testing::WebhookReceiver> Receiver(
      zx::testing::WebhookReceiverOptions o = {}) {
    auto r = zx::testing::WebhookReceiver::Start(o);
    EXPECT_TRUE(r.ok()) << r.error().what();
    return std::move(*r);
  }
  static event::Event Pod(const std::string& name) {
    return {.Namespace = "shop", .Kind = "Pod", .Host = "dev", .Reason = "Created", .Name = name};
  }

  fs::path dir_;
  zx::testing::StderrCapture log_;
};

TEST_F(WebhookPost, AnyAnswerCountsAsSentAndNothingSecretIsLogged) {
  auto rx = Receiver();
  watcherconfig::Config c;
  // The query is the webhook's own: it goes on the wire, never to the log.
  c.Handler.Webhook.Url = "http://127.0.0.1:" + std::to_string(rx->port()) + "/hook?sig=s3cr3t";
  Webhook w;
  ASSERT_TRUE(w.Init(c).ok());
  for (int status : {200, 500, 302}) {
    rx->SetStatus(status);
    w.Handle(Pod("web-" + std::to_string(status)));
  }
  ASSERT_TRUE(rx->WaitForRequests(3, std::chrono::seconds(1))) << log_.Text();
  auto reqs = rx->Requests();
  ASSERT_EQ(reqs.size(), 3u) << "the redirect is not followed";
  EXPECT_EQ(rx->Connections(), 1) << "the posts reuse one connection";
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hook?sig=s3cr3t");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body.rfind(R"({"eventmeta":{"kind":"Pod","name":"web-200","namespace":"shop",)"
                               R"("reason":"Created","host":"dev"},"text":"A `Pod` in namespace )"
                               R"(`shop` has been `Created`:\n`web-200`","time":")",
                               0),
            0u)
      << reqs[0].body;
  EXPECT_EQ(reqs[0].body.back(), '}');
  const std::string log = log_.Text();
  const std::string sent =
      "Message successfully sent to http://127.0.0.1:" + std::to_string(rx->port()) + "/hook at ";
  size_t n = 0;
  for (size_t at = log.find(sent); at != std::string::npos; at = log.find(sent, at + 1)) ++n;
  EXPECT_EQ(n, 3u) << log;
  // The client refuses credentials in a URL; the line that says so shows none of them.
  c.Handler.Webhook.Url =
      "http://hook-user:hook-pass@127.0.0.1:" + std::to_string(rx->port()) + "/hook?sig=s3cr3t";
  ASSERT_TRUE(w.Init(c).ok());
  w.Handle(Pod("with-userinfo"));
  EXPECT_EQ(rx->Requests().size(), 3u);
  EXPECT_TRUE(log_.Has("Post \"http://127.0.0.1:" + std::to_string(rx->port()) + "/hook\": "));
  for (const char* secret : {"hook-pass", "hook-user", "s3cr3t"})
    EXPECT_EQ(log_.Text().find(secret), std::string::npos) << secret;
}

TEST_F(WebhookPost, AHungReceiverCostsOneEventWithinTheLimit) {
  auto rx = Receiver();
  watcherconfig::Config c;
  c.Handler.Webhook.Url = rx->url();
  Webhook w;
  ASSERT_TRUE(w.Init(c).ok());
  EXPECT_EQ(w.PostTimeout(), std::chrono::seconds(10));
  w.SetPostTimeout(std::chrono::milliseconds(300));
  rx->SetHang(true);
  w.Handle(Pod("held"));  // returns once the limit has passed
  EXPECT_TRUE(log_.Has("timed out")) << log_.Text();
  rx->SetHang(false);
  w.Handle(Pod("later"));
  // On a loaded machine the held post may run out of time before the receiver has read it, so
  // the receiver has seen one request or two: what counts is that the next event arrives.
  auto later_arrived = [&] {
    for (const auto& r : rx->Requests())
      if (r.body.find("later") != std::string::npos) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!later_arrived() && std::chrono::steady_clock::now() < deadline)
    rx->WaitForRequests(rx->Requests().size() + 1, std::chrono::milliseconds(100));
  ASSERT_TRUE(later_arrived());
  EXPECT_TRUE(log_.Has("Message successfully sent to " + rx->url()));
}

TEST_F(WebhookPost, HttpsTrustsExactlyTheGivenCertificates) {
  auto pki = zx::testing::MakeTestPki(dir_ / "pki");
  ASSERT_TRUE(pki.ok()) << pki.error().what();
  auto other = zx::testing::MakeTestPki(dir_ / "other");
  ASSERT_TRUE(other.ok()) << other.error().what();
  auto cert = zx::ReadFile(pki->cert);
  auto key = zx::ReadFile(pki->key);
  ASSERT_TRUE(cert.ok() && key.ok());
  auto rx = Receiver({.cert_pem = *cert, .key_pem = *key});

  struct Case {
    const char* name;
    std::string cert;
    bool tlsskip;
    bool sent;
  };
  const Case cases[] = {
      {"the right CA", pki->ca, false, true},
      {"another CA", other->ca, false, false},
      {"tlsskip with another CA", other->ca, true, true},
      {"no cert: the system's roots", "", false, false},
  };
  size_t posted = 0;
  for (const auto& c : cases) {
    watcherconfig::Config conf;
    conf.Handler.Webhook.Url = rx->url();
    conf.Handler.Webhook.Cert = c.cert;
    conf.Handler.Webhook.TlsSkip = c.tlsskip;
    Webhook w;
    ASSERT_TRUE(w.Init(conf).ok()) << c.name;
    const int before = rx->Connections();
    w.Handle(Pod(c.name));
    w.Handle(Pod(c.name));
    if (c.sent) posted += 2;
    EXPECT_EQ(rx->Requests().size(), posted) << c.name;
    if (c.sent) {
      EXPECT_EQ(rx->Connections(), before + 1) << c.name << ": one connection";
    }
  }
  EXPECT_TRUE(log_.Has("webhook TLS verification is off (tlsskip)"));
  EXPECT_TRUE(log_.Has("Post \"" + rx->url() + "\": "));

  // The localhost name is checked against the certificate as well.
  watcherconfig::Config conf;
  conf.Handler.Webhook.Url = "https://localhost:" + std::to_string(rx->port()) + "/hook";
  conf.Handler.Webhook.Cert = pki->ca;
  Webhook w;
  ASSERT_TRUE(w.Init(conf).ok());
  w.Handle(Pod("by-name"));
  EXPECT_EQ(rx->Requests().size(), posted + 1);
}

}  // namespace
}  // namespace zephranox::webhook
