// A build without a window toolkit: the shell says so and ends. The toolkit's backend replaces this file.
#include "desktop/gui/backend.h"

namespace quillory::gui {

std::unique_ptr<Backend> make_default_backend() {
  return nullptr;
}

}  // namespace quillory::gui
