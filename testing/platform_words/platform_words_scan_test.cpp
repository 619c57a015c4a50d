// What a user of this build can be shown, read out of the built programs themselves: every text of the
// two programs (and of the window shell module) that still speaks of a Mac or macOS must be one the platform table adapts before it is
// shown, and the page the desktop program carries must already be in this platform's words.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/platform_words.h"
#include "desktop/page/page_assets.h"

namespace quillory {
namespace {

const std::regex MAC_WORDS(R"((^|[^A-Za-z])(Mac|macOS)([^A-Za-z]|$)|menu-bar|Keychain)");

// The program's NUL-terminated texts of at least 8 printable bytes (UTF-8 sequences included).
std::vector<std::string> texts_of(const std::string& program) {
  std::ifstream file(program, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> found;
  std::string run;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) {
      if (run.size() >= 8) found.push_back(run);
      run.clear();
    } else if (u >= 0x20 || c == '\n' || c == '\t') {
      run.push_back(c);
    } else {
      run.clear();
    }
  }
  return found;
}

bool speaks_of_a_mac(const std::string& text) {
  return std::regex_search(text, MAC_WORDS);
}

TEST(PlatformWordsScan, EveryTextOfTheProgramsThatNamesAMacIsAdaptedBeforeItIsShown) {
  if (platform_words::is_macos()) GTEST_SKIP() << "a macOS build shows its texts as written";
  for (const std::string program : {QUILLORY_PROGRAM, QUILLORY_DESKTOP_PROGRAM, QUILLORY_SHELL_MODULE}) {
    const auto texts = texts_of(program);
    ASSERT_GT(texts.size(), 1000u) << program;
    std::set<std::string> left;
    for (const auto& text : texts)
      if (speaks_of_a_mac(text) && speaks_of_a_mac(platform_words::adapt(text))) left.insert(text);
    EXPECT_TRUE(left.empty()) << program << " still names a Mac in " << left.size()
                              << " texts, first: " << (left.empty() ? "" : *left.begin());
  }
}

TEST(PlatformWordsScan, ThePageTheProgramCarriesIsInThisPlatformsWords) {
  if (platform_words::is_macos()) GTEST_SKIP() << "a macOS build shows its texts as written";
  int text_assets = 0;
  for (const auto& asset : page_assets::all()) {
    if (!asset.content_type.starts_with("text/")) continue;
    ++text_assets;
    auto body = page_assets::read(asset);
    ASSERT_TRUE(body) << asset.path;
    std::smatch hit;
    EXPECT_FALSE(std::regex_search(*body, hit, MAC_WORDS))
        << asset.path << " names a Mac: ..."
        << body->substr(hit.position() > 40 ? hit.position() - 40 : 0, 100);
    if (asset.path == "/index.html") EXPECT_NE(body->find("Checking this computer"), std::string::npos);
  }
  EXPECT_GT(text_assets, 3);
}

}  // namespace
}  // namespace quillory
