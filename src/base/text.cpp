#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace quillory::text {
namespace {

// One step of decoding: a scalar value, or (valid == false) a maximal invalid subsequence of len bytes.
struct Step {
  char32_t c = 0;
  std::size_t len = 1;
  bool valid = false;
};

// Follows the WHATWG decoder: the bytes allowed after each lead byte are narrowed so that overlongs,
// surrogates and values above U+10FFFF fail at the first byte that makes them so, and the bytes before
// that failure form one invalid subsequence.
Step decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  std::size_t len = 1;
  for (; need > 0; --need, ++len) {
    if (i + len >= s.size()) return {0, len, false};
    const auto b = static_cast<std::uint8_t>(s[i + len]);
    if (b < lo || b > hi) return {0, len, false};
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len, true};
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct Range {
  char32_t first, last;
};

// Characters other than controls that a reader cannot see or that would disguise the text: format
// characters (bidi overrides, zero-width, BOM, soft hyphen), separators other than the space, and private
// use. Unassigned code points are left as they are, since that set changes with every Unicode version.
constexpr std::array<Range, 27> INVISIBLE = {{
    {0xA0, 0xA0},       {0xAD, 0xAD},         {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},       {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},     {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
}};

bool needs_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  auto it = std::upper_bound(INVISIBLE.begin(), INVISIBLE.end(), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != INVISIBLE.begin() && c <= std::prev(it)->last;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Step step = decode(bytes, i);
    if (!step.valid) break;
    i += step.len;
  }
  return i;
}

bool is_valid_utf8(std::string_view bytes) {
  return valid_utf8_prefix(bytes) == bytes.size();
}

std::size_t char_count(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < bytes.size(); ++count) i += decode(bytes, i).len;
  return count;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Step step = decode(s, i);
    if (!step.valid || !is_white_space(step.c)) break;
    i += step.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Decoding forwards keeps the result consistent with trim_start on invalid input, where walking
  // backwards could split a sequence differently.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    Step step = decode(s, i);
    i += step.len;
    if (!step.valid || !is_white_space(step.c)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Step step = decode(bytes, i);
    if (step.valid)
      out.append(bytes.substr(i, step.len));
    else
      out.append(REPLACEMENT);
    i += step.len;
  }
  return out;
}

namespace {

// The escapes of quoted(); `in_quotes` also escapes the double quote and the backslash.
std::string escape(std::string_view s, bool in_quotes) {
  std::string out;
  out.reserve(s.size() + 2);
  static constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    Step step = decode(s, i);
    if (!step.valid) {
      // Bytes that are no character are shown one by one, so that what was sent stays visible.
      for (char b : s.substr(i, step.len)) {
        const auto u = static_cast<std::uint8_t>(b);
        out += "\\x";
        out += HEX[u >> 4];
        out += HEX[u & 0xF];
      }
      i += step.len;
      continue;
    }
    const char32_t c = step.c;
    switch (c) {
      case '"':
        out += in_quotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += in_quotes ? "\\\\" : "\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (needs_escape(c)) {
          out += "\\u{";
          int shift = 20;
          while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out += HEX[(c >> shift) & 0xF];
          out += '}';
        } else {
          append_utf8(out, c);
        }
    }
    i += step.len;
  }
  return out;
}

}  // namespace

std::string quoted(std::string_view s) {
  return "\"" + escape(s, true) + "\"";
}

std::string escaped(std::string_view s) {
  return escape(s, false);
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += decode(s, i).len;
  return std::string(s.substr(0, i));
}

}  // namespace quillory::text
