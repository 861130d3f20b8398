#pragma once

// Writing a whole text to a descriptor, as logs do: partial writes and interruptions are
// carried on, and a descriptor that takes nothing more (closed, broken) ends it quietly.

#include <string_view>

namespace zx {

// False when the descriptor stopped taking the text before its end.
bool WriteAll(int fd, std::string_view text);

}  // namespace zx
