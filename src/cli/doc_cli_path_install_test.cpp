// The consent and name checks of `path-install`, which must refuse before the installer runs.
#include "cli/doc_cli_path_install.h"

#include <gtest/gtest.h>

namespace quillory::doc_cli {
namespace {

using Words = std::vector<std::string>;

// Each row pairs the words with the exact refusal text, and the count of installer calls shows
// whether a refusal came before the link was made.
TEST(PathInstall, RefusesBeforeInstallingUnlessConsentedForTheOneName) {
  struct Case {
    Words words;
    std::string error;  // empty: installs
  };
  // In the last row the first `--yes` is taken as the value of `--name`, so the second one gives
  // the consent, and the later `--name quillory` replaces the odd name.
  const Case cases[] = {
      {{}, "path-install writes ~/.local/bin/quillory; pass --yes to consent"},
      {{"--name", "other"}, "path-install writes ~/.local/bin/other; pass --yes to consent"},
      {{"--name", "a\nb"}, "path-install writes ~/.local/bin/a\\nb; pass --yes to consent"},
      {{"--yes", "--name", "other"}, "path-install only installs `quillory` (got \"other\")"},
      {{"--yes", "--name"}, "--name requires a value"},
      {{"--yes", "--force"}, "unknown path-install flag \"--force\""},
      {{"--yes=1"}, "unknown path-install flag \"--yes=1\""},
      {{"--yes"}, ""},
      {{"--yes", "--yes", "--name", "quillory"}, ""},
      {{"--name", "--yes", "--yes", "--name", "quillory"}, ""},
  };
  for (const auto& c : cases) {
    // Counted afresh for each row, so an accepted row must install exactly once.
    int installs = 0;
    auto result = cmd_path_install("quillory", c.words, [&]() -> std::expected<std::string, std::string> {
      ++installs;
      return "Installed /h/.local/bin/quillory → /opt/q";
    });
    EXPECT_EQ(result ? "" : result.error(), c.error) << testing::PrintToString(c.words);
    EXPECT_EQ(installs, c.error.empty() ? 1 : 0) << testing::PrintToString(c.words);
  }

  // An installer that fails after consent has its own error text handed back unchanged.
  auto failed = cmd_path_install("quillory", Words{"--yes"}, []() -> std::expected<std::string, std::string> {
    return std::unexpected("symlink x: denied");
  });
  EXPECT_EQ(failed.error(), "symlink x: denied");
}

}  // namespace
}  // namespace quillory::doc_cli
