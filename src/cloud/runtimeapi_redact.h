// What leaves the machine when a task completes: result allow-lists, fixed error texts, and a scrubber that
// replaces MCP addresses, local paths and credentials in free text by markers. Pure functions.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillory::runtimeapi {

// The allow-listed keys of a completed task's result, texts scrubbed and capped; {} for a non-object.
nlohmann::json sanitize_success_result(const nlohmann::json& result);
// The few keys a failed task may upload; {} for a non-object.
nlohmann::json sanitize_failure_result(const nlohmann::json& result);
// One of eleven fixed texts chosen by what the local error mentions.
std::string sanitize_completion_error(std::string_view error);
// Replaces MCP URLs, paths and tokens by "[redacted url]", "[redacted path]" and "[redacted token]", then
// caps the result at `cap` characters (the last one "…" when cut).
std::string redact_success_text(std::string_view text, std::size_t cap);

}  // namespace quillory::runtimeapi
