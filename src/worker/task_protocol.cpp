/*
 * Turns a task record into the prompt text an agent works from. classify_task picks a kind, and
 * build_agent_prompt, given a kind, reads selection and chat history from the record and the
 * prompt, strips their marker blocks from the body, and writes protocol header, body, history and
 * selection in that order. Where record and prompt both fill a selection field, the record's value
 * wins. Nothing is kept between calls, and malformed input is skipped or replaced by a default
 * rather than reported.
 */
#include "worker/task_protocol.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/text.h"
#include "worker/task_protocol_text.h"

namespace quillory::task_protocol {

using namespace detail;

namespace {

// The rule texts the agent obeys; each begins with an empty line and ends with a line feed.
constexpr std::string_view PROGRESS_BLOCK = R"txt(
PROGRESS (required):
- After each major step, emit exactly one line:
QUILLORY_PROGRESS: <at most five words>
- Examples: QUILLORY_PROGRESS: Reading document
QUILLORY_PROGRESS: Updating overview section
QUILLORY_PROGRESS: Writing comment reply
QUILLORY_PROGRESS: Thinking about reply
- Desktop reports these to the UI and strips them from your final message.
- Prefer plain English; no punctuation; max five words.
)txt";
// Sent without RULES_WRITE_TAIL, so it carries its own ban on trashing and sharing.
constexpr std::string_view RULES_ANSWER_COMMENT = R"txt(
KIND RULES (answer_comment):
- Scope: respond to the comment / discussion. Prefer reply-only.
- Final assistant message = Agent comment on the thread (2–4 short sentences).
- Plain prose only (no Markdown headings, no complex document markup).
- Do NOT describe tools, plans, or steps in the final message.
- Do not update_document unless the comment explicitly requires a document fix.
- Never trash, share, or revoke access.
)txt";
// selection_present and the SELECTION block are written by build_agent_prompt; renaming them there
// means changing this text too.
constexpr std::string_view RULES_UPDATE_DOCUMENT = R"txt(
KIND RULES (update_document):
- Scope: apply the user's document change via Quillory MCP.
- Always get_document (or outline) and compare version ids before write.
- Call update_document with base_version_id=current tip (mode remains "propose").
- Optional text selection: when selection_present is true, a SELECTION block
follows the task body. Treat it as focus context from the UI — prefer edits
that address that span when the request is local, but expand the edit when
the request clearly needs a wider change. Never invent a selection.

TWO SEPARATE OUTPUTS (do not collapse them):
1) MCP update_document.summary (required by the tool) = History note for what
changed in the document (short, factual, for version history). Example:
"Shortened intro and removed redundant bullets."
2) Your final assistant message = the reply to the user about their request.
Speak to what they asked for; acknowledge the refresh; do not only restate
the History note. 2–5 short sentences. Example:
"Done — I tightened the intro so it leads with the decision, and cut the
duplicate bullets under Scope. Refresh the document to see the new tip."
)txt";
// The ban on trashing and sharing comes with RULES_WRITE_TAIL, which kind_rules appends; the line
// feed that opens the tail leaves one empty line in between.
constexpr std::string_view RULES_CREATE_DOCUMENT = R"txt(
KIND RULES (create_document):
- Scope: author a full document body into a blank personal catalog document
that Quillory already created for this freeform library request.
- Always get_document first; document_id is set; do NOT call publish_document.
- Call update_document with base_version_id=current tip to fill the blank.
- Build the structure the request needs (sections, tables, callouts as needed).

TWO SEPARATE OUTPUTS (do not collapse them):
1) MCP update_document.summary = short History note for the first body write.
2) Final assistant message = what you created for the user (2–5 short sentences).
)txt";
// How the update and create rules end.
constexpr std::string_view RULES_WRITE_TAIL = R"txt(
- Do NOT put the History summary alone as the final message.
- Do NOT write a plan/tool diary in the final message.
- Never trash, share, or revoke access.
)txt";
// TASK BODY, CHAT HISTORY and chat_history_present must match what build_agent_prompt writes. The
// Markdown limits go with the content_format simple_markdown, which only a chat gets.
constexpr std::string_view RULES_CHAT = R"txt(
KIND RULES (chat):
- Scope: direct back-and-forth chat with the user (chat panel UX).
- The TASK BODY is the latest user message. If chat_history_present is true,
prior turns appear in a CHAT HISTORY block — continue that conversation.
- Final assistant message = your chat reply to the user (this turn only).

