// Shortened forms of identifiers and local paths for log lines and audit entries, which never need them in
// full. Used from the state reader up to the worker, so they live at the bottom of the stack.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace quillory::execution_policy {

// The trimmed id's first 8 characters and "…" when it is longer than 8 characters, else "(id)".
[[nodiscard]] std::string redact_id_shared(std::string_view id);

// "…/" and the path's final name, or "(path)" when it has none (root, "..", empty, a name not in UTF-8).
[[nodiscard]] std::string redact_path_shared(const std::filesystem::path& path);

}  // namespace quillory::execution_policy
