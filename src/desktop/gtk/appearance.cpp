/*
 * Decides between light and dark from plain values and formats the matching window colour, with no
 * toolkit calls.
 */
#include "desktop/gtk/appearance.h"

#include <fmt/core.h>

namespace quillory::appearance {

namespace {
// A theme's own name must come before the separator: ":dark" names no theme.
bool ends_with_dark(std::string_view text, char separator) {
  constexpr std::string_view DARK = "dark";
  // The size must exceed five, so "-dark" alone fails, while "Adwaita-dark" has its separator at
  // 12 - 4 - 1 = 7.
  if (text.size() <= DARK.size() + 1 || text[text.size() - DARK.size() - 1] != separator) return false;
  const auto tail = text.substr(text.size() - DARK.size());
  for (std::size_t i = 0; i < DARK.size(); ++i) {
    // Setting bit 0x20 lowers ASCII capitals, so "Adwaita-Dark" also matches.
    if ((tail[i] | 0x20) != DARK[i]) return false;
  }
  return true;
}
}  // namespace

bool is_dark(const System& system) {
  if (system.prefer_dark) return true;
  if (ends_with_dark(system.theme_name, '-')) return true;
  return ends_with_dark(system.theme_env, ':');
}

Rgb paper(bool dark) {
  return dark ? PAPER_DARK : PAPER_LIGHT;
}

std::string window_css(Rgb colour) {
  return fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}", colour.r, colour.g, colour.b);
}

}  // namespace quillory::appearance
