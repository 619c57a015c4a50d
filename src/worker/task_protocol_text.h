// Line and word helpers shared by the files of the task protocol. Internal to the worker layer.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "agent/acp.h"
#include "base/text.h"

namespace quillory::task_protocol::detail {

using acp::ascii_lower;

// Split at line feeds, a carriage return before each line feed (and at the very end) dropped. An empty
// text is one empty line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

inline bool is_blank(std::string_view s) {
  return text::trim(s).empty();
}

inline bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

inline bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The words of the text: the pieces between runs of Unicode white space.
std::vector<std::string> words(std::string_view s);
// Every run of Unicode white space becomes one space; the ends are trimmed.
std::string collapse_white_space(std::string_view s);
// Carriage returns and line feeds become spaces, so a value from outside stays on its one line.
std::string one_line(std::string_view s);

}  // namespace quillory::task_protocol::detail