RESPONSE FORMAT (simple Markdown only):
- Allowed: paragraphs; **bold**; *italic*; `inline code`; fenced code blocks;
bullet/numbered lists; [links](https://…); blockquotes (>).
- Forbidden in the reply: ATX headings (# ## ###); tables; images;
Quillory QYML / catalog / component / resource authoring language;
HTML; process diaries ("I'll…", "Using MCP…").
- Keep replies readable in a chat bubble; prefer short sections over essays.

TOOLS:
- You may read the open document via Quillory MCP for context when useful.
- Chat is reply-only. Do NOT call update_document or publish_document, even if
the user asks for a change here. Use the explicit update_document flow for
document edits; answer this chat turn and let the user start that flow.
- Never trash, share, or revoke access.
- Emit QUILLORY_PROGRESS lines while working; never include them in the reply.
)txt";

struct KindWords {
  TaskKind kind;
  std::array<std::string_view, 4> words;
};

// The words must be lower case, since parse compares them with lowered text, and must not occur
// under two kinds, since the first match wins. Each row holds its kind's wire name, so what
// wire_name returns parses back to the same kind.
constexpr std::array<KindWords, 4> KIND_WORDS = {{
    {TaskKind::AnswerComment, {"reply", "answer", "comment", "answer_comment"}},
    {TaskKind::UpdateDocument, {"edit", "update", "document", "update_document"}},
    {TaskKind::CreateDocument, {"create", "author", "new_document", "create_document"}},
    {TaskKind::Chat, {"dm", "chat", "message", "conversation"}},
}};

// Tried in this order; the first pair that yields a block ends the search. task_body has its own
// lower-case list of these markers, and a pair added only here would leave its block in the body
// as well.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SELECTION_MARKERS = {{
    {"BEGIN SELECTION", "END SELECTION"},
    {"BEGIN OPTIONAL TEXT SELECTION", "END OPTIONAL TEXT SELECTION"},
    {"BEGIN TEXT SELECTION", "END TEXT SELECTION"},
}};

// Tied to the list in task_body in the same way as the selection markers.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> HISTORY_MARKERS = {{
    {"BEGIN CHAT HISTORY", "END CHAT HISTORY"},
    {"BEGIN CONVERSATION HISTORY", "END CONVERSATION HISTORY"},
}};

// Plain ranges instead of std::isalnum, which depends on the locale and is undefined for negative
// char values. Bytes of multi-byte UTF-8 characters are not letters here, so a marker framed with
// long dashes still counts.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether the lower-cased line holds the lower-cased marker and, besides it, no letter or digit: a marker
// line is decoration around the marker ("----- BEGIN SELECTION -----", "BEGIN SELECTION:"), never prose.
bool is_marker_line(std::string_view lower_line, std::string_view lower_marker) {
  const std::size_t at = lower_line.find(lower_marker);
  if (at == std::string_view::npos) return false;
  // In "----- begin selection -----" the marker takes positions 6 to 20 and the rest is dashes and
  // blanks, so the line passes. "please begin selection" fails at its first letter.
  for (std::size_t i = 0; i < lower_line.size(); ++i) {
    if (i >= at && i < at + lower_marker.size()) continue;
    if (is_ascii_alnum(lower_line[i])) return false;
  }
  return true;
}

bool is_marker_line_of_any(std::string_view lower_line, std::initializer_list<std::string_view> markers) {
  for (auto m : markers)
    if (is_marker_line(lower_line, m)) return true;
  return false;
}

// Missing and blank are treated alike, so a field of mere spaces does not keep a later source from
// filling it.
bool has_text(const std::optional<std::string>& value) {
  return value && !is_blank(*value);
}

// The line's own text after `prefix`, found at `at` in its lower-cased copy (same length), trimmed.
std::string_view value_after(std::string_view line, std::size_t at, std::string_view prefix) {
  return text::trim(line.substr(at + prefix.size()));
}

