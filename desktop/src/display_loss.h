#pragma once

namespace app_lib {

// Makes the loss of the X display (the server ended, the connection broke) call `before_exit`
// on the thread that met it, then end the process with status 1, in place of the toolkit's
// handler, which ends it at once. Call it once the display is open. Does nothing for a display
// that is not X11's.
void OnDisplayLoss(void (*before_exit)());

}  // namespace app_lib
