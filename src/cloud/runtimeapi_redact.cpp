#include "cloud/runtimeapi_redact.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/text.h"

namespace quillory::runtimeapi {

namespace {

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool in(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}
bool is_token_char(char c) {
  return is_letter(c) || is_digit(c) || in(c, "+-./=_~");
}
bool is_space(char c) {
  return in(c, "\t\n\f\r ");
}
bool is_url_end(char c) {
  return is_space(c) || in(c, "\"'<>");
}
bool is_path_end(char c) {
  return is_space(c) || in(c, "\"')<>]}");
}
bool is_value_end(char c) {
  return is_space(c) || in(c, "),;>]}");
}
bool is_path_lead_in(char c) {
  return is_space(c) || in(c, "\"'(,:;<=>[`{");
}
bool is_first_segment_char(char c) {
  return is_letter(c) || is_digit(c) || in(c, "-._");
}
// A letter, digit or "_" right before a URL or token prefix makes it part of a longer word.
bool is_word_byte(char c) {
  return is_letter(c) || is_digit(c) || c == '_';
}
bool is_quote(char c) {
  return c == '"' || c == '\'';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ci(std::string_view s, std::size_t p, std::string_view word) {
  if (s.size() - p < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(s[p + i]) != word[i]) return false;
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

class Scrubber {
 public:
  explicit Scrubber(std::string_view s) : s_(s) { out_.reserve(s.size()); }

  std::string run() {
    while (p_ < s_.size()) {
      if (mcp_url() || token() || path()) continue;
      copy_char();
    }
    return std::move(out_);
  }

 private:
  char prev() const { return p_ == 0 ? '\0' : s_[p_ - 1]; }
  bool at_start() const { return p_ == 0; }

  void replace_until(std::size_t end, std::string_view marker) {
    out_ += marker;
    p_ = end;
  }

  // One byte at a time: every rule starts at an ASCII byte, which is never inside a UTF-8 sequence, and a
  // stray lead byte must not carry the first byte of a token or URL past the rules.
  void copy_char() {
    out_.push_back(s_[p_]);
    ++p_;
  }

  // The URL rule is tried at every "http" of the text; both look-aheads below are remembered, so that a
  // text made of many URLs that do not apply is still read once.
  bool mcp_url() {
    if (!at_start() && is_word_byte(prev())) return false;
    if (!starts_with_ci(s_, p_, "https://") && !starts_with_ci(s_, p_, "http://") &&
        !starts_with_ci(s_, p_, "mcp://"))
      return false;
    const std::size_t end = url_end();
    const std::size_t mcp = next_mcp();
    if (mcp == std::string_view::npos || mcp + 4 > end) return false;
    replace_until(with_credential(p_, end), "[redacted url]");
    return true;
  }

  // The first URL-end character at or after p. Valid for every p up to the one found, because there is
  // none between the position it was searched from and it.
  std::size_t url_end() {
    if (!url_end_ || *url_end_ < p_) {
      std::size_t q = p_;
      while (q < s_.size() && !is_url_end(s_[q])) ++q;
      url_end_ = q;
    }
    return *url_end_;
  }

  // The first "/mcp" (any case) at or after p, or npos; remembered like the URL end.
  std::size_t next_mcp() {
    if (!mcp_at_ || (*mcp_at_ != std::string_view::npos && *mcp_at_ < p_)) {
      std::size_t q = p_;
      while (q < s_.size() && !starts_with_ci(s_, q, "/mcp")) ++q;
      mcp_at_ = q < s_.size() ? q : std::string_view::npos;
    }
    return *mcp_at_;
  }

  std::size_t token_run(std::size_t from) const {
    while (from < s_.size() && is_token_char(s_[from])) ++from;
    return from;
  }

  // Only a word character before p joins the text to an identifier: after "=", "/", "." and the like a
  // token is a value of its own ("export X_TOKEN=qy_at_…", "path/qy_task_1"). A key only needs to start
  // a word part, so "client_secret: x" is read as a key.
  bool token() {
    if (!at_start() && is_word_byte(prev())) return key_and_value();
    static constexpr std::array<std::string_view, 6> PREFIXES = {"qy_live_",    "qy_at_",   "qy_rt_",
                                                                 "qy_session_", "qy_task_", "lph_"};
    for (auto prefix : PREFIXES) {
      if (!starts_with_ci(s_, p_, prefix)) continue;
      std::size_t end = token_run(p_ + prefix.size());
      if (end == p_ + prefix.size()) return false;  // a bare prefix is no token; only the path rule remains
      replace_until(with_credential(p_ + 1, end), "[redacted token]");
      return true;
    }
    if (starts_with_ci(s_, p_, "bearer")) {
      if (auto end = bearer_end(p_); end && *end > skip_space(p_ + 6)) {
        replace_until(with_credential(p_ + 1, *end), "[redacted token]");
        return true;
      }
    }
    return key_and_value();
  }

  // Where the token after "bearer" at q ends: blanks, then a run of token characters (possibly empty);
  // nullopt without a blank. "Bearer Bearer x", as misconfigured clients send it, is one credential: the
  // run does not stop at a second "bearer".
  std::optional<std::size_t> bearer_end(std::size_t q) const {
    std::size_t start = skip_space(q + 6);
    if (start == q + 6) return std::nullopt;
    std::size_t end = token_run(start);
    while (end - start == 6 && starts_with_ci(s_, start, "bearer")) {
      const std::size_t next = skip_space(end);
      if (next == end || token_run(next) == next) break;
      start = next;
      end = token_run(next);
    }
    return end;
  }

  static constexpr std::array<std::string_view, 10> KEYS = {
      "token",       "secret",         "api_key",      "api-key",       "mcp_credential",
      "claim_token", "session_handle", "access_token", "refresh_token", "authorization"};

  bool key_and_value() {
    if (!at_start() && (is_letter(prev()) || is_digit(prev()))) return false;
    for (auto key : KEYS) {
      if (!starts_with_ci(s_, p_, key)) continue;
      if (auto end = key_value_end(p_ + key.size())) {
        replace_until(with_credential(p_ + 1, *end), "[redacted token]");
        return true;
      }
    }
    return false;
  }

  // A quote possibly preceded by backslashes, starting at q; returns the position after the quote.
  std::optional<std::size_t> escaped_quote(std::size_t q) const {
    while (q < s_.size() && s_[q] == '\\') ++q;
    if (q < s_.size() && is_quote(s_[q])) return q + 1;
    return std::nullopt;
  }

  std::size_t skip_space(std::size_t q) const {
    while (q < s_.size() && is_space(s_[q])) ++q;
    return q;
  }

  std::optional<std::size_t> key_value_end(std::size_t q) const {
    if (auto after = escaped_quote(q)) q = *after;
    q = skip_space(q);
    if (auto after = escaped_quote(q)) q = skip_space(*after);
    if (q >= s_.size() || (s_[q] != '=' && s_[q] != ':')) return std::nullopt;
    q = skip_space(q + 1);

    std::size_t backslashes = 0;
    while (q + backslashes < s_.size() && s_[q + backslashes] == '\\') ++backslashes;
    const bool quoted = q + backslashes < s_.size() && is_quote(s_[q + backslashes]);
    char quote = 0;
    std::size_t value = q;
    if (quoted) {
      quote = s_[q + backslashes];
      value = q + backslashes + 1;
    }

    if (starts_with_ci(s_, value, "bearer") && value + 6 < s_.size() && is_space(s_[value + 6]))
      return bearer_end(value);

    if (quoted) {
      if (value >= s_.size()) return std::nullopt;  // the opening quote ends the input
      for (std::size_t i = value; i < s_.size(); ++i) {
        if (s_[i] != quote) continue;
        std::size_t run = 0;
        while (run < i - value && s_[i - 1 - run] == '\\') ++run;
        if (run != backslashes) continue;
        if (i + 1 == s_.size() || is_value_end(s_[i + 1])) return i + 1;
      }
      return s_.size();
    }
    std::size_t end = value;
    while (end < s_.size() && !is_value_end(s_[end])) ++end;
    if (end == value) return std::nullopt;
    return end;
  }

  bool path() {
    const std::size_t n = s_.size();
    bool starts = false;
    const char c = s_[p_];
    if (c == '~' && p_ + 1 < n && (s_[p_ + 1] == '/' || s_[p_ + 1] == '\\')) {
      starts = true;
    } else if (is_letter(c) && p_ + 2 < n && s_[p_ + 1] == ':' && (s_[p_ + 2] == '\\' || s_[p_ + 2] == '/')) {
      starts = true;
    } else if (c == '\\' && p_ + 1 < n && s_[p_ + 1] == '\\') {
      starts = true;
    } else if (c == '/' && (at_start() || is_path_lead_in(prev()))) {
      std::size_t q = p_ + 1;
      while (q < n && is_first_segment_char(s_[q])) ++q;
      starts = q > p_ + 1 && q + 1 < n && s_[q] == '/' && !is_path_end(s_[q + 1]) && s_[q + 1] != '/';
    }
    if (!starts) return false;
    std::size_t end = p_;
    while (end < n && !is_path_end(s_[end])) ++end;
    replace_until(with_credential(p_, end), "[redacted path]");
    return true;
  }

  // How deep credentials inside credentials are followed ("C:\\a\\token=-bearer x" is three levels): every
  // level reads its bytes once more, so a text made to nest without end costs a fixed multiple of its
  // length.
  static constexpr int MAX_NESTING = 4;

  // Where a bearer or key-and-value credential that starts at q ends by the rules of token(), taking
  // along, `depth` levels deep, any credential its value runs into.
  std::optional<std::size_t> credential_at(std::size_t q, int depth) const {
    const char before = q == 0 ? '\0' : s_[q - 1];
    if (q > 0 && (is_letter(before) || is_digit(before))) return std::nullopt;
    std::optional<std::size_t> end;
    if (before != '_' && starts_with_ci(s_, q, "bearer"))
      if (auto run_end = bearer_end(q); run_end && *run_end > skip_space(q + 6)) end = run_end;
    for (std::size_t k = 0; !end && k < KEYS.size(); ++k)
      if (starts_with_ci(s_, q, KEYS[k])) end = key_value_end(q + KEYS[k].size());
    if (!end || depth == 0) return end;
    return with_credential(q + 1, *end, depth - 1);
  }

  // A span that is replaced (a URL, a path, a credential's value) ends at a blank or a quote, which may lie
  // inside another credential it runs into ("~/notes/token: x", "\\\\host\\bearer x", "token=-bearer x"):
  // the span then takes the rest of that credential along, or its value would be left in the clear.
  std::size_t with_credential(std::size_t from, std::size_t end, int depth = MAX_NESTING) const {
    for (std::size_t q = from; q < end; ++q) {
      const auto credential = credential_at(q, depth);
      if (!credential) continue;
      end = std::max(end, *credential);
      q = std::max(q, *credential - 1);
    }
    return end;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::string out_;
  std::optional<std::size_t> url_end_;
  std::optional<std::size_t> mcp_at_;
};

std::string kept_text(const nlohmann::json& v, std::size_t cap) {
  return redact_success_text(v.get_ref<const std::string&>(), cap);
}

}  // namespace

std::string redact_success_text(std::string_view text, std::size_t cap) {
  std::string out = Scrubber(text).run();
  if (cap == 0) return {};
  if (text::char_count(out) > cap) return text::first_chars(out, cap - 1) + "…";
  return out;
}

nlohmann::json sanitize_success_result(const nlohmann::json& result) {
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 15> TEXTS = {{
      {"agent_text", 4000},
      {"user_response", 4000},
      {"message", 4000},
      {"update_summary", 1000},
      {"version_summary", 1000},
      {"headline", 256},
      {"stop_reason", 256},
      {"content_format", 256},
      {"kind", 256},
      {"task_kind", 256},
      {"session_depth", 256},
      {"outcome", 256},
      {"document_id", 256},
      {"version_id", 256},
      {"thread_id", 256},
  }};
  nlohmann::json out = nlohmann::json::object();
  if (!result.is_object()) return out;
  for (auto [key, cap] : TEXTS)
    if (auto it = result.find(key); it != result.end() && it->is_string())
      out[std::string(key)] = kept_text(*it, cap);
  for (std::string_view key : {"document_updated", "document_refreshed", "selection_present"})
    if (auto it = result.find(key); it != result.end() && it->is_boolean()) out[std::string(key)] = *it;
  if (auto it = result.find("tools_used"); it != result.end() && it->is_array()) {
    auto tools = nlohmann::json::array();
    for (const auto& tool : *it)
      if (tool.is_string()) tools.push_back(kept_text(tool, 256));
    out["tools_used"] = std::move(tools);
  }
  return out;
}

nlohmann::json sanitize_failure_result(const nlohmann::json& result) {
  nlohmann::json out = nlohmann::json::object();
  if (!result.is_object()) return out;
  for (std::string_view key : {"document_id", "session_depth"})
    if (auto it = result.find(key); it != result.end() && it->is_string())
      out[std::string(key)] = kept_text(*it, 256);
  auto updated = result.find("document_updated");
  const bool was_updated = updated != result.end() && updated->is_boolean() && updated->get<bool>();
  if (updated != result.end() && updated->is_boolean()) out["document_updated"] = *updated;
  if (auto it = result.find("version_id"); was_updated && it != result.end() && it->is_string())
    out["version_id"] = kept_text(*it, 256);
  return out;
}

std::string sanitize_completion_error(std::string_view error) {
  const std::string e = lowered(error);
  auto has = [&](std::string_view w) { return e.find(w) != std::string::npos; };
  if (has("unknown agent profile")) return "unknown agent profile";
  if (has("not published")) return "agent profile not published";
  if (has("unknown capability")) return "unknown agent capability";
  if (has("writer") && has("capability")) return "unsupported agent capability";
  if (has("outside the workspace scope")) return "workspace outside configured scope";
  if (has("workspace") && (has("no longer exists") || has("unavailable"))) return "workspace unavailable";
  if (has("idle") && has("timeout")) return "agent idle timeout";
  if (has("model") || has("effort")) return "agent model selection failed";
  if (has("harness") && has("ready")) return "agent harness not ready";
  if (has("claim_token") || has("claim token")) return "task claim is invalid";
  return "agent execution failed";
}

}  // namespace quillory::runtimeapi