// Sets `field` from a "name: value" line when the lower-cased line holds one of the prefixes (the first
// that is found), replacing an earlier value.
void take_id_line(std::string_view line, std::string_view lower,
                  std::initializer_list<std::string_view> prefixes, std::optional<std::string>& field) {
  // The prefix may stand anywhere in the line: in "- selection_anchor_id: a1" it is found at 2,
  // and after its 20 characters the value a1 is left. The first prefix found ends the search, even
  // when its value is empty; the field then keeps what it had.
  for (auto prefix : prefixes) {
    const std::size_t at = lower.find(prefix);
    if (at == std::string_view::npos) continue;
    const std::string_view value = value_after(line, at, prefix);
    if (!value.empty()) field = std::string(value);
    return;
  }
}

// Works in two passes: a marked block gives the text, then single lines add the ids and, if the
// text is still blank, the text. Text found first stays, while an id on a later line replaces an
// earlier one.
runtimeapi::TaskSelection prompt_selection(std::string_view prompt) {
  runtimeapi::TaskSelection sel;
  for (const auto& [begin, end] : SELECTION_MARKERS) {
    if (auto block = extract_fenced_block(prompt, begin, end)) {
      sel.text = std::string(text::trim(*block));
      break;
    }
  }
  for (std::string_view raw : split_lines(prompt)) {
    const std::string_view line = text::trim(raw);
    const std::string lower = ascii_lower(line);
    if (starts_with_any(lower, {"quillory_selection_text:", "selection_text:", "quillory_selection:"})) {
      // The accepted names have their only colon at the end, so the first colon of the line is
      // where the value starts.
      const std::string_view value = text::trim(line.substr(line.find(':') + 1));
      // A JSON value can bring text and ids at once, and fills only what is still blank. If it
      // does not parse, the raw value is taken as text.
      if (value.starts_with("{")) {
        if (auto parsed = runtimeapi::TaskSelection::from_json(value)) {
          merge_selection(sel, *parsed);
          continue;
        }
      }
      if (!value.empty() && is_blank(sel.text)) sel.text = std::string(value);
    }
    take_id_line(line, lower, {"quillory_selection_component_id:", "selection_component_id:"},
                 sel.component_id);
    take_id_line(line, lower, {"quillory_selection_anchor_id:", "selection_anchor_id:"}, sel.anchor_id);
    take_id_line(line, lower, {"quillory_selection_version_id:"}, sel.version_id);
  }
  return sel;
}

// Whatever is not one of the three assistant words counts as the user, an empty or unknown role
// included, so only two roles ever come out.
std::string role_of(std::string_view raw) {
  const std::string role = ascii_lower(text::trim(raw));
  return role == "assistant" || role == "agent" || role == "model" ? "assistant" : "user";
}

// Bad entries are skipped one by one, so a broken turn does not cost the others. Input that is no
// array gives no turns.
std::vector<ChatTurn> turns_from_record(const nlohmann::json& history) {
  std::vector<ChatTurn> out;
  if (!history.is_array()) return out;
  for (const auto& element : history) {
    if (!element.is_object()) continue;
    const auto role = element.find("role");
    const std::string_view role_text = role != element.end() && role->is_string()
                                           ? std::string_view(role->get_ref<const std::string&>())
                                           : "";
    auto content = element.find("content");
    // The text key is looked up only when content is absent; a content that is present but not a
    // string drops the turn.
    if (content == element.end()) content = element.find("text");
    if (content == element.end() || !content->is_string()) continue;
    const std::string_view body = text::trim(content->get_ref<const std::string&>());
    if (body.empty()) continue;
    out.push_back(ChatTurn{role_of(role_text), std::string(body)});
  }
  return out;
}

// The prompt without the marker blocks and the marker lines the cloud or the enqueue command put in.
std::string task_body(std::string_view prompt) {
  std::vector<std::string> kept;
  // True from a begin marker to an end marker; both marker lines are dropped with what they
  // enclose. A block without an end line runs to the end of the prompt, as it does in
  // extract_fenced_block.
  bool in_run = false;
  for (std::string_view line : split_lines(prompt)) {
    const std::string lower = ascii_lower(text::trim(line));
    if (in_run) {
      if (is_marker_line_of_any(lower, {"end selection", "end optional text selection", "end text selection",
                                        "end chat history", "end conversation history"}))
        in_run = false;
      continue;
    }
    if (is_marker_line_of_any(lower,
                              {"begin selection", "begin optional text selection", "begin text selection",
                               "begin chat history", "begin conversation history"})) {
      in_run = true;
      continue;
    }
    // "quillory_selection" is listed without a colon, so it covers the text, JSON and id lines of
    // that prefix at once. Kind and selection are read from the raw prompt, not from this result.
    if (starts_with_any(lower, {"quillory_task_kind:", "task_kind:", "quillory_selection",
                                "selection_text:", "selection_component_id:", "selection_anchor_id:"}))
      continue;
    // The line is kept as written, with its indentation; only the comparisons used the trimmed,
    // lowered copy.
    kept.emplace_back(line);
  }
  return std::string(text::trim(join(kept, "\n")));
}

