// The desktop shell's window toolkit on Linux: GTK 3 for the window, WebKit2GTK 4.1 for the page, Ayatana
// AppIndicator for the tray item. The page is served only from the program on quillory://app/; the webview
// keeps its data in the state directory's webview/ folder. Every GTK and WebKit call happens on the thread
// that runs the loop; `post` is how other threads reach it.
#pragma once
#include <filesystem>
#include <memory>

#include "desktop/gui/backend.h"

namespace quillory::gtk_backend {

struct Options {
  // Where webview/ and the tray icon's theme folder live; empty: the state directory, and when there is
  // none, nothing is kept (the webview's data stays in memory).
  std::filesystem::path state_dir;
};

[[nodiscard]] std::unique_ptr<gui::Backend> make(Options options = {});

// The tray icon's picture, a pilcrow, as SVG.
[[nodiscard]] std::string_view tray_icon_svg();

}  // namespace quillory::gtk_backend
