// What a user of this build can be shown, read out of the built programs themselves: every text of the
// two programs (and of the window shell module) that still speaks of a Mac or macOS must be one the platform
// table adapts before it is shown, and the page the desktop program carries must already be in this
// platform's words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform_words.h"
#include "desktop/page/page_assets.h"

namespace quillory {
namespace {

// Where `text` names a Mac, macOS, the menu bar or the Keychain: "Mac" and "macOS" as words of their own.
std::size_t mac_word_at(std::string_view text) {
  const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  for (std::string_view word : {"Mac", "macOS"}) {
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const bool starts = at == 0 || !letter(text[at - 1]);
      const bool ends = at + word.size() == text.size() || !letter(text[at + word.size()]);
      if (starts && ends) return at;
    }
  }
  for (std::string_view place : {"menu-bar", "Keychain"})
    if (auto at = text.find(place); at != std::string_view::npos) return at;
  return std::string_view::npos;
}

// The program's NUL-terminated texts that hold one of the words looked for (the file is searched for the
// words, and each hit widened to the text around it, so that a large program is read quickly).
std::vector<std::string> texts_of(const std::string& program, std::size_t& size) {
  std::ifstream file(program, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  size = static_cast<std::size_t>(file.gcount());
  std::set<std::size_t> starts;
  std::vector<std::string> found;
  for (std::string_view word : {"Mac", "macOS", "menu-bar", "Keychain"}) {
    for (auto at = bytes.find(word); at != std::string::npos; at = bytes.find(word, at + 1)) {
      auto start = bytes.rfind('\0', at);
      start = start == std::string::npos ? 0 : start + 1;
      const auto end = bytes.find('\0', at);
      if (starts.insert(start).second) found.push_back(bytes.substr(start, end - start));
    }
  }
  return found;
}

bool speaks_of_a_mac(std::string_view text) {
  return mac_word_at(text) != std::string_view::npos;
}

TEST(PlatformWordsScan, EveryTextOfTheProgramsThatNamesAMacIsAdaptedBeforeItIsShown) {
  if (platform_words::is_macos()) GTEST_SKIP() << "a macOS build shows its texts as written";
  for (const std::string program : {QUILLORY_PROGRAM, QUILLORY_DESKTOP_PROGRAM, QUILLORY_SHELL_MODULE}) {
    std::size_t size = 0;
    const auto texts = texts_of(program, size);
    ASSERT_GT(size, 100'000u) << program;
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
    const auto at = mac_word_at(*body);
    EXPECT_EQ(at, std::string_view::npos)
        << asset.path << " names a Mac: ..."
        << body->substr(at > 40 && at != std::string_view::npos ? at - 40 : 0, 100);
    if (asset.path == "/index.html") EXPECT_NE(body->find("Checking this computer"), std::string::npos);
  }
  EXPECT_GT(text_assets, 3);
}

}  // namespace
}  // namespace quillory
