// This build's window toolkit: GTK, WebKit2GTK and AppIndicator.
#include "desktop/gtk/gtk_backend.h"
#include "desktop/gui/backend.h"

namespace quillory::gui {

std::unique_ptr<Backend> make_default_backend() {
  return gtk_backend::make();
}

}  // namespace quillory::gui
