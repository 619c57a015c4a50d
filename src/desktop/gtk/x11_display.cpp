#include "desktop/gtk/x11_display.h"

#include <gdk/gdkx.h>

#include <atomic>

namespace quillory::gtk_backend {
namespace {

std::atomic<DisplayLost> LOST{nullptr};

int on_io_error(Display*) {
  if (const DisplayLost lost = LOST.load()) lost();
  // Only without a handler: Xlib ends the process once this returns, as the toolkit's handler would.
  return 0;
}

}  // namespace

bool on_x11_display_lost(DisplayLost lost) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return false;
  LOST.store(lost);
  XSetIOErrorHandler(&on_io_error);
  return true;
}

}  // namespace quillory::gtk_backend
