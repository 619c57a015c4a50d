/*
 * Checks the dark rule as a table, then ties the colours compiled into the program to the page's
 * own style sheet. The sheet is fetched through app_scheme::serve, so a change to its paper colour
 * alone fails here.
 */
#include "desktop/gtk/appearance.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "desktop/gtk/app_scheme.h"

namespace quillory::appearance {
namespace {

TEST(Appearance, DarkWhenTheToolkitAsksForIt) {
  struct Case {
    bool prefer_dark;
    std::string_view theme_name, theme_env;
    bool want;
  };
  const Case cases[] = {
      {false, "", "", false},
      {true, "Adwaita", "", true},
      {false, "Adwaita", "", false},
      {false, "Adwaita-dark", "", true},
      {false, "Adwaita-darker", "", false},
      {false, "dark", "", false},
      {false, "", "Adwaita:dark", true},
      {false, "", "Adwaita", false},
      {false, "", ":dark", false},
      {false, "Adwaita", "Adwaita:dark", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_dark(System{c.prefer_dark, c.theme_name, c.theme_env}), c.want)
        << c.prefer_dark << " '" << c.theme_name << "' '" << c.theme_env << "'";
}

// The ground must be the page's own paper, or the page would flash from one colour to another as it paints.
TEST(Appearance, GroundIsThePagesPaperInEachAppearance) {
  const auto tokens = app_scheme::serve("GET", "quillory://app/vendor/design/tokens.css");
  ASSERT_EQ(tokens.status, 200);
  const auto paper_in = [&](const std::string& block) {
    std::smatch found;
    // The brace must follow the selector directly, so ":root" does not match the dark block, and
    // [^}] keeps the search inside one block. A missing rule gives "(none)", which equals no
    // colour.
    const std::regex rule(block + R"(\s*\{[^}]*?--paper:\s*#([0-9a-f]{6});)");
    if (!std::regex_search(tokens.body, found, rule)) return std::string("(none)");
    return found[1].str();
  };
  // Takes the six digits after '#', so the formatting the window uses is compared too.
  const auto hex = [](Rgb c) { return window_css(c).substr(window_css(c).find('#') + 1, 6); };
  EXPECT_EQ(paper_in(R"(:root)"), hex(paper(false)));
  EXPECT_EQ(paper_in(R"(:root\[data-theme="dark"\])"), hex(paper(true)));
  EXPECT_EQ(window_css(PAPER_DARK), "window { background-color: #1a1815; }");
}

}  // namespace
}  // namespace quillory::appearance
