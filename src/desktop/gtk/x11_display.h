// The loss of the X display's connection, apart from the rest of the backend: Xlib's header defines macros
// (Status, None, Bool) that clash with ordinary names.
#pragma once

namespace quillory::gtk_backend {

// What is called, on the thread whose call to the display failed, when the connection to the X display
// breaks; it must not return (Xlib would end the process itself).
using DisplayLost = void (*)();

// Puts `lost` in place of the toolkit's own handler of a lost connection, which ends the process on the
// spot. False, and nothing changed, when the toolkit's display is not an X display.
bool on_x11_display_lost(DisplayLost lost);

}  // namespace quillory::gtk_backend