// Stands in for a blank prompt, so the agent still gets an instruction that fits the kind. The
// texts with an id are format strings, in which a literal brace would have to be doubled.
std::string default_body(TaskKind kind, std::string_view document_id) {
  const std::string id = one_line(document_id);
  switch (kind.value) {
    case TaskKind::AnswerComment:
      return fmt::format(
          "Using the Quillory MCP server named quillory, read document_id {} and answer the comment thread "
          "(thread_id may be in task metadata). Call get_document first. Do not update the document unless "
          "the comment clearly requires a doc fix. Your final assistant message is the Agent comment reply "
          "only.",
          id);
    case TaskKind::UpdateDocument:
      return fmt::format(
          "Using the Quillory MCP server named quillory, update document_id {} per the user's request. Call "
          "get_document first, note current_version, then update_document with base_version_id set to the "
          "tip (summary = History note only). If an optional text selection is attached, use it as focus "
          "when helpful. Final assistant message: reply to the user about their request and that the "
          "document tip was refreshed — not only the History summary.",
          id);
    case TaskKind::CreateDocument:
      return fmt::format(
          "Using the Quillory MCP server named quillory, author document_id {} from the user's create "
          "request. The document is a blank personal catalog page already created by Quillory — do not call "
          "publish_document. Call get_document first, note current_version, then update_document with "
          "base_version_id set to the tip (summary = History note only) to fill the body. Final assistant "
          "message: reply about what you created — not only the History summary.",
          id);
    case TaskKind::Chat:
      // A chat may have no document; its text then names none.
      if (!is_blank(document_id))
        return fmt::format(
            "Continue the chat with the user about document_id {}. You may read the document via Quillory "
            "MCP for context. Reply in simple Markdown. Chat is reply-only; do not call update_document or "
            "publish_document. Use the explicit update_document flow for document edits.",
            id);
      return "Continue the chat with the user. Reply in simple Markdown. Do not invent document edits or "
             "Quillory catalog/QYML structures.";
  }
  // Reached only by a value outside the four kinds, since each case returns.
  return {};
}

std::string kind_rules(TaskKind kind) {
  switch (kind.value) {
    case TaskKind::AnswerComment:
      return std::string(RULES_ANSWER_COMMENT);
    case TaskKind::UpdateDocument:
      // The rule texts are arguments and not the format string, so braces in them would be printed
      // as they stand.
      return fmt::format("{}{}", RULES_UPDATE_DOCUMENT, RULES_WRITE_TAIL);
    case TaskKind::CreateDocument:
      return fmt::format("{}{}", RULES_CREATE_DOCUMENT, RULES_WRITE_TAIL);
    case TaskKind::Chat:
      return std::string(RULES_CHAT);
  }
  return {};
}

// "name: value\n" with the trimmed value kept on its one line, or nothing when the value is blank.
std::string optional_line(std::string_view name, const std::optional<std::string>& value) {
  // For thread_id and "  abc " the result is "thread_id: abc" with a line feed. Callers append it
  // without a check, because a blank value adds nothing.
  if (!has_text(value)) return {};
  return fmt::format("{}: {}\n", name, one_line(text::trim(*value)));
}

}  // namespace

// " Edit " is trimmed and lowered to edit and gives UpdateDocument. The whole text has to equal a
// word, so "edit it" gives no kind, and the caller decides what to do then.
std::optional<TaskKind> TaskKind::parse(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = ascii_lower(trimmed);
  for (const auto& entry : KIND_WORDS)
    for (auto word : entry.words)
      if (lower == word) return entry.kind;
  return std::nullopt;
}

std::string_view TaskKind::wire_name() const {
  switch (value) {
    case AnswerComment:
      return "answer_comment";
    case UpdateDocument:
      return "update_document";
    case CreateDocument:
      return "create_document";
    case Chat:
      return "chat";
  }
  // For a value outside the enum; it is the same default classify_task ends with.
  return "update_document";
}

