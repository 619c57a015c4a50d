#include "state/execution_policy_redact.h"

#include "base/text.h"

namespace quillory::execution_policy {

std::string redact_id_shared(std::string_view id) {
  const std::string_view trimmed = text::trim(id);
  if (text::char_count(trimmed) > 8) return text::first_chars(trimmed, 8) + "…";
  return "(id)";
}

std::string redact_path_shared(const std::filesystem::path& path) {
  // The final name as a person reads it: "a/b/" and "a/b/." both end in "b"; a trailing ".." names none.
  const std::string& s = path.native();
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t next = s.find('/', pos);
    if (next == std::string::npos) next = s.size();
    std::string_view segment(s.data() + pos, next - pos);
    if (!segment.empty() && segment != ".") last = segment;
    pos = next + 1;
  }
  if (last.empty() || last == ".." || !text::is_valid_utf8(last)) return "(path)";
  return "…/" + std::string(last);
}

}  // namespace quillory::execution_policy
