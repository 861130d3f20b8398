#pragma once

#include <string>
#include <string_view>

#include "zx/base/result.h"

namespace zx::desktop {

// Verifies a minisign signature (the text of a .sig file: untrusted comment, signature, trusted
// comment, global signature) of `message` against a minisign public key (the text of a .pub
// file, or its key line alone). Both the legacy ("Ed") and the pre-hashed ("ED") signatures are
// accepted; the trusted comment is verified too.
Status VerifyMinisign(std::string_view public_key, std::string_view signature,
                      std::string_view message);

// Standard base64 without line breaks; decoding skips white space.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace zx::desktop
