// The updater against a local HTTPS server, with a key pair made for the test.
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fake_app.h"
#include "test_support.h"
#include "zx/app/invoke.h"
#include "zx/base/atomic_file.h"
#include "zx/desktop/plugins/minisign.h"
#include "zx/desktop/plugins/updater.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;
using test::RunQuiet;

class CtxUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path();
    ASSERT_EQ(
        RunQuiet("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
                 "/cert.pem -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost"),
        0);
    ASSERT_EQ(RunQuiet("minisign -G -W -p " + d + "/test.pub -s " + d + "/test.key"), 0);
    // Large enough to arrive in several pieces.
    update_ = "#!/bin/sh\necho new version\n# " + std::string(300000, 'x') + "\n";
    ASSERT_TRUE(zx::WriteFileAtomic(d + "/update.bin", update_).ok());
    ASSERT_TRUE(zx::WriteFileAtomic(d + "/other.bin", "something else").ok());
    ASSERT_EQ(RunQuiet("minisign -S -s " + d + "/test.key -m " + d + "/update.bin"), 0);
    ASSERT_EQ(RunQuiet("minisign -S -s " + d + "/test.key -m " + d + "/other.bin"), 0);
    good_sig_ = Base64(*zx::ReadFile(d + "/update.bin.minisig"));
    bad_sig_ = Base64(*zx::ReadFile(d + "/other.bin.minisig"));
    server_ = std::make_unique<test::TestServer>(
        std::map<std::string, test::TestServer::Handler>{
            {"/latest.json",
             [this](SoupServerMessage* m) {
               std::string body = Manifest();
               if (body.empty()) {
                 soup_server_message_set_status(m, 204, nullptr);
                 return;
               }
               soup_server_message_set_status(m, 200, nullptr);
               soup_server_message_set_response(m, "application/json", SOUP_MEMORY_COPY,
                                                body.data(), body.size());
             }},
            {"/update.bin",
             [this](SoupServerMessage* m) {
               soup_server_message_set_status(m, 200, nullptr);
               soup_server_message_set_response(m, "application/octet-stream", SOUP_MEMORY_COPY,
                                                update_.data(), update_.size());
             }}},
        d + "/cert.pem", d + "/key.pem");
    installed_ = d + "/installed/zephranox";
    std::filesystem::create_directories(d + "/installed");
    ASSERT_TRUE(zx::WriteFileAtomic(installed_, "old").ok());
  }

  UpdaterOptions Options() {
    UpdaterOptions o;
    o.endpoints = {server_->base() + "/latest.json"};
    o.pubkey = Base64(*zx::ReadFile(dir_.path() + "/test.pub"));
    o.current_version = *ParseSemVer("0.0.12");
    o.install_path = installed_;
    o.tls_ca_file = dir_.path() + "/cert.pem";
    return o;
  }

  std::string Manifest() {
    std::lock_guard lock(mu_);
    return manifest_;
  }
  void SetManifest(std::string m) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(m);
  }
  void Publish(const std::string& version, const std::string& signature) {
    SetManifest(json::serialize(
        json::value{{"version", version},
                    {"notes", "notes"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms",
                     {{"linux-x86_64",
                       {{"url", server_->base() + "/update.bin"}, {"signature", signature}}}}}}));
  }

  test::TempDir dir_;
  std::string update_, good_sig_, bad_sig_, installed_;
  std::mutex mu_;  // guards manifest_, read by the server's thread
  std::string manifest_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(CtxUpdaterTest, EqualVersionAndNoContentMeanNoUpdate) {
  Updater u(Options());
  Publish("0.0.12", good_sig_);
  auto r = u.Check();
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_TRUE(r->is_null());
  Publish("0.0.11", good_sig_);
  r = u.Check();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  SetManifest("");  // 204
  r = u.Check();
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_TRUE(r->is_null());
}

TEST_F(CtxUpdaterTest, ValidSignatureInstalls) {
  Updater u(Options());
  Publish("0.0.13", good_sig_);
  auto r = u.Check();
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_TRUE(r->is_object());
  EXPECT_EQ(r->at("version").as_string(), "0.0.13");
  EXPECT_EQ(r->at("currentVersion").as_string(), "0.0.12");
  EXPECT_EQ(r->at("body").as_string(), "notes");
  EXPECT_EQ(r->at("date").as_string(), "2026-12-01T00:00:00Z");
  auto rid = r->at("rid").as_uint64();
  EXPECT_FALSE(u.Install(rid).ok());  // nothing verified yet
  ASSERT_TRUE(u.Download(rid).ok());
  ASSERT_TRUE(u.Install(rid).ok());
  EXPECT_EQ(*zx::ReadFile(installed_), update_);
  EXPECT_EQ(std::filesystem::status(installed_).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
}

TEST_F(CtxUpdaterTest, DownloadReportsItsProgress) {
  Updater u(Options());
  Publish("0.0.13", good_sig_);
  auto r = u.Check();
  ASSERT_TRUE(r.ok() && r->is_object());
  std::vector<json::value> events;
  ASSERT_TRUE(u.Download(r->at("rid").as_uint64(), [&](const json::value& e) {
                 events.push_back(e);
               }).ok());
  ASSERT_GT(events.size(), 3u);
  EXPECT_EQ(events.front(),
            (json::value{{"event", "Started"}, {"data", {{"contentLength", update_.size()}}}}));
  EXPECT_EQ(events.back(), (json::value{{"event", "Finished"}}));
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].at("event"), "Progress") << json::serialize(events[i]);
    received += events[i].at("data").at("chunkLength").to_number<std::uint64_t>();
  }
  EXPECT_EQ(received, update_.size());
}

