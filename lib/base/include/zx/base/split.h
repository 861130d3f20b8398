#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zx {

// The pieces of `text` between the `sep` characters, empty ones included; a final `sep` ends the
// last piece and starts none ("a\nb\n" gives "a" and "b"; "" gives none).
inline std::vector<std::string> SplitOn(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(sep, i);
    if (j == std::string_view::npos) j = text.size();
    out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace zx
