#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillory::text {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each invalid input with what the lossy conversion makes of it; count is the number of scalar values.
struct Invalid {
  std::string_view in;
  std::string want;
  std::size_t count;
};

const Invalid INVALID[] = {
    {"\x80", std::string(FFFD), 1},            // lone continuation byte
    {"\xBF\x80", repeat(FFFD, 2), 2},          // each stray continuation on its own
    {"\xC0\x80", repeat(FFFD, 2), 2},          // overlong NUL
    {"\xC1\xBF", repeat(FFFD, 2), 2},          // overlong two-byte
    {"\xE0\x80\x80", repeat(FFFD, 3), 3},      // overlong three-byte
    {"\xF0\x80\x80\x80", repeat(FFFD, 4), 4},  // overlong four-byte
    {"\xED\xA0\x80", repeat(FFFD, 3), 3},      // high surrogate
    {"\xED\xBF\xBF", repeat(FFFD, 3), 3},      // low surrogate
    {"\xF4\x90\x80\x80", repeat(FFFD, 4), 4},  // U+110000
    {"\xF5\x80", repeat(FFFD, 2), 2},          // lead byte beyond the range
    {"\xFF", std::string(FFFD), 1},            //
    {"\xC3", std::string(FFFD), 1},            // truncated two-byte at the end
    {"\xE2\x82", std::string(FFFD), 1},        // truncated three-byte: one replacement
    {"\xF0\x9F\x98", std::string(FFFD), 1},    // truncated four-byte
    {"\xE2\x82"
     "A",
     std::string(FFFD) + "A", 2},  // truncated before ASCII keeps the ASCII
    {"\xC3"
     "\xC3\xA9",
     std::string(FFFD) + "\xC3\xA9", 2},  // truncated before a valid sequence
    {"Hello \xF0\x90\x80World", "Hello " + std::string(FFFD) + "World", 12},
    // The Unicode standard's worked example of maximal subparts.
    {"a\xF1\x80\x80\xE1\x80\xC2"
     "b\x80"
     "c\x80\xBF"
     "d",
     "a" + repeat(FFFD, 3) + "b" + std::string(FFFD) + "c" + repeat(FFFD, 2) + "d", 10},
};

TEST(Utf8, RejectsAndRepairsInvalidSequences) {
  for (const auto& c : INVALID) {
    SCOPED_TRACE(quoted(c.in));
    EXPECT_FALSE(is_valid_utf8(c.in));
    EXPECT_EQ(to_valid_utf8(c.in), c.want);
    EXPECT_EQ(char_count(c.in), c.count);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
}

TEST(Utf8, AcceptsValidTextAtTheBoundaries) {
  struct Case {
    std::string_view in;
    std::size_t count;
  };
  for (auto [in, count] : {
           Case{"", 0},
           Case{"\0"sv, 1},
           Case{"\x7F", 1},
           Case{"\xC2\x80", 1},          // U+0080, smallest two-byte
           Case{"\xDF\xBF", 1},          // U+07FF
           Case{"\xE0\xA0\x80", 1},      // U+0800, smallest three-byte
           Case{"\xED\x9F\xBF", 1},      // U+D7FF, just below the surrogates
           Case{"\xEE\x80\x80", 1},      // U+E000, just above them
           Case{"\xEF\xBF\xBF", 1},      // U+FFFF
           Case{"\xF0\x90\x80\x80", 1},  // U+10000, smallest four-byte
           Case{"\xF4\x8F\xBF\xBF", 1},  // U+10FFFF
           Case{"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4},
       }) {
    SCOPED_TRACE(quoted(in));
    EXPECT_TRUE(is_valid_utf8(in));
    EXPECT_EQ(to_valid_utf8(in), in);
    EXPECT_EQ(char_count(in), count);
  }
}

TEST(Utf8, CountsScalarValuesNotBytes) {
  EXPECT_EQ(char_count(repeat("\xC3\xA9", 9)), 9u);
  EXPECT_EQ(repeat("\xC3\xA9", 9).size(), 18u);
}

TEST(WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Zero-width space, BOM and the Mongolian vowel separator look blank but are not white space.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x2027, 0x202A, 0x2060, 0xFEFF})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::string_view in, both, start, end;
  };
  for (auto [in, both, start, end] : {
           Case{"", "", "", ""},
           Case{" \t\n", "", "", ""},
           Case{"x", "x", "x", "x"},
           Case{"\xC2\xA0 x \xE3\x80\x80", "x", "x \xE3\x80\x80", "\xC2\xA0 x"},
           Case{" a  b ", "a  b", "a  b ", " a  b"},
           Case{"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
                "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space stays
           // Invalid bytes are content: a stray continuation or a truncated NBSP is kept.
           Case{" \x80 ", "\x80", "\x80 ", " \x80"},
           Case{" x\xC2", "x\xC2", "x\xC2", " x\xC2"},
           Case{"\xC2 x", "\xC2 x", "\xC2 x", "\xC2 x"},
       }) {
    SCOPED_TRACE(quoted(in));
    EXPECT_EQ(trim(in), both);
    EXPECT_EQ(trim_start(in), start);
    EXPECT_EQ(trim_end(in), end);
  }
}

