#pragma once

namespace zx::app {

// Opens the toolkit's display for windows shown before (or instead of) the application: start
// dialogs. They are drawn on the screen's own visual, as the application's windows are, and
// without GL. False where no display can be opened. Main thread only; once opened, the display
// stays the process's.
bool OpenDisplayForDialogs();

}  // namespace zx::app
