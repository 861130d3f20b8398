/*
 * Hands out the core's identifier, or a shared empty string without one.
 */
#include "zx/app/handle.h"

namespace zx::app {

const std::string& AppHandle::identifier() const {
  static const std::string kEmpty;
  return core_ ? core_->identifier() : kEmpty;
}

}  // namespace zx::app
