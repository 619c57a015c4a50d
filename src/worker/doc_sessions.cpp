#include "worker/doc_sessions.h"

#include "base/text.h"

namespace quillory::doc_sessions {

nlohmann::ordered_json ContextRefs::to_json() const {
  nlohmann::ordered_json out;
  out["cwd"] = cwd;
  out["mcp"] = mcp;
  out["paths"] = paths;
  return out;
}

std::string default_depth() {
  return "document_only";
}

std::string normalize_depth(std::string_view depth) {
  const std::string_view trimmed = text::trim(depth);
  if (trimmed == "rebuild_with_resources" || trimmed == "full_resume") return std::string(trimmed);
  return default_depth();
}

}  // namespace quillory::doc_sessions
