// What a user of this build can be shown, read out of the built programs themselves: every text of the
// two programs (and of the window shell module) that still speaks of a Mac or macOS must be one the platform
// table adapts before it is shown, and the page the desktop program carries must already be in this
// platform's words.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform_words.h"
#include "base/text.h"
#include "desktop/page/page_assets.h"

namespace quillory {
namespace {

// Where `text` names a Mac, macOS, the menu bar, the Keychain or the Terminal program: "Mac" and "macOS" as
// words of their own.
std::size_t mac_word_at(std::string_view text) {
  const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  for (std::string_view word : {"Mac", "macOS"}) {
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const bool starts = at == 0 || !letter(text[at - 1]);
      const bool ends = at + word.size() == text.size() || !letter(text[at + word.size()]);
      if (starts && ends) return at;
    }
  }
  for (std::string_view place : {"menu-bar", "Keychain", "in Terminal", "and Terminal"})
    if (auto at = text.find(place); at != std::string_view::npos) return at;
  return std::string_view::npos;
}

// The byte ranges of the file that a running program can show as text: the data it loads, neither its
// code nor what only a debugger reads (symbols, debugging data, which hold paths of the build and names
// of code). An unreadable or foreign file gives none, which the caller's size check reports.
std::vector<std::string_view> loaded_data_of(std::string_view bytes) {
  std::vector<std::string_view> ranges;
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof header) return ranges;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return ranges;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section{};
    const std::size_t at = header.e_shoff + i * header.e_shentsize;
    if (at + sizeof section > bytes.size()) break;
    std::memcpy(&section, bytes.data() + at, sizeof section);
    const bool data = section.sh_type == SHT_PROGBITS && (section.sh_flags & SHF_ALLOC) != 0 &&
                      (section.sh_flags & SHF_EXECINSTR) == 0;
    if (data && section.sh_offset + section.sh_size <= bytes.size())
      ranges.push_back(bytes.substr(section.sh_offset, section.sh_size));
  }
  return ranges;
}

// The length of the character of text that starts `rest`: printable UTF-8, or a tab or a line break;
// 0 for anything else (a NUL, another control byte, a byte no text holds).
std::size_t text_char(std::string_view rest) {
  const auto lead = static_cast<unsigned char>(rest[0]);
  if (lead == '\n' || lead == '\t' || lead == '\r') return 1;
  if (lead < 0x20 || lead == 0x7f) return 0;
  if (lead < 0x80) return 1;
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (length == 0 || length > rest.size() || lead > 0xf4) return 0;
  return text::is_valid_utf8(rest.substr(0, length)) ? length : 0;
}

// The texts of `data` that hold one of the words looked for. A text is what the program's literals are:
// characters of text from a NUL (or the start) to the next NUL. Bytes of data that happen to spell a word
// beside a binary value are no text, nor is the place the checkout and the build lie, which is taken out
// of each text found.
std::vector<std::string> texts_in(std::string_view data, const std::vector<std::string>& paths) {
  std::set<std::size_t> starts;
  std::vector<std::string> found;
  for (std::string_view word : {"Mac", "macOS", "menu-bar", "Keychain", "Terminal"}) {
    for (auto at = data.find(word); at != std::string_view::npos; at = data.find(word, at + 1)) {
      const std::size_t floor = at > 65536 ? at - 65536 : 0;
      std::size_t start = at;
      while (start > floor && data[start - 1] != '\0') --start;
      if (start > 0 && data[start - 1] != '\0') continue;
      std::size_t end = start;
      for (std::size_t n; end < data.size() && (n = text_char(data.substr(end))) != 0;) end += n;
      if (end < data.size() && data[end] != '\0') continue;
      if (end < at || !starts.insert(start).second) continue;
      std::string text(data.substr(start, end - start));
      for (const auto& path : paths)
        for (auto p = text.find(path); p != std::string::npos; p = text.find(path))
          text.erase(p, path.size());
      found.push_back(std::move(text));
    }
  }
  return found;
}

// The texts of the program file that hold one of the words looked for.
std::vector<std::string> texts_of(const std::string& program, std::size_t& size) {
  std::ifstream file(program, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  size = static_cast<std::size_t>(file.gcount());
  std::vector<std::string> found;
  for (std::string_view data : loaded_data_of(bytes))
    for (auto& text : texts_in(data, {QUILLORY_BINARY_DIR, QUILLORY_SOURCE_DIR}))
      found.push_back(std::move(text));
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

// What counts as a text of a program: data that happens to spell a word, or the place the checkout lies,
// must not, wherever the build put them.
TEST(PlatformWordsScan, OnlyTextsCountAndNotWhereTheCheckoutLies) {
  using namespace std::string_literals;
  const std::vector<std::string> paths{"/home/Mac/quillory/build", "/home/Mac/quillory"};
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> texts;  // those that speak of a Mac
  };
  const Case cases[] = {
      {"a text between texts", "\0first\0Open it on a Mac.\0last\0"s, {"Open it on a Mac."}},
      {"a text with a line break and a sign",
       "\0\xE2\x86\x92 this Mac\n\tand \"more\"\0"s,
       {"\xE2\x86\x92 this Mac\n\tand \"more\""}},
      {"binary bytes around a word",
       "\0\x07\x36\xEF"
       "fo Mac\x01\x02\0"s,
       {}},
      {"a lone byte in front",
       "\0"
       "6\xEF Mac\0"s,
       {}},
      {"a lone byte behind", "\0Mac\xEF\0"s, {}},
      {"a text at the very start", "Mac only\0"s, {"Mac only"}},
      {"a path of the checkout", "\0/home/Mac/quillory/src/cli/cli.cpp\0"s, {}},
      {"a path of the build", "\0/home/Mac/quillory/build/generated/x.h\0"s, {}},
      {"no word", "\0nothing to see\0"s, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> mac_texts;
    for (const auto& text : texts_in(c.data, paths))
      if (speaks_of_a_mac(text)) mac_texts.push_back(text);
    EXPECT_EQ(mac_texts, c.texts) << c.name;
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
    if (asset.path == "/index.html") {
      EXPECT_NE(body->find("Checking this computer"), std::string::npos);
    }
  }
  EXPECT_GT(text_assets, 3);
}

}  // namespace
}  // namespace quillory
