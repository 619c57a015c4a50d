// What the system remembers of the last agent session on each cloud document: its handle, its depth and
// the context it relied on. These are the value forms the heartbeat reports carry.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::doc_sessions {

struct ContextRefs {
  std::string cwd;
  std::vector<std::string> mcp;
  std::vector<std::string> paths;

  // Always all three keys: {"cwd": "...", "mcp": [...], "paths": [...]}.
  nlohmann::ordered_json to_json() const;
};

// "document_only".
std::string default_depth();
// The trimmed text when it is "full_resume" or "rebuild_with_resources", else "document_only".
std::string normalize_depth(std::string_view depth);

}  // namespace quillory::doc_sessions
