// Generated inputs for what the cloud sends and what goes up to it: MCP reply bodies, runtime API records,
// and the upload scrubber that keeps credentials out of task results.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "base/json.h"
#include "base/property_support.h"
#include "base/text.h"
#include "cloud/mcp.h"
#include "cloud/runtimeapi_records.h"
#include "cloud/runtimeapi_redact.h"

namespace quillory {
namespace {

namespace ps = property_support;
using Json = nlohmann::json;

// ---- the upload scrubber ----

constexpr std::string_view TOKEN_CHARS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-./=_~";

// A secret nobody would write by chance: token characters around a fixed core, which is what is looked for
// in the scrubbed text.
constexpr std::string_view CORE = "Zq9Xj7Wv";

rc::Gen<std::string> token_run() {
  return rc::gen::container<std::string>(rc::gen::elementOf(TOKEN_CHARS));
}

std::string secret_body() {
  return *token_run() + std::string(CORE) + *token_run();
}

std::string some_white() {
  return *rc::gen::container<std::string>(*rc::gen::inRange<std::size_t>(0, 3),
                                          rc::gen::element(' ', '\t', '\n', '\r', '\f'));
}

// A quote, possibly escaped as JSON text inside a JSON string would have it.
std::string maybe_quote() {
  if (*rc::gen::arbitrary<bool>()) return "";
  return std::string(*rc::gen::inRange<std::size_t>(0, 3), '\\') + *rc::gen::element<std::string>("\"", "'");
}

// One credential in each shape the scrubber knows, holding the core.
std::string planted_secret() {
  switch (*rc::gen::inRange(0, 3)) {
    case 0: {
      const auto prefix =
          *rc::gen::element<std::string>("qy_live_", "qy_at_", "qy_rt_", "qy_session_", "qy_task_", "lph_");
      return ps::any_case(prefix) + secret_body();
    }
    case 1:
      return ps::any_case("bearer") +
             *rc::gen::container<std::string>(*rc::gen::inRange<std::size_t>(1, 3),
                                              rc::gen::element(' ', '\t', '\n')) +
             secret_body();
    default: {
      const auto key = *rc::gen::element<std::string>("token", "secret", "api_key", "api-key",
                                                      "mcp_credential", "claim_token", "session_handle",
                                                      "access_token", "refresh_token", "authorization");
      std::string out = ps::any_case(key) + maybe_quote() + some_white() + maybe_quote() + some_white() +
                        *rc::gen::element<std::string>("=", ":") + some_white();
      // The value: bare up to a value end, quoted with any escape depth, or a bearer credential.
      switch (*rc::gen::inRange(0, 3)) {
        case 0: {
          const auto value = *rc::gen::container<std::string>(rc::gen::suchThat(ps::any_byte(), [](char c) {
            return std::string_view("\t\n\f\r ),;>]}").find(c) == std::string_view::npos;
          }));
          return out + value + std::string(CORE);
        }
        case 1: {
          const std::string escapes(*rc::gen::inRange<std::size_t>(0, 3), '\\');
          const char quote = *rc::gen::element('"', '\'');
          const auto inside = *rc::gen::container<std::string>(
              rc::gen::suchThat(ps::any_byte(), [quote](char c) { return c != quote && c != '\\'; }));
          return out + escapes + quote + inside + std::string(CORE) + escapes + quote;
        }
        default:
          return out + ps::any_case("bearer") + " " + secret_body();
      }
    }
  }
}

// Text around the secret: bytes of any value, and pieces of the other rules (URLs, paths, quotes, keys).
rc::Gen<std::string> surrounding() {
  return rc::gen::map(
      rc::gen::container<std::vector<std::string>>(rc::gen::oneOf(
          rc::gen::map(ps::any_byte(), [](char c) { return std::string(1, c); }),
          rc::gen::element<std::string>("https://", "http://h/mcp", "mcp://", "/mcp", "/a/b", "~/", "C:\\",
                                        "\\\\", "token", "token=", "bearer ", "qy_at_", "\"", "'", "\\\"",
                                        "=", ": ", " ", "\n", "é", "\xE2\x80\xAE"))),
      [](const std::vector<std::string>& pieces) {
        std::string out;
        for (const auto& p : pieces) out += p;
        return out;
      });
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Generated text, then a credential. A credential glued to a word before it ("abcqy_at_...") is part of
// that word, not a credential, so a byte that ends words comes between.
std::string text_then_secret() {
  std::string before = *surrounding();
  if (!before.empty() && is_word_byte(before.back()))
    before += *rc::gen::suchThat(ps::any_byte(), [](char c) { return !is_word_byte(c); });
  return before + planted_secret();
}

RC_GTEST_PROP(RedactProperty, APlantedCredentialNeverSurvives, ()) {
  const std::string text = text_then_secret() + *surrounding();
  const std::string out = runtimeapi::redact_success_text(text, 1'000'000);
  RC_LOG() << text::quoted(text) << " -> " << text::quoted(out) << "\n";
  RC_ASSERT(out.find(CORE) == std::string::npos);
}

// Shrunk cases the property above found: a replaced span (a path, a URL, a credential's value) that ended
// at a blank or quote inside a credential left that credential's value behind.
TEST(RedactExamples, CredentialsThatASpanRunsIntoGoWithIt) {
  using namespace std::string_view_literals;
  for (std::string_view text : std::initializer_list<std::string_view>{
           "\\\\bearer\nZq9Xj7Wv"sv, "bearer bearer\nZq9Xj7Wv", "token=\0bearer\nZq9Xj7Wv"sv,
           "C:\\token=#bearer Zq9Xj7Wv", "qy_at_+bearer\tZq9Xj7Wv", "~/notes/token: Zq9Xj7Wv",
           "see https://h/mcp/token= Zq9Xj7Wv"}) {
    const std::string out = runtimeapi::redact_success_text(text, 4000);
    EXPECT_EQ(out.find(CORE), std::string::npos) << text::quoted(text) << " -> " << out;
  }
}

RC_GTEST_PROP(RedactProperty, ScrubbingTwiceGivesTheSameTextAsOnce, ()) {
  const std::string text = (*rc::gen::arbitrary<bool>() ? text_then_secret() : "") + *surrounding();
  const std::string once = runtimeapi::redact_success_text(text, 1'000'000);
  RC_ASSERT(runtimeapi::redact_success_text(once, 1'000'000) == once);
}

RC_GTEST_PROP(RedactProperty, OutputIsNeverLongerThanTheCap, ()) {
  const std::string text = *rc::gen::oneOf(surrounding(), ps::any_bytes());
  const auto cap = *rc::gen::inRange<std::size_t>(0, 300);
  const std::string out = runtimeapi::redact_success_text(text, cap);
  RC_ASSERT(text::char_count(out) <= cap);
  // Cutting works on whole characters: valid text stays valid.
  if (text::is_valid_utf8(text)) RC_ASSERT(text::is_valid_utf8(out));
}

RC_GTEST_PROP(RedactProperty, SanitizedResultsKeepOnlyScrubbedAllowedKeys, ()) {
  Json result = Json::object();
  for (const char* key : {"agent_text", "message", "headline", "document_id", "version_id", "session_depth"})
    if (*rc::gen::arbitrary<bool>()) result[key] = text_then_secret();
  result["tools_used"] = Json::array({planted_secret(), *ps::json_value(1)});
  result["document_updated"] = true;
  result["claim_token"] = planted_secret();
  result[*ps::utf8_text()] = planted_secret();
  for (const Json& out :
       {runtimeapi::sanitize_success_result(result), runtimeapi::sanitize_failure_result(result)}) {
    RC_LOG() << json::to_wire(result) << " -> " << json::to_wire(out) << "\n";
    RC_ASSERT(json::to_wire(out).find(CORE) == std::string::npos);
    RC_ASSERT(!out.contains("claim_token"));
  }
}

// ---- MCP reply bodies ----

// A JSON-RPC reply with a result or an error, as a server would write it.
Json rpc_reply() {
  Json reply = {{"jsonrpc", "2.0"}, {"id", *ps::edge_integer()}};
  if (*rc::gen::arbitrary<bool>())
    reply["result"] = *ps::json_value(3);
  else
    reply["error"] = {{"code", *ps::edge_integer()}, {"message", *ps::utf8_text()}};
  return reply;
}

// The reply as an event stream: comments, event names, ids and earlier messages around it, lines ending
// in LF or CRLF, the reply on the last data line.
std::string as_event_stream(const Json& reply) {
  const std::string eol = *rc::gen::element<std::string>("\n", "\r\n");
  std::string out;
  const int before = *rc::gen::inRange(0, 3);
  for (int i = 0; i < before; ++i) {
    out += *rc::gen::element<std::string>(": keep-alive", "event: message", "id: 7", "retry: 100", "") + eol;
    if (*rc::gen::arbitrary<bool>())
      out += "data: " + json::to_wire(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}}) + eol +
             eol;
  }
  if (*rc::gen::arbitrary<bool>()) out += "event: message" + eol;
  out += *rc::gen::element<std::string>("data:", "data: ", "data:\t") + json::to_wire(reply) + eol;
  out += *rc::gen::element<std::string>("", eol, eol + ": done" + eol);
  return out;
}

RC_GTEST_PROP(McpDecodeProperty, RepliesDecodeToWhatWasSentInEitherForm, ()) {
  const Json reply = rpc_reply();
  const std::string body = *rc::gen::arbitrary<bool>() ? some_white() + json::to_wire(reply) + some_white()
                                                       : as_event_stream(reply);
  auto envelope = mcp::decode_rpc(body);
  RC_LOG() << text::quoted(body) << "\n";
  RC_ASSERT(envelope.has_value());
  if (reply.contains("result")) {
    // A null result reads as none, which callers take as null.
    RC_ASSERT(envelope->result.value_or(nullptr) == reply["result"]);
    RC_ASSERT_FALSE(envelope->error.has_value());
  } else {
    RC_ASSERT(envelope->error.has_value());
    RC_ASSERT(envelope->error->code == reply["error"]["code"]);
    RC_ASSERT(envelope->error->message == reply["error"]["message"]);
  }
}

RC_GTEST_PROP(McpDecodeProperty, AnyBodyDecodesOrGivesOneLine, ()) {
  const std::string body = *rc::gen::oneOf(ps::any_bytes(), ps::damaged(as_event_stream(rpc_reply())),
                                           ps::damaged(json::to_wire(rpc_reply())));
  auto envelope = mcp::decode_rpc(body);
  if (!envelope) RC_ASSERT(envelope.error().text().find('\n') == std::string::npos);
}

// ---- runtime API records ----

RC_GTEST_PROP(RuntimeRecordsProperty, TasksReadBackWhatTheCloudSent, ()) {
  const std::string task_id = *ps::utf8_text();
  const std::string prompt = *ps::utf8_text();
  const std::int64_t generation = *ps::edge_integer();
  const Json progress = *ps::json_value(2);
  Json sent = {{"task_id", task_id},
               {"prompt", prompt},
               {"generation", generation},
               {"progress", progress},
               {"selection", {{"quote", *ps::utf8_text()}}},
               {*ps::utf8_text(), *ps::json_value(2)}};
  sent["task_id"] = task_id;  // an unknown key above may have been named like a known one
  sent["prompt"] = prompt;
  sent["generation"] = generation;
  sent["progress"] = progress;
  auto task = runtimeapi::Task::from_json(json::to_wire(sent));
  RC_ASSERT(task.has_value());
  RC_ASSERT(task->task_id == task_id);
  RC_ASSERT(task->prompt == prompt);
  RC_ASSERT(task->generation == generation);
  if (progress.is_null())
    RC_ASSERT_FALSE(task->progress.has_value());
  else
    RC_ASSERT(task->progress == progress);
}

RC_GTEST_PROP(RuntimeRecordsProperty, AnyReplyIsReadOrRefusedOnOneLine, ()) {
  const Json runtime = {
      {"runtime_id", *ps::utf8_text()},
      {"session_requests",
       Json::array({{{"document_id", "d"},
                     {"requested_at", "2024-05-01T10:00:00Z"},
                     {"provenance", {{"session_handle", "h"}, {"context_refs", *ps::json_value(1)}}}}})}};
  const std::string text = *rc::gen::oneOf(ps::any_bytes(), ps::damaged(json::to_wire(runtime)));
  if (auto read = runtimeapi::Runtime::from_json(text); !read)
    RC_ASSERT(read.error().text.find('\n') == std::string::npos);
  if (auto read = runtimeapi::Task::from_json(text); !read)
    RC_ASSERT(read.error().text.find('\n') == std::string::npos);
}

}  // namespace
}  // namespace quillory
