#pragma once

#include <string>
#include <string_view>

namespace app_lib::terminal {

// Length of the incomplete multi-byte sequence at the end of `bytes` (0 to 3): a lead
// byte followed by fewer continuation bytes than it needs, all valid so far.
size_t IncompleteUtf8Tail(std::string_view bytes);

// Valid UTF-8 as it is; each maximal invalid subpart becomes U+FFFD.
std::string Utf8Lossy(std::string_view bytes);

}  // namespace app_lib::terminal
