/*
 * Splits text into words and flattens values to one line for the task protocol. Words are found by
 * decoding UTF-8 with decode_at, so a no-break space separates them like a plain one. one_line can
 * work on bytes, since those of multi-byte sequences are 0x80 or higher.
 */
#include "worker/task_protocol_text.h"

namespace quillory::task_protocol::detail {

namespace {

// The length of the UTF-8 sequence at `at` and its code point; an invalid byte counts as one character
// that is never white space.
std::pair<std::size_t, char32_t> decode_at(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t len = 0;
  char32_t c = 0;
  if (b < 0x80) return {1, b};
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    c = b & 0x07;
  } else {
    return {1, 0xFFFD};
  }
  // A sequence cut off by the end of the text consumes one byte, so the scan still moves on.
  if (at + len > s.size()) return {1, 0xFFFD};
  for (std::size_t i = 1; i < len; ++i) {
    const auto cont = static_cast<unsigned char>(s[at + i]);
    if ((cont & 0xC0) != 0x80) return {1, 0xFFFD};
    // For é (C3 A9), 0x03 shifted by six bits and 0x29 give 0xE9.
    c = (c << 6) | (cont & 0x3F);
  }
  return {len, c};
}

}  // namespace

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t at = 0; at < s.size();) {
    const auto [len, c] = decode_at(s, at);
    if (text::is_white_space(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before reuse.
      current.clear();
    } else {
      current.append(s.substr(at, len));
    }
    at += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string collapse_white_space(std::string_view s) {
  return join(words(s), " ");
}

std::string one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace quillory::task_protocol::detail
