// Reading the agent back: progress markers, tool-call headlines, the document update's summary and new
// version id, and the reply the task's kind allows.
#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "worker/task_protocol.h"
#include "worker/task_protocol_text.h"

namespace quillory::task_protocol {

using namespace detail;

namespace {

// Kept in lower case because it is compared only with lowered text. Offsets found in the lowered
// copy are then used on the original line, so lowering has to keep the byte length, as changing
// ASCII letters alone does.
constexpr std::string_view MARKER = "quillory_progress:";

// Null for a missing key and for a value that is no object, so lookups can be chained on JSON of
// unknown shape. A member holding JSON null still gives a pointer. The pointer goes into the given
// value and lives no longer than it does.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The view goes into the JSON's own string, so the value must outlive it. A missing member, a
// member of another type and an empty string look the same to the caller.
std::string_view string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  return m && m->is_string() ? std::string_view(m->get_ref<const std::string&>()) : std::string_view();
}

// The value itself, or the JSON a string holds (null when it holds none).
nlohmann::json parsed_if_string(const nlohmann::json& value) {
  // Parsing runs with exceptions off: bad text gives a discarded value, in which member() finds
  // nothing, so callers need no error path of their own.
  if (!value.is_string()) return value;
  return nlohmann::json::parse(value.get_ref<const std::string&>(), nullptr, false);
}

bool is_ascii_word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// Tries the explicit name fields, then the raw input, then the title. The part after the last
// colon wins: "server: get_document" gives "get_document". Without a colon the title counts only
// if it has an underscore or is a single word, so "Read file" gives an empty name.
std::string tool_name_of(const nlohmann::json& u, std::string_view title) {
  for (auto key : {"name", "toolName", "tool_name"})
    if (auto v = text::trim(string_member(u, key)); !v.empty()) return std::string(v);
  const nlohmann::json* input = member(u, "rawInput");
  if (!input) input = member(u, "raw_input");
  if (input)
    for (auto key : {"name", "tool"})
      if (auto v = text::trim(string_member(*input, key)); !v.empty()) return std::string(v);
  const std::string_view trimmed_title = text::trim(title);
  if (const std::size_t colon = trimmed_title.rfind(':'); colon != std::string_view::npos) {
    if (auto after = text::trim(trimmed_title.substr(colon + 1)); !after.empty()) return std::string(after);
  }
  if (contains(trimmed_title, "_") || is_ascii_word(trimmed_title)) return std::string(trimmed_title);
  return {};
}

struct ToolHeadline {
  std::initializer_list<std::string_view> words;
  std::string_view headline;
};

// The first row with a word found anywhere in the name or title wins, so order matters:
// "get_document" is also part of "get_document_outline" and has to stay below the longer names, or
// every such call would read "Reading document".
const std::array<ToolHeadline, 10> TOOL_HEADLINES = {{
    {{"list_document_comments", "get_document_comment", "comment_thread"}, "Reading comments"},
    {{"get_document_outline", "outline"}, "Reading outline"},
    {{"get_document_version"}, "Reading version"},
    {{"get_document_catalog", "catalog"}, "Reading catalog"},
    {{"get_document_component"}, "Reading component"},
    {{"list_document_versions"}, "Listing versions"},
    {{"update_document"}, "Updating document"},
    {{"publish_document"}, "Publishing document"},
    {{"get_document"}, "Reading document"},
    {{"list_documents"}, "Listing documents"},
}};

// A publish call counts by its tool name only, an update call by its name or its title.
bool is_document_tool(const nlohmann::json& u, std::string_view tool_name) {
  const std::string name = ascii_lower(tool_name);
  const std::string title = ascii_lower(string_member(u, "title"));
  return contains(name, "update_document") || contains(title, "update_document") ||
         contains(name, "publish_document");
}

// A summary that belongs to a document write: from a document tool, or next to a document's id or body.
std::optional<std::string> counted_summary(const nlohmann::json& v, bool document_tool) {
  // Other tools may have a "summary" field of their own; without this check it would be reported
  // as the summary of a document change.
  if (!document_tool && !member(v, "document_id") && !member(v, "markdown")) return std::nullopt;
  return summary_from_value(v);
}

// Chat text is cut at the last line feed or sentence end inside the cap.
std::string cut_at_end(std::string_view text, std::size_t cap_chars, std::string_view ends,
                       std::size_t min_at) {
  // The cap counts characters while min_at is a byte index into the head. The ends passed in are
  // ASCII, so cutting just after one cannot split a UTF-8 character. An end before min_at would
  // leave too little text, so the full head with an ellipsis is used instead.
  const std::string head = text::first_chars(text, cap_chars);
  const std::size_t at = head.find_last_of(ends);
  if (at != std::string::npos && at >= min_at)
    return std::string(text::trim_end(std::string_view(head).substr(0, at + 1)));
  return fmt::format("{}…", text::trim(head));
}

}  // namespace

