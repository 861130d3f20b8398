#include "zx/vulscan/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "layer_builder.h"
#include "testing/registry_fixture.h"
#include "zx/testing/test_ca.h"
#include "zx/vulscan/catalog.h"

namespace zx::vulscan {
namespace {

using testing::LayerBuilder;
using testing::TestRegistry;

class Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testing::ScratchDir());
    auto pki = zx::testing::MakeTestPki(*dir_ + "/pki");
    ASSERT_TRUE(pki.ok()) << pki.error().what();
    // The outbound client trusts the system's roots; here they are the test CA.
    ::setenv("SSL_CERT_FILE", pki->ca.c_str(), 1);
    std::filesystem::create_directories(*dir_ + "/registry");
    auto r = TestRegistry::Start(*dir_ + "/registry", pki->cert, pki->key, pki->ca);
    ASSERT_TRUE(r.ok()) << r.error().what();
    registry_ = r->release();
  }
  static void TearDownTestSuite() {
    delete registry_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  static Result<Catalogue> PullAndCatalogue(const std::string& text,
                                            HttpClient http = OutboundHttpClient()) {
    auto ref = ParseReference(text);
    if (!ref) return ref.error();
    PullOptions o;
    o.http = std::move(http);
    o.policy = CatalogerContentPolicy();
    auto pulled = PullImage(*ref, o);
    if (!pulled) return pulled.error();
    return CataloguePackages(pulled->tree);
  }

  static std::string DebianLayer(const std::string& version) {
    LayerBuilder l;
    l.File("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n")
        .File("var/lib/dpkg/status", "Package: openssl\nStatus: install ok installed\nVersion: " +
                                         version + "\nArchitecture: amd64\n");
    return l.Pack(testing::Compression::kGzip);
  }

  static std::string* dir_;
  static TestRegistry* registry_;
};
std::string* Registry::dir_ = nullptr;
TestRegistry* Registry::registry_ = nullptr;

std::string Versions(const Catalogue& c) {
  std::string out;
  for (const auto& p : c.packages) out += p.name + "@" + p.version + " ";
  return out;
}

TEST_F(Registry, PullsOciDockerAndIndexImagesOverTls) {
  LayerBuilder npm;
  npm.File("app/node_modules/lodash/package.json", R"({"name":"lodash","version":"4.17.20"})");
  ASSERT_TRUE(
      registry_
          ->PushImage("team/oci", "v1",
                      {DebianLayer("3.0.11-1~deb12u1"), npm.Pack(testing::Compression::kZstd)})
          .ok());
  ASSERT_TRUE(
      registry_
          ->PushImage("team/docker", "v1", {DebianLayer("3.0.9-1")}, testing::ManifestKind::kDocker)
          .ok());
  auto amd = registry_->PushImage("team/multi", "amd64-only", {DebianLayer("1.0-amd64")});
  auto arm = registry_->PushImage("team/multi", "arm64-only", {DebianLayer("1.0-arm64")});
  ASSERT_TRUE(amd.ok() && arm.ok());
  auto index =
      registry_->PushIndex("team/multi", "latest", {{"linux/arm64", *arm}, {"linux/amd64", *amd}});
  ASSERT_TRUE(index.ok()) << index.error().what();

  const std::string host = registry_->host();
  struct Case {
    std::string ref, want;
  };
  const Case cases[] = {
      {host + "/team/oci:v1", "lodash@4.17.20 openssl@3.0.11-1~deb12u1 "},
      {host + "/team/docker:v1", "openssl@3.0.9-1 "},
      {host + "/team/multi", "openssl@1.0-amd64 "},
      {host + "/team/multi@" + *index, "openssl@1.0-amd64 "},
  };
  for (const auto& c : cases) {
    auto cat = PullAndCatalogue(c.ref);
    ASSERT_TRUE(cat.ok()) << c.ref << ": " << cat.error().what();
    EXPECT_EQ(Versions(*cat), c.want) << c.ref;
  }
}

TEST_F(Registry, FaultsEndThePullWithTheirReason) {
  ASSERT_TRUE(registry_->PushImage("team/faults", "v1", {DebianLayer("1")}).ok());
  const std::string host = registry_->host();
  HttpClient real = OutboundHttpClient();
  // Blobs come back altered: one byte of the first piece flipped, whether the client streams
  // the body or keeps it.
  HttpClient corrupt = [real](const HttpRequest& r) -> Result<HttpReply> {
    if (r.url.find("/blobs/") == std::string::npos) return real(r);
    HttpRequest altered = r;
    if (r.on_body) {
      auto first = std::make_shared<bool>(true);
      altered.on_body = [on_body = r.on_body, first](std::string_view piece) {
        if (!*first || piece.empty()) return on_body(piece);
        *first = false;
        std::string copy(piece);
        copy[copy.size() / 2] ^= 1;
        return on_body(copy);
      };
    }
    auto reply = real(altered);
    if (reply && !reply->body.empty()) reply->body[reply->body.size() / 2] ^= 1;
    return reply;
  };
  struct Case {
    std::string ref;
    HttpClient http;
    std::string error_part;
  };
  const Case cases[] = {
      {host + "/team/absent:v1", real, "status 404"},
      {host + "/team/faults@sha256:" + std::string(64, 'a'), real, "status 404"},
      {host + "/team/faults:v1", corrupt, "digest mismatch for blob"},
      {"169.254.169.254/team/app:v1", real, "link-local"},
      {"127.0.0.1:1/team/app:v1", real, ""},  // refused connection
  };
  for (const auto& c : cases) {
    auto cat = PullAndCatalogue(c.ref, c.http);
    ASSERT_FALSE(cat.ok()) << c.ref;
    EXPECT_NE(cat.error().what().find(c.error_part), std::string::npos)
        << c.ref << ": " << cat.error().what();
  }
}

TEST_F(Registry, AsksAnAnonymousTokenWhenChallenged) {
  ASSERT_TRUE(registry_->PushImage("team/private", "v1", {DebianLayer("7")}).ok());
  HttpClient real = OutboundHttpClient();
  std::vector<std::string> seen;
  // A stand-in in front of the registry: no token, a 401 with a Bearer challenge; the realm hands
  // out a token without credentials; requests with it pass through.
  HttpClient gate = [&](const HttpRequest& r) -> Result<HttpReply> {
    std::string auth;
    for (const auto& [k, v] : r.headers)
      if (k == "Authorization") auth = v;
    if (r.url.rfind("https://auth.test/token", 0) == 0) {
      seen.push_back(r.url);
      EXPECT_TRUE(auth.empty());
      return HttpReply{200, {}, R"({"token":"anon-123"})"};
    }
    if (auth != "Bearer anon-123")
      return HttpReply{
          401,
          {{"WWW-Authenticate",
            R"(Bearer realm="https://auth.test/token",service="registry.test",scope="repository:team/private:pull")"}},
          ""};
    HttpRequest plain = r;
    plain.headers.clear();
    for (const auto& h : r.headers)
      if (h.first != "Authorization") plain.headers.push_back(h);
    return real(plain);
  };
  auto cat = PullAndCatalogue(registry_->host() + "/team/private:v1", gate);
  ASSERT_TRUE(cat.ok()) << cat.error().what();
  EXPECT_EQ(Versions(*cat), "openssl@7 ");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(
      seen[0],
      "https://auth.test/token?service=registry.test&scope=repository%3Ateam%2Fprivate%3Apull");
}

}  // namespace
}  // namespace zx::vulscan