TEST(Quoted, EscapesLikeADebugString) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : {
           Case{"", R"("")"}, Case{"plain id-1", R"("plain id-1")"}, Case{"a\"b", R"("a\"b")"},
           Case{"back\\slash", R"("back\\slash")"},
           Case{"it's", R"("it's")"},  // single quotes are left alone
           Case{"l1\nl2\r\t", R"("l1\nl2\r\t")"}, Case{"nul\0end"sv, R"("nul\0end")"},
           Case{"\x1B[31m", R"("\u{1b}[31m")"}, Case{"\x01\x7F", R"("\u{1}\u{7f}")"},
           Case{"\xC2\x85\xC2\x9F", R"("\u{85}\u{9f}")"},  // C1 controls
           Case{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
           // Invisible characters that could disguise an id.
           Case{"a\xE2\x80\xAE"
                "b",
                R"("a\u{202e}b")"},  // right-to-left override
           Case{"a\xE2\x80\x8B"
                "b",
                R"("a\u{200b}b")"},                  // zero-width space
           Case{"\xEF\xBB\xBFx", R"("\u{feff}x")"},  // BOM
           Case{"a\xC2\xA0"
                "b",
                R"("a\u{a0}b")"},                        // no-break space
           Case{"\xE2\x80\xA8", R"("\u{2028}")"},        // line separator
           Case{"\xF3\xA0\x80\x81", R"("\u{e0001}")"},   // language tag
           Case{"\xF4\x8F\xBF\xBD", R"("\u{10fffd}")"},  // private use
           // Bytes that are no character are shown as they are, one escape each.
           Case{"a\xFF"
                "b",
                R"("a\xffb")"},
           Case{"\xE2\x82", R"("\xe2\x82")"},  // a truncated sequence
       }) {
    SCOPED_TRACE(std::string(want));
    EXPECT_EQ(quoted(in), want);
  }
}

TEST(Escaped, IsTheQuotedFormWithoutQuotesForBarePaths) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : {
           Case{R"(/a/"b"\c d)", R"(/a/"b"\c d)"},
           Case{"/tmp/x\nerror: forged line", R"(/tmp/x\nerror: forged line)"},
           Case{"/tmp/\x1B[2Jx\r", R"(/tmp/\u{1b}[2Jx\r)"},
           Case{"/tmp/a\xE2\x80\xAE"
                "b",
                R"(/tmp/a\u{202e}b)"},
           // A title change and a screen clear, a line break and invalid UTF-8 from a hostile peer.
           Case{"\x1B]0;pwned\x07\x1B[2J\n\xC3(\x9B", R"(\u{1b}]0;pwned\u{7}\u{1b}[2J\n\xc3(\x9b)"},
           Case{"\xC2\x9B"
                "31m\x7F",
                R"(\u{9b}31m\u{7f})"},  // C1 CSI and DEL
       }) {
    EXPECT_EQ(escaped(in), want) << quoted(in);
    // Error lines pass text through once more: what is already shown must not change.
    EXPECT_EQ(escaped(escaped(in)), escaped(in)) << quoted(in);
  }
}

TEST(FirstChars, CutsAtScalarValueBoundaries) {
  struct Case {
    std::string_view in;
    std::size_t n;
    std::string_view want;
  };
  for (auto [in, n, want] : {
           Case{"", 3, ""},
           Case{"abc", 0, ""},
           Case{"abc", 2, "ab"},
           Case{"abc", 3, "abc"},
           Case{"abc", 10, "abc"},
           Case{"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
           Case{"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
       }) {
    SCOPED_TRACE(quoted(in));
    EXPECT_EQ(first_chars(in, n), want);
  }
}

}  // namespace
}  // namespace quillory::text