std::string clamp_headline(std::string_view text) {
  // Blank text gives an empty string, which the marker parsers below treat as no headline.
  std::vector<std::string> all = words(text);
  if (all.size() > 5) all.resize(5);
  return join(all, " ");
}

std::optional<std::string> parse_progress_line(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  // The test ignores case but the headline keeps its own: "Quillory_Progress: Reading the whole
  // draft right now" gives "Reading the whole draft right".
  if (trimmed.empty() || !ascii_lower(trimmed).starts_with(MARKER)) return std::nullopt;
  std::string headline = clamp_headline(trimmed.substr(MARKER.size()));
  if (headline.empty()) return std::nullopt;
  return headline;
}

std::optional<std::string> parse_progress_from_text(std::string_view text) {
  std::optional<std::string> last;
  for (std::string_view line : split_lines(text)) {
    std::optional<std::string> found = parse_progress_line(line);
    if (!found) {
      // Reached when the line does not start with a marker, as when prose runs into it:
      // "Done.QUILLORY_PROGRESS: Reading outline" gives "Reading outline".
      const std::size_t at = ascii_lower(line).find(MARKER);
      if (at != std::string::npos) {
        std::string headline = clamp_headline(line.substr(at + MARKER.size()));
        if (!headline.empty()) found = std::move(headline);
      }
    }
    // A marker with nothing behind it leaves the earlier headline in place.
    if (found) last = std::move(found);
  }
  return last;
}

// A line that starts with a marker goes entirely; one with a marker further in keeps the text
// before it, so "Draft saved. QUILLORY_PROGRESS: Writing" becomes "Draft saved." Empty lines
// between others stay, which keeps the paragraphs of a chat reply apart.
std::string strip_progress_markers(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view line : split_lines(text)) {
    const std::string lower = ascii_lower(line);
    if (ascii_lower(text::trim(line)).starts_with(MARKER)) continue;
    const std::size_t at = lower.find(MARKER);
    if (at == std::string::npos) {
      kept.emplace_back(line);
      continue;
    }
    const std::string_view before = text::trim_end(line.substr(0, at));
    if (!before.empty()) kept.emplace_back(before);
  }
  return std::string(text::trim(join(kept, "\n")));
}

std::string headline_from_tool(std::string_view name, std::string_view title) {
  // Name and title are searched as one text, so a known tool is recognised from either. Only an
  // unknown tool falls back to its title, then to its name with underscores as spaces.
  const std::string both = ascii_lower(fmt::format("{} {}", name, title));
  for (const auto& row : TOOL_HEADLINES)
    for (auto word : row.words)
      if (contains(both, word)) return std::string(row.headline);
  if (!is_blank(title)) return clamp_headline(title);
  if (!is_blank(name)) {
    std::string spaced(name);
    for (char& c : spaced)
      if (c == '_') c = ' ';
    return clamp_headline(spaced);
  }
  return "Working";
}

std::optional<SessionUpdateProgress> progress_from_session_update(const nlohmann::json& params) {
  const nlohmann::json* inner = member(params, "update");
  // Accepts both the notification's params with the update nested inside and the bare update.
  const nlohmann::json& u = inner ? *inner : params;
  const nlohmann::json* kind_value = member(u, "sessionUpdate");
  if (!kind_value || !kind_value->is_string()) return std::nullopt;
  const std::string& kind = kind_value->get_ref<const std::string&>();

  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const nlohmann::json* content = member(u, "content");
    const nlohmann::json* text_value = content ? member(*content, "text") : nullptr;
    if (!text_value) text_value = member(u, "text");
    if (!text_value || !text_value->is_string()) return std::nullopt;
    auto headline = parse_progress_from_text(text_value->get_ref<const std::string&>());
    if (!headline) return std::nullopt;
    return SessionUpdateProgress{"progress", std::move(*headline), {}, std::nullopt, std::nullopt};
  }
  if (!kind.starts_with("tool_")) return std::nullopt;

  const std::string status = ascii_lower(string_member(u, "status"));
  const std::string_view title = string_member(u, "title");
  SessionUpdateProgress out;
  // The name comes first because the summary, the version id and the headline are all derived from
  // it.
  out.tool_name = tool_name_of(u, title);
  out.update_summary = extract_update_document_summary(u, out.tool_name);
  out.version_id = extract_update_document_version_id(u, out.tool_name);
  out.headline = headline_from_tool(out.tool_name, title);
  // A tool named "__" with no title turns into blanks and has no headline. Such an update is
  // dropped unless it still carries a result.
  if (out.headline.empty()) {
    if (!out.update_summary && !out.version_id) return std::nullopt;
    out.headline = "Updating document";
  }
  // A failed call is done too, but it never brings a version id, since that needs a successful
  // status.
  out.phase = status == "completed" || status == "failed" ? "tool_done" : "tool";
  return out;
}

