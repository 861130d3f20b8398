/*
 * Pulls images over TLS from a registry started for the suite and checks the packages found in
 * them, the errors, the token exchange and the resolving of tags. Tests push layers made by
 * LayerBuilder, then pull either from the registry directly or through a gate that logs requests
 * and brings about faults. Most pulls go through PullAndCatalogue, which parses, pulls and
 * catalogues in one step. The last test needs no server: it replaces the HTTP client with a
 * function to see how much of a blob is read.
 */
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
  // Runs once for the suite, so the tests share both servers and must use repository names of
  // their own. The order matters: the CA file comes out of the PKI step, and the gate needs the
  // host of a registry that is already running.
  static void SetUpTestSuite() {
    dir_ = new std::string(testing::ScratchDir());
    auto pki = zx::testing::MakeTestPki(*dir_ + "/pki");
    ASSERT_TRUE(pki.ok()) << pki.error().what();
    // The outbound client trusts the system's roots; here they are the test CA.
    ::setenv("SSL_CERT_FILE", pki->ca.c_str(), 1);
    std::filesystem::create_directories(*dir_ + "/registry");
    auto r = TestRegistry::Start(*dir_ + "/registry", pki->cert, pki->key, pki->ca);
    ASSERT_TRUE(r.ok()) << r.error().what();
    // From here the raw static pointer owns the server, until TearDownTestSuite deletes it.
    registry_ = r->release();
    auto g = testing::RegistryGate::Start(*dir_, registry_->host(), pki->cert, pki->key, pki->ca);
    ASSERT_TRUE(g.ok()) << g.error().what();
    gate_ = g->release();
  }
  static void TearDownTestSuite() {
    // The gate goes before the registry it was started for, and the folder last, as both servers
    // were given paths in it.
    delete gate_;
    delete registry_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // Errors of parsing and pulling are passed on unchanged, so the tests can check their text and
  // code.
  static Result<Catalogue> PullAndCatalogue(
      const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(60)) {
    auto ref = ParseReference(text);
    if (!ref) return ref.error();
    PullOptions o;
    o.http = OutboundHttpClient();
    // The deadline is a point in time that covers the whole pull, not a limit for each request.
    o.deadline = std::chrono::steady_clock::now() + within;
    // The policy decides which file contents the tree keeps; the cataloguer needs its own here, or
    // the package files would have no contents to read.
    o.policy = CatalogerContentPolicy();
    auto pulled = PullImage(*ref, o);
    if (!pulled) return pulled.error();
    return CataloguePackages(pulled->tree);
  }

  // The version works as a label: it comes back as "openssl@<version>" and so shows which image
  // was pulled.
  static std::string DebianLayer(const std::string& version) {
    LayerBuilder l;
    l.File("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n")
        .File("var/lib/dpkg/status", "Package: openssl\nStatus: install ok installed\nVersion: " +
                                         version + "\nArchitecture: amd64\n");
    return l.Pack(testing::Compression::kGzip);
  }

  static std::string* dir_;
  static TestRegistry* registry_;
  static testing::RegistryGate* gate_;
};
std::string* Registry::dir_ = nullptr;
TestRegistry* Registry::registry_ = nullptr;
testing::RegistryGate* Registry::gate_ = nullptr;

// Each package adds a trailing space, which the expected strings carry too. Packages stay in
// catalogue order.
std::string Versions(const Catalogue& c) {
  std::string out;
  for (const auto& p : c.packages) out += p.name + "@" + p.version + " ";
  return out;
}

TEST_F(Registry, PullsOciDockerAndIndexImagesOverTls) {
  LayerBuilder npm;
  // This layer is packed with zstd and the Debian one with gzip, so one image mixes both
  // compressions.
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
  // arm64 is listed first, so taking the first entry of the index would give 1.0-arm64 and fail.
  // The cases below expect the amd64 image, both by the default tag "latest" and by the digest of
  // the index.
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
  // The images really exist in the registry, so even the 404 expected through the gate does not
  // come from a missing image.
  for (const char* repo : {"fault-401/app", "fault-404/app", "fault-digest/app", "fault-hang/app"})
    ASSERT_TRUE(registry_->PushImage(repo, "v1", {DebianLayer("1")}).ok());
  const std::string gate = gate_->host();
  struct Case {
    std::string ref;
    std::string error_part;
    // kNone means that the code is not compared. Likewise an empty error_part is found in any
    // message, so such a case asks just for a failure.
    ErrorCode code = ErrorCode::kNone;
  };
  const Case cases[] = {
      {registry_->host() + "/team/absent:v1", "status 404"},
      {registry_->host() + "/team/faults@sha256:" + std::string(64, 'a'), "status 404"},
      {gate + "/fault-401/app:v1", "status 401", ErrorCode::kUnauthorized},
      {gate + "/fault-404/app:v1", "status 404"},
      {gate + "/fault-digest/app:v1", "digest mismatch for blob"},
      {gate + "/fault-hang/app:v1", "", ErrorCode::kDeadlineExceeded},
      {"169.254.169.254/team/app:v1", "link-local"},
      {"127.0.0.1:1/team/app:v1", ""},  // refused connection
  };
  for (const auto& c : cases) {
    // The hanging registry ends at the pull's deadline, given short here.
    auto cat = PullAndCatalogue(c.ref, std::chrono::seconds(3));
    ASSERT_FALSE(cat.ok()) << c.ref;
    EXPECT_NE(cat.error().what().find(c.error_part), std::string::npos)
        << c.ref << ": " << cat.error().what();
    if (c.code != ErrorCode::kNone) {
      EXPECT_EQ(cat.error().code(), c.code) << c.ref << ": " << cat.error().what();
    }
  }
}

