/*
 * Parses image references and compares registry, repository, tag and digest with what each text
 * should give, then checks that bad references are refused. The defaults are covered along with
 * the full forms, as are the host to contact and the selector used for a digest.
 */
#include "zx/vulscan/reference.h"

#include <gtest/gtest.h>

namespace zx::vulscan {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(ParseReference, AcceptsTheGrammarAndFillsTheDefaults) {
  struct Case {
    std::string text, registry, repository, tag, digest;
  };
  // The first part names a registry if it has a dot or a port or is "localhost", so
  // "bitnami/redis" stays on docker.io. A single name there gains "library/". The tag defaults to
  // "latest" unless a digest is given.
  const Case cases[] = {
      {"debian", "docker.io", "library/debian", "latest", ""},
      {"debian:12", "docker.io", "library/debian", "12", ""},
      {"bitnami/redis:7.2", "docker.io", "bitnami/redis", "7.2", ""},
      {"registry:5000/app", "registry:5000", "app", "latest", ""},
      {"127.0.0.1:5000/team/app:v1.2", "127.0.0.1:5000", "team/app", "v1.2", ""},
      {"localhost/app", "localhost", "app", "latest", ""},
      {"ghcr.io/a/b-c__d.e:tag_1-x", "ghcr.io", "a/b-c__d.e", "tag_1-x", ""},
      {"quay.io/app@" + kDigest, "quay.io", "app", "", kDigest},
      {"quay.io/app:1@" + kDigest, "quay.io", "app", "1", kDigest},
  };
  for (const auto& c : cases) {
    auto r = ParseReference(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().what();
    EXPECT_EQ(r->registry, c.registry) << c.text;
    EXPECT_EQ(r->repository, c.repository) << c.text;
    EXPECT_EQ(r->tag, c.tag) << c.text;
    EXPECT_EQ(r->digest, c.digest) << c.text;
  }
  EXPECT_EQ(ParseReference("debian")->Host(), "registry-1.docker.io");
  EXPECT_EQ(ParseReference("quay.io/app@" + kDigest)->Selector(), kDigest);
}

TEST(ParseReference, RefusesOtherSourcesAndBadText) {
  // "registry:app" could be read as an image with a tag, but is refused, while "registry:5000/app"
  // above is accepted.
  const char* refused[] = {
      "dir:/etc",
      "file:/etc/passwd",
      "docker-archive:/tmp/x.tar",
      "oci-archive:x.tar",
      "oci-dir:/tmp",
      "sbom:/tmp/s.json",
      "registry:app",
      "",
      "UPPER/case",
      "app:",
      "app@sha256:abc",
      "a//b",
      "-lead/app",
      "app:-tag",
      "host:99999999/app",
      "a/../b",
  };
  for (const char* text : refused) EXPECT_FALSE(ParseReference(text).ok()) << text;
  EXPECT_EQ(ParseReference("dir:/etc").error().what(), "image source \"dir:\" is not allowed");
}

}  // namespace
}  // namespace zx::vulscan