// Expects a trimmed line and its lowered copy, as only the start is compared. The space ending
// many of the phrases keeps whole words apart: "i read " does not match "i readily agree".
bool is_plan_or_tool_narration(std::string_view lower, std::string_view line) {
  return starts_with_any(lower, {"i'll ",
                                 "i will ",
                                 "i used ",
                                 "i read ",
                                 "i am going to ",
                                 "i'm going to ",
                                 "i looked ",
                                 "i checked ",
                                 "i found ",
                                 "i called ",
                                 "i fetched ",
                                 "let me ",
                                 "trying ",
                                 "fetching ",
                                 "loading ",
                                 "calling ",
                                 "using the quillory",
                                 "using quillory",
                                 "reading document",
                                 "here is what i did",
                                 "here's what i did",
                                 "what i did",
                                 "actions taken"}) ||
         line.starts_with("QUILLORY_PROGRESS:");
}

std::optional<std::string> summary_from_value(const nlohmann::json& value) {
  // Trimming comes before the cap of 1000, so outer blanks do not use it up and a blank summary
  // counts as none.
  const std::string_view summary = text::trim(string_member(value, "summary"));
  if (summary.empty()) return std::nullopt;
  return text::first_chars(summary, 1000);
}

std::optional<std::string> extract_update_document_summary(const nlohmann::json& update,
                                                           std::string_view tool_name) {
  const bool document_tool = is_document_tool(update, tool_name);
  // The first key that yields a summary wins. Arguments may arrive as a JSON string, in which case
  // the direct look finds nothing and the parsed form is tried.
  for (auto key : {"rawInput", "raw_input", "input", "arguments", "content"}) {
    const nlohmann::json* v = member(update, key);
    if (!v) continue;
    if (auto s = counted_summary(*v, document_tool)) return s;
    if (v->is_string())
      if (auto s = counted_summary(parsed_if_string(*v), document_tool)) return s;
  }
  // The update's own top-level summary is the last resort, and only for a document tool.
  if (document_tool) return summary_from_value(update);
  return std::nullopt;
}

