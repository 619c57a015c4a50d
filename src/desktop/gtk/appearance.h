// The window's ground before its page has painted. A new window shows the toolkit's own grey until the web
// process delivers its first frame, over a second on a slow start; painting the window and the webview in
// the page's paper colour instead makes the page appear on the surface it was going to draw anyway. The
// page itself follows the system's light or dark appearance as the webview reports it, so the ground is
// chosen by the same rule. Kept free of GTK so that the rule is testable as a table.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quillory::appearance {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The page's `--paper` in each appearance (web/vendor/design/tokens.css).
inline constexpr Rgb PAPER_LIGHT{0xf7, 0xf4, 0xee};
inline constexpr Rgb PAPER_DARK{0x1a, 0x18, 0x15};

// What the toolkit says about the user's choice of appearance.
struct System {
  bool prefer_dark = false;     // the toolkit setting that asks applications for their dark variant
  std::string_view theme_name;  // the toolkit theme's name
  std::string_view theme_env;   // GTK_THEME ("Adwaita:dark" names the dark variant)
};

// Whether the webview reports the dark appearance to the page: the setting asks for it, the theme's name
// ends in "-dark", or GTK_THEME names the ":dark" variant.
[[nodiscard]] bool is_dark(const System& system);

[[nodiscard]] Rgb paper(bool dark);

// A style sheet that gives the window the colour as its background.
[[nodiscard]] std::string window_css(Rgb colour);

}  // namespace quillory::appearance
