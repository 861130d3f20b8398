// The memory-pressure settings that every web view's processes get: each value is taken.
#include <gtest/gtest.h>

#include "gtk/gtk_backend.h"

namespace zx::app::gtk {
namespace {

TEST(PressureSettings, EveryShareIsTaken) {
  // WebKit refuses (with a CRITICAL line) a share out of order, and keeps its default.
  for (double limit : {96.0, 320.0}) {
    WebKitMemoryPressureSettings* s = PressureSettings(limit);
    EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(s), static_cast<guint>(limit));
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_conservative_threshold(s),
                     kConservativeShare);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_strict_threshold(s), kStrictShare);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_kill_threshold(s), 0);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_poll_interval(s), 5);
    webkit_memory_pressure_settings_free(s);
  }
}

}  // namespace
}  // namespace zx::app::gtk