TEST_F(Registry, AsksAnAnonymousTokenWhenChallenged) {
  ASSERT_TRUE(registry_->PushImage("team/private", "v1", {DebianLayer("7")}).ok());
  // The gate's log also holds requests of earlier tests; the count taken here lets them be cut off
  // below.
  const size_t before = gate_->Requests().size();
  auto cat = PullAndCatalogue(gate_->host() + "/team/private:v1");
  ASSERT_TRUE(cat.ok()) << cat.error().what();
  EXPECT_EQ(Versions(*cat), "openssl@7 ");
  // One challenge, one token asked without credentials, then every request with the token.
  std::vector<std::string> seen = gate_->Requests();
  seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
  // The least possible is four: the refused manifest request, the token request, the manifest
  // again and one blob.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "GET /v2/team/private/manifests/v1 ");
  EXPECT_EQ(seen[1], "GET /token?service=zx-gate&scope=repository%3Ateam%2Fprivate%3Apull ");
  size_t tokens = 0;
  for (size_t k = 2; k < seen.size(); ++k) {
    // A log line ends with the token after its last space. Without a token it ends with the space
    // itself, as the first two do, and the part compared is empty.
    EXPECT_EQ(seen[k].substr(seen[k].rfind(' ') + 1), "anon-gate-token") << seen[k];
    tokens += seen[k].find("/token") != std::string::npos;
  }
  EXPECT_EQ(tokens, 0u);
}


TEST_F(Registry, ResolvesWhatATagPointsAtNow) {
  auto first = registry_->PushImage("team/moving", "v1", {DebianLayer("1.0")});
  ASSERT_TRUE(first.ok());
  PullOptions o;
  o.http = OutboundHttpClient();
  auto ref = ParseReference(registry_->host() + "/team/moving:v1");
  ASSERT_TRUE(ref.ok());
  auto before = ResolveDigest(*ref, o);
  ASSERT_TRUE(before.ok()) << before.error().what();
  EXPECT_EQ(*before, *first);
  auto pulled = PullImage(*ref, o);
  ASSERT_TRUE(pulled.ok()) << pulled.error().what();
  EXPECT_EQ(pulled->tag_digest, *first);

  // The same tag is pushed with other contents. The reference in `ref` stays as it was, so a new
  // digest can come just from asking the registry again.
  auto second = registry_->PushImage("team/moving", "v1", {DebianLayer("2.0")});
  ASSERT_TRUE(second.ok());
  auto after = ResolveDigest(*ref, o);
  ASSERT_TRUE(after.ok()) << after.error().what();
  EXPECT_EQ(*after, *second);
  EXPECT_NE(*after, *before);
}

// A registry that serves one manifest naming a layer of `size` bytes, and a blob far longer.
TEST(RegistryLimits, ABlobIsReadNoFurtherThanItsDescriptorSays) {
  const std::string blob(1 << 20, 'x');
  const std::string digest = "sha256:" + Sha256Hex(blob);
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:)" +
      std::string(64, '0') + R"(","size":2},"layers":[{"mediaType":)"
      R"("application/vnd.oci.image.layer.v1.tar","digest":")" +
      digest + R"(","size":1024}]})";
  // `handed` counts the bytes offered to the reader, and `asked_max` keeps the limit set by the
  // latest blob request.
  uint64_t handed = 0, asked_max = 0;
  PullOptions o;
  o.http = [&](const HttpRequest& r) -> Result<HttpReply> {
    HttpReply reply;
    reply.status = 200;
    if (r.url.find("/manifests/") != std::string::npos) {
      reply.body = manifest;
      return reply;
    }
    asked_max = r.max_body;
    for (size_t at = 0; at < blob.size(); at += 4096) {
      handed += 4096;
      // Stops at the first refusal, as a client must. The chunk is counted before it is offered,
      // so refusing the first one, 4096 bytes against the 1024 declared, leaves `handed` at 4096
      // out of 1 MiB.
      if (Status s = r.on_body(std::string_view(blob).substr(at, 4096)); !s) return s.error();
    }
    return reply;
  };
  auto ref = ParseReference("127.0.0.1:5/team/app:v1");
  ASSERT_TRUE(ref.ok());
  auto pulled = PullImage(*ref, o);
  ASSERT_FALSE(pulled.ok());
  EXPECT_NE(pulled.error().what().find("runs past its descriptor's size of 1024 bytes"),
            std::string::npos)
      << pulled.error().what();
  // The size in the descriptor must also reach the client as its limit, besides being enforced
  // while the body is read.
  EXPECT_EQ(asked_max, 1024u);
  EXPECT_LE(handed, 4096u);
}

}  // namespace
}  // namespace zx::vulscan
