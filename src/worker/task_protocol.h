// The text contract between the worker and the local agent. A claimed task becomes one prompt: a header
// of task facts, the progress rules, the rules of the task's kind, the task body and optional chat-history
// and selection blocks. The agent's output comes back through here too: "QUILLORY_PROGRESS:" marker lines
// and tool calls become short headlines, document updates give their summary and new version id, and the
// final text becomes the reply the task's kind allows. Pure text and JSON processing, no input or output.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/runtimeapi_records.h"

namespace quillory::task_protocol {

// The four kinds of task, each with its wire name ("answer_comment", "update_document",
// "create_document", "chat").
struct TaskKind {
  enum Value : std::uint8_t { AnswerComment, UpdateDocument, CreateDocument, Chat };
  Value value = UpdateDocument;

  constexpr TaskKind() = default;
  constexpr TaskKind(Value v) : value(v) {}  // NOLINT: a kind is spelled by its value

  // Trimmed, ASCII case ignored; the wire names and their aliases ("dm", "reply", "edit", ...).
  [[nodiscard]] static std::optional<TaskKind> parse(std::string_view text);
  [[nodiscard]] std::string_view wire_name() const;

  friend constexpr bool operator==(TaskKind a, TaskKind b) { return a.value == b.value; }
};

struct ChatTurn {
  std::string role;     // "user" or "assistant"
  std::string content;  // trimmed, never empty

  bool operator==(const ChatTurn&) const = default;
};

// ---- reading a task ----

[[nodiscard]] TaskKind classify_task(const runtimeapi::Task& task);
[[nodiscard]] std::optional<runtimeapi::TaskSelection> extract_selection(const runtimeapi::Task& task);
// Fills the target's blank fields from the source's non-blank ones (trimmed); never replaces a value.
void merge_selection(runtimeapi::TaskSelection& target, const runtimeapi::TaskSelection& source);
[[nodiscard]] std::optional<std::vector<ChatTurn>> extract_chat_history(const runtimeapi::Task& task);
// "user:"/"human:" and "assistant:"/"agent:"/"model:" lines start turns; other lines continue them.
[[nodiscard]] std::vector<ChatTurn> parse_chat_history_block(std::string_view block);
// The lines between the first line holding the begin marker and the next holding the end marker (or the
// end of the text); none when there is no opening line or nothing between. A marker counts only on a line
// that holds no other ASCII letter or digit, so prose that happens to contain the words is left alone.
[[nodiscard]] std::optional<std::string> extract_fenced_block(std::string_view text, std::string_view begin,
                                                              std::string_view end);

// The whole prompt for the agent (without the profile's identity block, which the caller puts in front).
[[nodiscard]] std::string build_agent_prompt(TaskKind kind, const runtimeapi::Task& task);

// ---- reading the agent ----

// What one ACP session update contributes to the progress headline and the task result.
struct SessionUpdateProgress {
  std::string phase;
  std::string headline;
  std::string tool_name;  // may be empty
  std::optional<std::string> update_summary;
  std::optional<std::string> version_id;

  bool operator==(const SessionUpdateProgress&) const = default;
};

// At most the first five words, single-spaced.
[[nodiscard]] std::string clamp_headline(std::string_view text);
[[nodiscard]] std::optional<std::string> parse_progress_line(std::string_view line);
// The headline of the last marker in the text, also one in the middle of a line.
[[nodiscard]] std::optional<std::string> parse_progress_from_text(std::string_view text);
[[nodiscard]] std::string strip_progress_markers(std::string_view text);
[[nodiscard]] std::string headline_from_tool(std::string_view name, std::string_view title);
[[nodiscard]] std::optional<SessionUpdateProgress> progress_from_session_update(const nlohmann::json& params);
[[nodiscard]] bool is_plan_or_tool_narration(std::string_view lower, std::string_view line);

[[nodiscard]] std::optional<std::string> summary_from_value(const nlohmann::json& value);
[[nodiscard]] std::optional<std::string> extract_update_document_summary(const nlohmann::json& update,
                                                                         std::string_view tool_name);
[[nodiscard]] std::optional<std::string> envelope_version(const nlohmann::json& output);
[[nodiscard]] std::optional<std::string> extract_update_document_version_id(const nlohmann::json& update,
                                                                            std::string_view tool_name);

// ---- the reply ----

enum class SummarySide : std::uint8_t { Before, After };

[[nodiscard]] std::string finalize_plain_reply(std::string_view text, SummarySide side);
[[nodiscard]] std::string finalize_chat_text(std::string_view text);
[[nodiscard]] std::string finalize_user_message(TaskKind kind, std::string_view text);

}  // namespace quillory::task_protocol
