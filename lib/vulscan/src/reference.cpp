/*
 * Turns the text of an image reference into registry, repository, tag and digest, filling in the
 * Docker Hub defaults, and turns those parts back into text. ParseReference first refuses other
 * source schemes, then cuts off the digest, the tag and the registry in that order, and checks
 * that the rest is a valid repository name. Each cut relies on the one before it, so the order
 * matters. The helpers only judge a piece of text and keep no state.
 */
#include "zx/vulscan/reference.h"

#include <array>
#include <cctype>

namespace zx::vulscan {
namespace {

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool ValidComponent(std::string_view c) {
  if (c.empty() || !LowerAlnum(c.front()) || !LowerAlnum(c.back())) return false;
  for (size_t i = 0; i < c.size();) {
    if (LowerAlnum(c[i])) {
      ++i;
      continue;
    }
    // A separator: ".", "_", "__" or a run of "-", always between alphanumerics.
    size_t j = i;
    if (c[i] == '.') {
      j = i + 1;
    } else if (c[i] == '_') {
      j = i + 1;
      if (j < c.size() && c[j] == '_') ++j;
    } else if (c[i] == '-') {
      while (j < c.size() && c[j] == '-') ++j;
    } else {
      return false;
    }
    // With "a__b" j lands on "b" and the walk goes on. With "a___b" only two underscores are
    // taken, j lands on the third, and the component is refused.
    if (j >= c.size() || !LowerAlnum(c[j])) return false;
    i = j;
  }
  return true;
}

bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') {  // an IPv6 literal
    if (h.back() != ']' || h.size() < 3) return false;
    for (char c : h.substr(1, h.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':') return false;
    return true;
  }
  for (size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    if (!ok) return false;
  }
  return h.front() != '-' && h.front() != '.' && h.back() != '-' && h.back() != '.';
}

bool ValidDomain(std::string_view d) {
  std::string_view host = d;
  size_t colon = d.rfind(':');
  // "[::1]" ends in "]", so its last colon belongs to the address and the whole text is the host.
  // "[::1]:5000" is split into "[::1]" and "5000". A colon was found, so d is not empty when
  // front() and back() are read.
  if (colon != std::string_view::npos && !(d.front() == '[' && d.back() == ']')) {
    std::string_view port = d.substr(colon + 1);
    host = d.substr(0, colon);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return ValidHost(host);
}

bool ValidTag(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (!word(t.front())) return false;
  for (char c : t)
    if (!word(c) && c != '.' && c != '-') return false;
  return true;
}

constexpr std::array<std::string_view, 12> kSourceSchemes = {
    "dir",         "file",   "docker-archive", "oci-archive", "oci-dir",  "sbom",
    "singularity", "podman", "containerd",     "docker",      "registry", "purl"};

Error Invalid(std::string_view text, std::string_view why) {
  return Error("invalid reference format: " + std::string(why) + " in \"" + std::string(text) +
               "\"")
      .WithCode(ErrorCode::kInvalidArgument);
}

}  // namespace

// Only lowercase hex passes. Digests are compared as plain strings with the lowercase hex computed
// from pulled bytes, so an uppercase spelling could not match.
bool IsSha256Digest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() != kPrefix.size() + 64 || text.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : text.substr(kPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string Reference::Host() const {
  return registry == "docker.io" ? "registry-1.docker.io" : registry;
}

std::string Reference::String() const {
  std::string s = registry + "/" + repository;
  // Next to a digest the tag "latest" is left out; any other tag is printed before the digest.
  if (!tag.empty() && !(digest.size() && tag == "latest")) s += ":" + tag;
  if (!digest.empty()) s += "@" + digest;
  return s;
}

Result<Reference> ParseReference(std::string_view text) {
  if (text.empty()) return Invalid(text, "empty reference");
  if (text.size() > 512) return Invalid(text, "reference too long");
  // A scheme of another kind of source. "registry:5000/app" is a host and port, not a scheme.
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    std::string_view scheme = text.substr(0, colon);
    for (std::string_view s : kSourceSchemes) {
      if (scheme != s) continue;
      std::string_view rest = text.substr(colon + 1);
      size_t digits = 0;
      while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])))
        ++digits;
      // "docker:5000/app" has digits followed by "/", so "docker" is a host and parsing goes on.
      // "docker:latest" has no digits and "registry:2" has no "/" after them, so both count as
      // schemes and are refused.
      bool host_port = digits > 0 && digits < rest.size() && rest[digits] == '/';
      if (!host_port)
        return Error("image source \"" + std::string(scheme) + ":\" is not allowed")
            .WithCode(ErrorCode::kInvalidArgument);
    }
  }
  Reference ref;
  std::string_view rest = text;
  // The digest goes first because it holds a ":" of its own, which the search for the tag would
  // otherwise find.
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    ref.digest = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    if (!IsSha256Digest(ref.digest)) return Invalid(text, "bad digest");
  }
  // The tag follows the last ":" after the last "/".
  size_t slash = rest.rfind('/');
  size_t colon = rest.rfind(':');
  // In "localhost:5000/app" the last ":" comes before the "/", so it marks a port and no tag is
  // cut.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    ref.tag = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
    if (!ValidTag(ref.tag)) return Invalid(text, "bad tag");
  }
  if (ref.tag.empty() && ref.digest.empty()) ref.tag = "latest";

  std::string_view name = rest;
  size_t first = name.find('/');
  if (first != std::string_view::npos) {
    std::string_view head = name.substr(0, first);
    // The first part is a registry only if it looks like a host: "localhost/app" names one, while
    // "team/app" is a repository on docker.io.
    if (head.find('.') != std::string_view::npos || head.find(':') != std::string_view::npos ||
        head == "localhost") {
      if (!ValidDomain(head)) return Invalid(text, "bad registry");
      ref.registry = std::string(head);
      name = name.substr(first + 1);
    }
  }
  if (ref.registry.empty()) ref.registry = "docker.io";
  if (name.empty()) return Invalid(text, "empty name");
  size_t start = 0;
  int parts = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view comp = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (!ValidComponent(comp)) return Invalid(text, "bad name component");
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  ref.repository = std::string(name);
  // "app" becomes "library/app" on docker.io only. This runs before the length check, so the added
  // prefix counts towards the 255 characters.
  if (ref.registry == "docker.io" && parts == 1) ref.repository = "library/" + ref.repository;
  if (ref.registry.size() + 1 + ref.repository.size() > 255) return Invalid(text, "name too long");
  return ref;
}

}  // namespace zx::vulscan