// Three sources are asked in turn: the record's kind, the first kind line in the prompt, and
// whether there is a thread. An unknown word in the record is no error and passes the question on.
TaskKind classify_task(const runtimeapi::Task& task) {
  if (task.kind)
    if (auto kind = TaskKind::parse(*task.kind)) return *kind;
  for (std::string_view line : split_lines(task.prompt)) {
    const std::string lower = ascii_lower(text::trim(line));
    // A view into lower, so it is good only within this round of the loop. 19 and 10 are the
    // lengths of the two prefixes with their colons: "quillory_task_kind: Edit" leaves " edit",
    // which parse trims.
    std::string_view rest;
    if (lower.starts_with("quillory_task_kind:"))
      rest = std::string_view(lower).substr(19);
    else if (lower.starts_with("task_kind:"))
      rest = std::string_view(lower).substr(10);
    else
      continue;
    if (auto kind = TaskKind::parse(rest)) return *kind;
    // The first kind line settles the search: if its word is unknown, later lines are not tried
    // and the thread id decides.
    break;
  }
  return has_text(task.thread_id) ? TaskKind::AnswerComment : TaskKind::UpdateDocument;
}

// Collects the lines between the first begin line and the next end line, or to the end of the text
// if none follows. An empty block and a missing one both give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> extract_fenced_block(std::string_view text, std::string_view begin,
                                                std::string_view end) {
  const std::string begin_lower = ascii_lower(begin);
  const std::string end_lower = ascii_lower(end);
  bool open = false;
  std::vector<std::string> collected;
  for (std::string_view line : split_lines(text)) {
    const std::string lower = ascii_lower(line);
    if (!open) {
      open = is_marker_line(lower, begin_lower);
      continue;
    }
    if (is_marker_line(lower, end_lower)) break;
    collected.emplace_back(line);
  }
  if (collected.empty()) return std::nullopt;
  return join(collected, "\n");
}

// Only blank fields of target are filled, so the order of calls is the order of precedence: what
// was merged first wins. Values are stored trimmed.
void merge_selection(runtimeapi::TaskSelection& target, const runtimeapi::TaskSelection& source) {
  if (is_blank(target.text) && !is_blank(source.text)) target.text = std::string(text::trim(source.text));
  auto fill = [](std::optional<std::string>& to, const std::optional<std::string>& from) {
    if (!has_text(to) && has_text(from)) to = std::string(text::trim(*from));
  };
  fill(target.component_id, source.component_id);
  fill(target.anchor_id, source.anchor_id);
  fill(target.version_id, source.version_id);
}

// Precedence runs from task.selection over task.selection_text to the prompt, field by field. A
// record with an anchor id but no text, for example, takes its text from the prompt and keeps its
// own anchor id.
std::optional<runtimeapi::TaskSelection> extract_selection(const runtimeapi::Task& task) {
  runtimeapi::TaskSelection sel;
  if (task.selection) merge_selection(sel, *task.selection);
  if (is_blank(sel.text) && has_text(task.selection_text))
    sel.text = std::string(text::trim(*task.selection_text));
  const runtimeapi::TaskSelection from_prompt = prompt_selection(task.prompt);
  if (!is_blank(from_prompt.text) || has_text(from_prompt.component_id) || has_text(from_prompt.anchor_id) ||
      has_text(from_prompt.version_id))
    merge_selection(sel, from_prompt);
  // A version id alone points at no place in the document, so it makes no selection; text or one
  // of the other two ids is enough.
  if (is_blank(sel.text) && !has_text(sel.component_id) && !has_text(sel.anchor_id)) return std::nullopt;
  return sel;
}

