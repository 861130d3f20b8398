#pragma once

#include <archive.h>

#include <string>

namespace zx::vulscan {

// libarchive's text of the last error, which may be absent.
inline std::string ArchiveErrorText(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

}  // namespace zx::vulscan
