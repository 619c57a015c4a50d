#include "service/doc_cli_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_support.h"

namespace quillory::doc_cli {
namespace {

namespace fs = std::filesystem;

class CommandLink : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("HOME", tmp_.path().string()); }

  fs::path link() const { return tmp_.path() / ".local" / "bin" / "quillory"; }
  static std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

  test_support::TempDir tmp_{"quillory-link"};
  test_support::EnvOverrides env_;
};

TEST_F(CommandLink, MakesTheDirectoriesAndReplacesOnlyLinks) {
  auto installed = install_quillory_path_shim();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "Installed " + link().string() + " \u2192 " + self());
  EXPECT_EQ(fs::read_symlink(link()), self());

  // A second run, and a link to a moved Quillory program, are replaced; nothing is left beside the link.
  for (const char* old : {"/nowhere/quillory", "/opt/old/quillory-desktop"}) {
    fs::remove(link());
    fs::create_symlink(old, link());
    ASSERT_TRUE(install_quillory_path_shim()) << old;
    EXPECT_EQ(fs::read_symlink(link()), self()) << old;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(link().parent_path()), fs::directory_iterator()), 1);
}

// Whatever else is there may be the user's own program (or this very one): it stays.
TEST_F(CommandLink, RefusesAnythingButALink) {
  fs::create_directories(link().parent_path());
  std::ofstream(link()) << "an earlier standalone program";
  const std::string refusal = "refusing to replace " + link().string() +
                              ": not a link to a Quillory program; move it away first, then run path-install again";
  EXPECT_EQ(install_quillory_path_shim(),
            (std::expected<std::string, std::string>(std::unexpected(refusal))));
  EXPECT_EQ(test_support::read_file(link()), "an earlier standalone program");

  fs::remove(link());
  fs::create_directory(link());
  EXPECT_EQ(install_quillory_path_shim(),
            (std::expected<std::string, std::string>(std::unexpected(refusal))));
  EXPECT_TRUE(fs::is_directory(link()));
}

TEST_F(CommandLink, ReportsADirectoryItCannotMake) {
  std::ofstream(tmp_.path() / ".local") << "a file where the directory goes";
  auto installed = install_quillory_path_shim();
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error(),
              ::testing::StartsWith("create " + (tmp_.path() / ".local" / "bin").string() + ": "));
}

}  // namespace
}  // namespace quillory::doc_cli