std::optional<std::string> envelope_version(const nlohmann::json& output) {
  const nlohmann::json* is_error = member(output, "isError");
  // Success has to be stated: a result without a boolean isError gives no version, just like one
  // where it is true.
  if (!is_error || !is_error->is_boolean() || is_error->get<bool>()) return std::nullopt;
  const nlohmann::json* structured = member(output, "structuredContent");
  const nlohmann::json* proposal = structured ? member(*structured, "proposal") : nullptr;
  if (!proposal || !proposal->is_object()) return std::nullopt;
  const std::string_view id = text::trim(string_member(*proposal, "version_id"));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> extract_update_document_version_id(const nlohmann::json& update,
                                                              std::string_view tool_name) {
  // Narrower than is_document_tool: a publish call can give a summary but no version id.
  if (!contains(ascii_lower(tool_name), "update_document") &&
      !contains(ascii_lower(string_member(update, "title")), "update_document"))
    return std::nullopt;
  const std::string status = ascii_lower(text::trim(string_member(update, "status")));
  if (status != "success" && status != "completed") return std::nullopt;
  for (auto key : {"rawOutput", "raw_output", "output"}) {
    const nlohmann::json* v = member(update, key);
    if (!v) continue;
    if (auto id = envelope_version(parsed_if_string(*v))) return id;
  }
  return std::nullopt;
}

std::string finalize_plain_reply(std::string_view text, SummarySide side) {
  std::string_view kept = text::trim(text);
  if (kept.empty()) return {};
  // The starred forms come first because "**Summary:**" also contains "Summary:", and matching the
  // short form would leave stars behind at the cut. The list's order decides, not the position in
  // the text.
  for (auto marker : {"**Summary:**", "**Summary**:", "Summary:", "SUMMARY:"}) {
    const std::size_t at = kept.find(marker);
    if (at == std::string_view::npos) continue;
    if (side == SummarySide::Before) {
      kept = text::trim(kept.substr(0, at));
      break;
    }
    const std::string_view after = text::trim(kept.substr(at + std::string_view(marker).size()));
    // A marker with nothing behind it is passed over and the next form tried; if none fits, the
    // whole text stays.
    if (!after.empty()) {
      kept = after;
      break;
    }
  }
  std::vector<std::string> lines;
  for (std::string_view raw : split_lines(kept)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    if (is_plan_or_tool_narration(ascii_lower(line), line) || starts_with_any(line, {"###", "## ", "# "}))
      continue;
    // Stars are removed at the ends of the line only: in "**Done**" the first other character is
    // at 2 and the last at 5, which leaves "Done". A line of stars alone is dropped.
    const std::size_t first = line.find_first_not_of('*');
    if (first == std::string_view::npos) continue;
    const std::string_view unstarred = text::trim(line.substr(first, line.find_last_not_of('*') - first + 1));
    if (!unstarred.empty()) lines.emplace_back(unstarred);
  }
  if (lines.empty()) return side == SummarySide::After ? collapse_white_space(kept) : std::string();
  const std::string reply = collapse_white_space(join(lines, " "));
  if (text::char_count(reply) <= 600) return reply;
  const std::string head = text::first_chars(reply, 600);
  const std::size_t at = head.find_last_of(".!?");
  // A sentence end counts only beyond byte 80, so an early full stop cannot shrink a long reply to
  // a few words.
  if (at != std::string::npos && at > 80) return head.substr(0, at + 1);
  return fmt::format("{}…", text::trim(head));
}

std::string finalize_chat_text(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return {};
  std::vector<std::string> lines;
  bool in_fence = false;
  for (std::string_view raw : split_lines(trimmed)) {
    const std::string_view line = text::trim_end(raw);
    const std::string_view test = text::trim(line);
    // The fence lines are kept and flip the state. Inside a fence no filter runs, so code lines
    // starting with "#" or "let me" survive; an unclosed fence protects the rest of the text.
    if (test.starts_with("```")) {
      lines.emplace_back(line);
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) {
      lines.emplace_back(line);
      continue;
    }
    if (test.empty()) {
      // Looks at the last kept line, so dropping narration between two empty lines does not leave
      // a double gap.
      if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
      continue;
    }
    if (is_plan_or_tool_narration(ascii_lower(test), test)) continue;
    if (test.starts_with("#")) {
      const std::size_t text_at = test.find_first_not_of('#');
      const std::string_view heading =
          text_at == std::string_view::npos ? "" : text::trim(test.substr(text_at));
      if (!heading.empty()) lines.emplace_back(heading);
      continue;
    }
    // Only the end was trimmed, so the indentation of nested lists is kept.
    lines.emplace_back(line);
  }
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Fenced blocks keep their empty lines, but never more than two in a row anywhere.
  std::vector<std::string> limited;
  std::size_t empty_run = 0;
  for (auto& line : lines) {
    empty_run = line.empty() ? empty_run + 1 : 0;
    if (empty_run <= 2) limited.push_back(std::move(line));
  }
  const std::string reply(text::trim(join(limited, "\n")));
  if (text::char_count(reply) <= 8000) return reply;
  // The line feed is among the ends here because chat replies keep their lines, while plain
  // replies are joined into one.
  return cut_at_end(reply, 8000, "\n.!?", 201);
}

std::string finalize_user_message(TaskKind kind, std::string_view text) {
  // Markers go first, since the later filters recognise one only at the start of a line and in
  // upper case.
  const std::string t = strip_progress_markers(text);
  switch (kind.value) {
    case TaskKind::UpdateDocument:
    case TaskKind::CreateDocument:
      return finalize_plain_reply(t, SummarySide::Before);
    case TaskKind::Chat:
      return finalize_chat_text(t);
    case TaskKind::AnswerComment:
      return finalize_plain_reply(t, SummarySide::After);
  }
  // A value outside the four enumerators is treated like a document task.
  return finalize_plain_reply(t, SummarySide::Before);
}

}  // namespace quillory::task_protocol