// A line that opens with a role word starts a turn. "Human: hi", "there", "Agent: hello" become a
// user turn of two lines and the assistant turn hello. Lines before the first role word are
// dropped.
std::vector<ChatTurn> parse_chat_history_block(std::string_view block) {
  std::vector<ChatTurn> turns;
  std::optional<std::string> role;
  std::vector<std::string> content;
  // Closes the turn in progress. It has to run before role changes, because it stores the
  // collected lines under the current role. A role line without any text after it leaves no turn.
  auto finish = [&] {
    if (!role) return;
    const std::string joined = join(content, "\n");
    const std::string_view body = text::trim(joined);
    if (!body.empty()) turns.push_back(ChatTurn{*role, std::string(body)});
    content.clear();
  };
  for (std::string_view line : split_lines(block)) {
    const std::string_view trimmed = text::trim(line);
    const std::string lower = ascii_lower(trimmed);
    std::optional<std::string> starts;
    if (starts_with_any(lower, {"user:", "human:"}))
      starts = "user";
    else if (starts_with_any(lower, {"assistant:", "agent:", "model:"}))
      starts = "assistant";
    if (!starts) {
      // Continuation lines keep their indentation, which matters for code inside a message.
      if (role) content.emplace_back(line);
      continue;
    }
    finish();
    role = starts;
    const std::string_view first = text::trim(trimmed.substr(trimmed.find(':') + 1));
    if (!first.empty()) content.emplace_back(first);
  }
  // No role line follows the last turn, so it is closed here; without this call it would be lost.
  finish();
  return turns;
}

// Turns from the record come before those from the prompt. Having none gives nullopt and not an
// empty list, so build_agent_prompt writes a false flag and no block.
std::optional<std::vector<ChatTurn>> extract_chat_history(const runtimeapi::Task& task) {
  std::vector<ChatTurn> turns;
  if (task.chat_history) turns = turns_from_record(*task.chat_history);
  for (const auto& [begin, end] : HISTORY_MARKERS) {
    if (auto block = extract_fenced_block(task.prompt, begin, end)) {
      for (auto& turn : parse_chat_history_block(*block)) turns.push_back(std::move(turn));
      break;
    }
  }
  if (turns.empty()) return std::nullopt;
  return turns;
}

std::string build_agent_prompt(TaskKind kind, const runtimeapi::Task& task) {
  // Both are read from the untouched prompt, because task_body removes the very blocks they come
  // from.
  const auto selection = extract_selection(task);
  const auto history = extract_chat_history(task);
  const std::string body =
      is_blank(task.prompt) ? default_body(kind, task.document_id) : task_body(task.prompt);

  std::string header = "===== QUILLORY DESKTOP TASK PROTOCOL =====\n";
  header += fmt::format("task_kind: {}\n", kind.wire_name());
  header += fmt::format("content_format: {}\n", kind == TaskKind::Chat ? "simple_markdown" : "plain_text");
  header += fmt::format("document_id: {}\n", one_line(task.document_id));
  header += optional_line("thread_id", task.thread_id);
  header += optional_line("base_version_hint", task.base_version_id);
  // The flags and the blocks further down hang on the same two optionals, so a true flag is always
  // followed by its block.
  header += fmt::format("selection_present: {}\n", selection ? "true" : "false");
  header += fmt::format("chat_history_present: {}\n", history ? "true" : "false");
  // These texts bring their own line feeds at both ends, so they are joined without separators.
  header += PROGRESS_BLOCK;
  header += kind_rules(kind);
  header += "===== END PROTOCOL =====";

  std::string out = fmt::format("{}\n\n===== TASK BODY =====\n{}\n===== END TASK BODY =====\n", header, body);
  if (history) {
    out +=
        "\n----- BEGIN CHAT HISTORY -----\n"
        "Prior turns in this conversation (oldest first). Continue the thread; do not restate the whole "
        "history in your reply.\n\n";
    // The role is user or assistant by now, and the content is trimmed, so one empty line parts
    // the turns.
    for (const auto& turn : *history) out += fmt::format("{}: {}\n\n", turn.role, text::trim(turn.content));
    out += "----- END CHAT HISTORY -----\n";
  }
  if (selection) {
    out +=
        "\n----- BEGIN OPTIONAL TEXT SELECTION -----\n"
        "This selection is optional focus context from the user's UI. Prefer it when helpful; the edit may "
        "still span the wider document when the request requires it. Do not invent a selection when this "
        "block is absent.\n\n";
    // A selection may have ids without text or text without ids, so each part is written only when
    // it is there. The text starts on a line of its own since it may span several, unlike the ids.
    out += optional_line("component_id", selection->component_id);
    out += optional_line("anchor_id", selection->anchor_id);
    out += optional_line("version_id", selection->version_id);
    if (!is_blank(selection->text)) out += fmt::format("selected_text:\n{}\n", text::trim(selection->text));
    out += "----- END OPTIONAL TEXT SELECTION -----\n";
  }
  return out;
}

}  // namespace quillory::task_protocol
