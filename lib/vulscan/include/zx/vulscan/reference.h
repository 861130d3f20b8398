#pragma once

#include <string>
#include <string_view>

#include "zx/base/result.h"

// Container image references, in the grammar registries and engines share:
//
//   reference := name [ ":" tag ] [ "@" digest ]
//   name      := [ domain "/" ] component ( "/" component )*
//   domain    := host [ ":" port ]          (the first part, when it holds "." or ":", or is
//                                            "localhost")
//   component := [a-z0-9]+ ( ( "." | "_" | "__" | "-"+ ) [a-z0-9]+ )*
//   tag       := [A-Za-z0-9_] [A-Za-z0-9_.-]{0,127}
//   digest    := "sha256:" 64 lower-case hex digits
//
// Without a domain the image lives on docker.io, and a one-part name there is under "library/".
// Without a tag and digest the tag is "latest". A text that names another kind of source
// ("dir:", "file:", "docker-archive:", "oci-archive:", "oci-dir:", "sbom:" ...) is refused: a
// request can only ever name an image.
namespace zx::vulscan {

struct Reference {
  std::string registry;    // "docker.io", "registry:5000", "127.0.0.1:5000"
  std::string repository;  // "library/debian", "team/app"
  std::string tag;         // "latest" when the text names neither tag nor digest
  std::string digest;      // "sha256:<hex>", empty unless given

  // The host to talk to: registry-1.docker.io for docker.io, else the registry itself.
  std::string Host() const;
  // The tag or digest to ask the registry for (the digest wins).
  std::string Selector() const { return digest.empty() ? tag : digest; }
  // The normalised text: registry/repository[:tag][@digest].
  std::string String() const;
};

// Parses one reference. Errors name what is wrong ("invalid reference format: ...",
// "image source \"dir:\" is not allowed").
Result<Reference> ParseReference(std::string_view text);

// True when `text` is a sha256 digest ("sha256:" and 64 lower-case hex digits).
bool IsSha256Digest(std::string_view text);

}  // namespace zx::vulscan
