#pragma once

#include <string>
#include <string_view>

// A value written into shell text as one word that no character of it can end.
namespace zx {

// POSIX sh: single quotes, each quote inside written as '\''.
inline std::string PosixShellWord(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// fish: single quotes, with backslashes and quotes inside escaped by a backslash (fish reads
// those two escapes inside single quotes).
inline std::string FishShellWord(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace zx
