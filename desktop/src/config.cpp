/*
 * Hands out one read-only configuration, built on the first call.
 */
#include "config.h"

namespace app_lib {

const BuiltinConfig& Config() {
  static const BuiltinConfig config;
  return config;
}

}  // namespace app_lib