TEST_F(CtxUpdaterTest, PluginSendsProgressToTheCallingPage) {
  auto plugin = MakeUpdaterPlugin(Options());
  Publish("0.0.13", good_sig_);
  auto checked = test::Call(*plugin, "check", {});
  ASSERT_TRUE(checked.ok && checked.value.is_object()) << json::serialize(checked.value);
  auto core = std::make_shared<test::FakeApp>();
  auto answer = test::CallWith(zx::app::AppHandle(core), *plugin, "download_and_install",
                               {{"rid", checked.value.at("rid")}, {"onEvent", 7}});
  EXPECT_TRUE(answer.ok) << json::serialize(answer.value);
  EXPECT_EQ(*zx::ReadFile(installed_), update_);
  auto events = core->Events();
  ASSERT_GE(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.view, "main");
    EXPECT_EQ(e.name, "updater://download/7");
  }
  EXPECT_EQ(events.front().payload.at("event"), "Started");
  EXPECT_EQ(events.back().payload.at("event"), "Finished");
}

TEST_F(CtxUpdaterTest, BadSignatureIsRefused) {
  Updater u(Options());
  Publish("0.0.13", bad_sig_);
  auto r = u.Check();
  ASSERT_TRUE(r.ok() && r->is_object());
  auto rid = r->at("rid").as_uint64();
  Status d = u.Download(rid);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().what().find("signature"), std::string::npos) << d.error().what();
  EXPECT_FALSE(u.Install(rid).ok());
  EXPECT_EQ(*zx::ReadFile(installed_), "old");

  // A signature of the right file under another key is refused too.
  ASSERT_EQ(
      RunQuiet("minisign -G -W -p " + dir_.path() + "/other.pub -s " + dir_.path() + "/other.key"),
      0);
  UpdaterOptions o = Options();
  o.pubkey = Base64(*zx::ReadFile(dir_.path() + "/other.pub"));
  Updater v(o);
  Publish("0.0.13", good_sig_);
  auto r2 = v.Check();
  ASSERT_TRUE(r2.ok() && r2->is_object());
  EXPECT_FALSE(v.Download(r2->at("rid").as_uint64()).ok());
  EXPECT_EQ(*zx::ReadFile(installed_), "old");
}

TEST_F(CtxUpdaterTest, HttpEndpointAndBadAnswersAreRefused) {
  UpdaterOptions o = Options();
  o.endpoints = {"http://localhost:" + std::to_string(server_->port()) + "/latest.json"};
  auto r = Updater(o).Check();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().what().find("https"), std::string::npos) << r.error().what();

  o.endpoints.clear();
  r = Updater(o).Check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().what(), "Updater does not have any endpoints set.");

  SetManifest("not json");
  r = Updater(Options()).Check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().what(), "Could not fetch a valid release JSON from the remote");

  SetManifest(R"({"version":"0.1.0","signature":"x"})");
  r = Updater(Options()).Check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().what(), "the `url` field was not set on the updater response");
}

TEST(CtxMinisign, RejectsTamperedMessages) {
  test::TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(RunQuiet("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key"), 0);
  ASSERT_TRUE(zx::WriteFileAtomic(d + "/m", "message").ok());
  ASSERT_EQ(RunQuiet("minisign -S -s " + d + "/k.key -m " + d + "/m -t trusted"), 0);
  auto pub = *zx::ReadFile(d + "/k.pub");
  auto sig = *zx::ReadFile(d + "/m.minisig");
  EXPECT_TRUE(VerifyMinisign(pub, sig, "message").ok());
  EXPECT_FALSE(VerifyMinisign(pub, sig, "messagE").ok());
  std::string forged = sig;
  forged.replace(forged.find("\ntrusted comment: ") + 18, 7, "TRUSTED");
  EXPECT_FALSE(VerifyMinisign(pub, forged, "message").ok());
}

}  // namespace
}  // namespace zx::desktop
