/*
 * Accepts the application's origin alone or followed by '/', '?' or '#', and refuses other
 * continuations.
 */
#include "zx/app/origin.h"

namespace zx::app {

bool IsAppUrl(std::string_view url) {
  if (url.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  if (url.size() == kAppOrigin.size()) return true;
  char next = url[kAppOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace zx::app
