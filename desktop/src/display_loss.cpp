#include "display_loss.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

namespace app_lib {
namespace {

void (*on_loss)() = nullptr;

// Xlib ends the process when this returns, so it never does.
int OnIoError(Display*) {
  if (on_loss) on_loss();
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

void OnDisplayLoss(void (*before_exit)()) {
  on_loss = before_exit;
  XSetIOErrorHandler(&OnIoError);
}

}  // namespace app_lib
