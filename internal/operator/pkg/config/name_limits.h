#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zx/base/utf8.h"

// The longest names the service takes, in characters, one per kind of name. Each is checked where
// the name enters, and a refusal names the field and the limit. They agree with each other: an
// upload's contexts are named "<source>-<context>", and a source within its limit leaves room for
// context names that the rename and workspace routes take.
namespace zephranox::config {

// A context's name in the store: made by an upload, given by a rename, kept by a workspace.
inline constexpr std::size_t kContextNameLimit = 256;
// An upload's source name.
inline constexpr std::size_t kSourceNameLimit = 128;
// A workspace's name, and the cluster name of a workspace's entry.
inline constexpr std::size_t kWorkspaceNameLimit = 256;
inline constexpr std::size_t kWorkspaceDescriptionLimit = 4096;
// The API server address of a workspace's entry.
inline constexpr std::size_t kServerAddressLimit = 2048;
// A Helm repository's name. helm keeps "<name>-index.yaml" and "<name>-charts.txt" in its cache,
// which a file name of 255 bytes bounds: 50 characters of up to 4 bytes still fit, with a "-<n>"
// suffix for a name taken by another address and the name of the temporary file they are
// written through.
inline constexpr std::size_t kRepositoryNameLimit = 50;

// "<field> is longer than <limit> characters" when `text` is, else empty.
inline std::string CheckLength(std::string_view field, std::string_view text, std::size_t limit) {
  if (zx::CharacterCount(text) <= limit) return {};
  return std::string(field) + " is longer than " + std::to_string(limit) + " characters";
}

}  // namespace zephranox::config
