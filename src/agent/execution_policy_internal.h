// Small helpers the files of the execution policy share; not part of its interface.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/execution_policy.h"

namespace quillory::execution_policy::detail {

// The path as text for messages and literals, invalid UTF-8 replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

[[nodiscard]] inline Error refusal(std::string text) {
  return Error{std::move(text)};
}

// Whether the path is the root or below it, component by component, as written: repeated separators and
// inner "." components do not count, nothing is resolved.
[[nodiscard]] bool within_components(std::string_view root, std::string_view path);

}  // namespace quillory::execution_policy::detail
