/*
 * Turns parsed command-line flags into the JSON arguments of the document tools.
 * find_docs_subcommand maps a word to a table row, whose builder starts from an empty object and
 * fills it through the insert and require helpers. A helper hands back a Refusal when a check
 * fails, and the builder returns that text at once as its error, so a half-filled object is never
 * handed out. Optional flags that were not given leave no member behind, except where a builder
 * sets a default. Update and publish have no builder in the table, because theirs also take the
 * markdown.
 */
#include "cli/doc_cli_tools.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/crypto.h"
#include "base/text.h"

namespace quillory::doc_cli {
namespace {

using Json = nlohmann::json;

// The text of a failed check, which ends the builder; nullopt when the check passed.
using Refusal = std::optional<std::string>;

// Marks the failing returns of the helpers, where a plain `return {}` means the check passed.
Refusal fail(std::string text) {
  return text;
}

// Text flag: present (even empty) gives a string member.
void insert_str(Json& out, const Flags& flags, std::string_view flag, std::string_view member) {
  if (const std::string* value = flags.find(flag)) out[std::string(member)] = *value;
}

// Required text flag; the value is not trimmed, so spaces pass.
Refusal require_str(Json& out, const Flags& flags, std::string_view flag, std::string_view member) {
  // A missing flag and an empty one get different messages, and nothing is written to `out` in
  // either case.
  const std::string* value = flags.find(flag);
  if (value == nullptr) return fail(fmt::format("{} is required", flag));
  if (value->empty()) return fail(fmt::format("{} requires a non-empty value", flag));
  out[std::string(member)] = *value;
  return {};
}

// Decimal digits after an optional sign that `signs` allows.
template <class Int>
std::optional<Int> parse_integer(std::string_view text, std::string_view signs) {
  // With signs "+", "+7" gives 7 but "-1" gives nullopt, since its minus stays in the text and
  // fails the digit check.
  bool negative = false;
  if (!text.empty() && signs.find(text.front()) != std::string_view::npos) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty value and a lone sign such as "+".
  if (text.empty()) return std::nullopt;
  // At most one sign was removed, so "+-5" and " 7 " are refused here, before from_chars could
  // read part of them.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes the minus itself so that the most negative value still fits.
  const std::string digits = negative ? "-" + std::string(text) : std::string(text);
  Int value{};
  // A number too large for Int is reported through ec: "18446744073709551616" is one more than a
  // uint64 holds and gives nullopt, not a wrapped value.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// An absent flag is no refusal and adds no member. Zero is accepted, and the value is sent as a
// JSON number, not as text.
Refusal insert_u64(Json& out, const Flags& flags, std::string_view flag, std::string_view member) {
  const std::string* value = flags.find(flag);
  if (value == nullptr) return {};
  auto number = parse_integer<std::uint64_t>(*value, "+");
  if (!number) return fail(fmt::format("{} must be a non-negative integer", flag));
  out[std::string(member)] = *number;
  return {};
}

// The cursor is passed on as text without a check, so a refusal from here is about `--limit`.
Refusal insert_cursor_limit(Json& out, const Flags& flags) {
  insert_str(out, flags, "--cursor", "cursor");
  return insert_u64(out, flags, "--limit", "limit");
}

// Signed, unlike the limit, so "-1" is accepted and sent as -1. An absent flag passes, so a
// builder that needs the revision must check for it first.
Refusal insert_grant_revision(Json& out, const Flags& flags) {
  const std::string* value = flags.find("--expected-grant-revision");
  if (value == nullptr) return {};
  auto number = parse_integer<std::int64_t>(*value, "+-");
  if (!number) return fail("--expected-grant-revision must be an integer");
  out["expected_grant_revision"] = *number;
  return {};
}

// Comma-separated, each piece trimmed, empty pieces dropped.
void insert_list(Json& out, const std::string& value, std::string_view member) {
  // Made before the loop so that a value such as "" or "," still sends an empty array instead of
  // leaving the member out.
  Json items = Json::array();
  std::string_view rest = value;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma left, substr(0, npos) takes the whole rest. Thus " a, ,b" gives "a", then an
    // empty piece that is dropped, then "b".
    const std::string_view piece = text::trim(rest.substr(0, comma));
    if (!piece.empty()) items.push_back(std::string(piece));
    // Tested after the piece is stored, because the last piece has no comma behind it.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  out[std::string(member)] = std::move(items);
}

// The six spellings must match exactly, so "True" or an empty value is refused. An absent flag
// adds no member, which leaves it distinct from an explicit false.
Refusal insert_bool(Json& out, const Flags& flags, std::string_view flag, std::string_view member) {
  const std::string* value = flags.find(flag);
  if (value == nullptr) return {};
  if (*value == "1" || *value == "yes" || *value == "true")
    out[std::string(member)] = true;
  else if (*value == "0" || *value == "no" || *value == "false")
    out[std::string(member)] = false;
  else
    return fail("expected boolean, got " + text::quoted(*value));
  return {};
}

// Looks at presence alone, so a flag given with an empty value counts too.
bool any_of_flags(const Flags& flags, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (flags.has(name)) return true;
  return false;
}

// The flags of update and publish that carry their markdown and extra arguments.
#define QUILLORY_TEXT_FLAGS "--markdown --markdown-file --args --args-file "
// The size must match the number of rows. A row too many does not compile, but a size too large
// leaves rows with an empty word that a lookup of "" would find.
constexpr std::array<DocsSubcommand, 13> DOCS_SUBCOMMANDS = {{
    {"list", "list_documents", build_list_documents_args, "--view --cursor --limit "},
    {"get", "get_document", build_get_document_args, "--document-id --view --cursor --limit "},
    {"update", "update_document", nullptr,
     "--document-id --base-version-id --summary --idempotency-key " QUILLORY_TEXT_FLAGS},
    {"publish", "publish_document", nullptr, "--idempotency-key --slug " QUILLORY_TEXT_FLAGS},
    {"component", "get_document_component", build_component_args,
     "--document-id --version-id --component-id --resource-id --source-id --cursor --limit "},
    {"comments", "list_document_comments", build_comments_args,
     "--document-id --origin-version-id --anchor-version-id --status --thread-ids --needs-verification "
     "--cursor --limit "},
    {"comment-thread", "get_document_comment_thread", build_comment_thread_args,
     "--document-id --thread-id --cursor --limit "},
    {"versions", "list_document_versions", build_versions_args,
     "--document-id --statuses --status --cursor --limit "},
    {"version", "get_document_version", build_version_args,
     "--document-id --version-id --view --component-id --resource-id --cursor --limit "},
    {"share", "share_document", build_share_args,
     "--document-id --email --role --idempotency-key --expected-grant-revision --resend "},
    {"collaborators", "list_document_collaborators", build_collaborators_args,
     "--document-id --status --cursor --limit "},
    {"revoke", "revoke_document_access", build_revoke_args,
     "--document-id --grant-id --idempotency-key --expected-grant-revision "},
    {"open", "open_document", build_open_args, "--document-id --component-id --mode "},
}};
#undef QUILLORY_TEXT_FLAGS

}  // namespace

// The match is exact. The pointer refers to the static table, so it stays valid for the whole run
// and must not be freed. A caller must test `build` before calling it, since the update and
// publish rows hold null there.
const DocsSubcommand* find_docs_subcommand(std::string_view word) {
  for (const auto& sub : DOCS_SUBCOMMANDS)
    if (sub.word == word) return &sub;
  return nullptr;
}

// No flag is required here, so without flags the result is an empty object.
Expected<Json> build_catalog_args(const Flags& flags) {
  Json out = Json::object();
  insert_str(out, flags, "--document-id", "document_id");
  insert_str(out, flags, "--catalog-version", "catalog_version");
  insert_str(out, flags, "--section", "section");
  insert_str(out, flags, "--item-id", "item_id");
  if (auto refused = insert_cursor_limit(out, flags)) return std::unexpected(*refused);
  return out;
}

// The defaults are filled in after the flags have been read, so a given value wins and a bare
// `list` sends limit 10 and view "my".
Expected<Json> build_list_documents_args(const Flags& flags) {
  Json out = Json::object();
  insert_str(out, flags, "--view", "view");
  if (auto refused = insert_cursor_limit(out, flags)) return std::unexpected(*refused);
  // Looks at `out`, not at the flags, and must therefore follow insert_cursor_limit.
  if (!out.contains("limit")) out["limit"] = 10;
  if (!out.contains("view")) out["view"] = "my";
  return out;
}

Expected<Json> build_get_document_args(const Flags& flags) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--document-id", "document_id"))
    return std::unexpected(*refused);
  insert_str(out, flags, "--view", "view");
  const std::string* view = flags.find("--view");
  // A missing view counts as overview, so `--limit 5` alone is refused while `--view outline
  // --limit 5` passes. The check comes before the limit is parsed, so this message wins over one
  // about a malformed limit.
  if ((view == nullptr || *view == "overview") && any_of_flags(flags, {"--cursor", "--limit"}))
    return std::unexpected(
        std::string("overview view forbids --cursor/--limit; use --view outline|resources|sources"));
  if (auto refused = insert_cursor_limit(out, flags)) return std::unexpected(*refused);
  return out;
}

// The version is optional and does not count as one of the ids that choose what to fetch.
Expected<Json> build_component_args(const Flags& flags) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--document-id", "document_id"))
    return std::unexpected(*refused);
  insert_str(out, flags, "--version-id", "version_id");
  insert_str(out, flags, "--component-id", "component_id");
  insert_str(out, flags, "--resource-id", "resource_id");
  insert_str(out, flags, "--source-id", "source_id");
  if (auto refused = insert_cursor_limit(out, flags)) return std::unexpected(*refused);
  // Counts the members present, even empty ones: `--component-id c --source-id s` gives 2 and is
  // refused, as is 0 when none is given.
  const int ids = static_cast<int>(out.contains("component_id")) +
                  static_cast<int>(out.contains("resource_id")) + static_cast<int>(out.contains("source_id"));
  if (ids != 1)
    return std::unexpected(
        std::string("exactly one of --component-id, --resource-id, or --source-id is required"));
  return out;
}

Expected<Json> build_comments_args(const Flags& flags) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--document-id", "document_id"))
    return std::unexpected(*refused);
  insert_str(out, flags, "--origin-version-id", "origin_version_id");
  insert_str(out, flags, "--anchor-version-id", "anchor_version_id");
  insert_str(out, flags, "--status", "status");
  if (auto refused = insert_cursor_limit(out, flags)) return std::unexpected(*refused);
  // `--thread-ids a,b` is sent as an array of two texts, whereas `--status` above stays one plain
  // text.
  if (const std::string* ids = flags.find("--thread-ids")) insert_list(out, *ids, "thread_ids");
  if (auto refused = insert_bool(out, flags, "--needs-verification", "needs_verification"))
    return std::unexpected(*refused);
  return out;
}

// The document is checked before the thread, so with both missing the message names
// `--document-id`.
Expected<Json> build_comment_thread_args(const Flags& flags) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--document-id", "document_id"))
    return std::unexpected(*refused);
  if (auto refused = require_str(out, flags, "--thread-id", "thread_id")) return std::unexpected(*refused);
  if (auto refused = insert_cursor_limit(out, flags)) return std::unexpected(*refused);
  return out;
}

Expected<Json> build_versions_args(const Flags& flags) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--document-id", "document_id"))
    return std::unexpected(*refused);
  if (auto refused = insert_cursor_limit(out, flags)) return std::unexpected(*refused);
  const std::string* statuses = flags.find("--statuses");
  // `--status` is a second spelling that is read when `--statuses` is absent; with both given it
  // is ignored. Either one is split at commas and sent as the array `statuses`.
  if (statuses == nullptr) statuses = flags.find("--status");
  if (statuses != nullptr) insert_list(out, *statuses, "statuses");
  return out;
}

// The view is required here, unlike in build_get_document_args, and it decides which other flags
// are needed or forbidden. A view not named below is passed on unchecked.
Expected<Json> build_version_args(const Flags& flags) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--document-id", "document_id"))
    return std::unexpected(*refused);
  if (auto refused = require_str(out, flags, "--version-id", "version_id")) return std::unexpected(*refused);
  if (auto refused = require_str(out, flags, "--view", "view")) return std::unexpected(*refused);
  insert_str(out, flags, "--component-id", "component_id");
  insert_str(out, flags, "--resource-id", "resource_id");
  // Cannot be null, because require_str has already returned when the flag was missing. Moving
  // this above that check would dereference a null pointer.
  const std::string& view = *flags.find("--view");
  // Tests presence alone, so an empty `--component-id` passes; the resource check below works
  // alike.
  if (view == "component" && !out.contains("component_id"))
    return std::unexpected(std::string("view=component requires --component-id"));
  if (view == "resource" && !out.contains("resource_id"))
    return std::unexpected(std::string("view=resource requires --resource-id"));
  // Refuses paging flags instead of dropping them, so the user learns that they have no effect on
  // a summary.
  if (view == "summary") {
    if (any_of_flags(flags, {"--cursor", "--limit"}))
      return std::unexpected(std::string("view=summary forbids --cursor/--limit"));
    return out;
  }
  if (auto refused = insert_cursor_limit(out, flags)) return std::unexpected(*refused);
  return out;
}

// The expected revision is optional for sharing, while build_revoke_args insists on it.
Expected<Json> build_share_args(const Flags& flags) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--document-id", "document_id"))
    return std::unexpected(*refused);
  if (auto refused = require_str(out, flags, "--email", "email")) return std::unexpected(*refused);
  if (auto refused = require_str(out, flags, "--role", "role")) return std::unexpected(*refused);
  if (auto refused = require_str(out, flags, "--idempotency-key", "idempotency_key"))
    return std::unexpected(*refused);
  if (auto refused = insert_grant_revision(out, flags)) return std::unexpected(*refused);
  if (flags.has("--resend")) out["resend"] = true;
  return out;
}

Expected<Json> build_collaborators_args(const Flags& flags) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--document-id", "document_id"))
    return std::unexpected(*refused);
  if (auto refused = insert_cursor_limit(out, flags)) return std::unexpected(*refused);
  insert_str(out, flags, "--status", "status");
  return out;
}

Expected<Json> build_revoke_args(const Flags& flags) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--document-id", "document_id"))
    return std::unexpected(*refused);
  if (auto refused = require_str(out, flags, "--grant-id", "grant_id")) return std::unexpected(*refused);
  if (auto refused = require_str(out, flags, "--idempotency-key", "idempotency_key"))
    return std::unexpected(*refused);
  // insert_grant_revision lets an absent flag pass, so its presence has to be checked first.
  if (!flags.has("--expected-grant-revision"))
    return std::unexpected(std::string("--expected-grant-revision is required"));
  if (auto refused = insert_grant_revision(out, flags)) return std::unexpected(*refused);
  return out;
}

// Component and mode are optional and go out as given, with no check of the mode's value.
Expected<Json> build_open_args(const Flags& flags) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--document-id", "document_id"))
    return std::unexpected(*refused);
  insert_str(out, flags, "--component-id", "component_id");
  insert_str(out, flags, "--mode", "mode");
  return out;
}

// All four flags must be non-empty. The markdown is taken as it is, even when empty, and no
// authoring session is added here, unlike in build_publish_document_args.
Expected<Json> build_update_document_args(const Flags& flags, const std::string& markdown) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--document-id", "document_id"))
    return std::unexpected(*refused);
  if (auto refused = require_str(out, flags, "--base-version-id", "base_version_id"))
    return std::unexpected(*refused);
  if (auto refused = require_str(out, flags, "--summary", "summary")) return std::unexpected(*refused);
  if (auto refused = require_str(out, flags, "--idempotency-key", "idempotency_key"))
    return std::unexpected(*refused);
  out["markdown"] = markdown;
  return out;
}

// Needs no document id; the idempotency key is the one required flag, as it also seeds the session
// handle.
Expected<Json> build_publish_document_args(const Flags& flags, const std::string& markdown) {
  Json out = Json::object();
  if (auto refused = require_str(out, flags, "--idempotency-key", "idempotency_key"))
    return std::unexpected(*refused);
  insert_str(out, flags, "--slug", "slug");
  out["markdown"] = markdown;
  // The dereference relies on require_str above having found the key. A repeated call with key
  // "k1" gets the same handle "cli-k1".
  ensure_authoring_session(out, *flags.find("--idempotency-key"));
  return out;
}

// The merge is shallow: a nested object in `from` replaces the one in `into` whole, and members
// that `from` lacks stay as they were.
void merge_object(Json& into, const Json& from) {
  for (const auto& [name, value] : from.items()) into[name] = value;
}

void ensure_authoring_session(Json& arguments, const std::optional<std::string>& seed) {
  // A session already present is kept whole, without a look at its contents, so it must be merged
  // in before this call to take effect.
  if (arguments.contains("authoring_session")) return;
  std::string trimmed = seed ? std::string(text::trim(*seed)) : std::string();
  // A seed of blanks passes require_str but trims to nothing, so it ends here too. The handle then
  // differs from call to call.
  if (trimmed.empty()) trimmed = crypto::uuid_v4();
  // Json::array keeps `mcp` an array although it holds a single name.
  arguments["authoring_session"] = {{"session_handle", "cli-" + trimmed},
                                    {"harness_family", "quillory_cli"},
                                    {"depth", "rebuild_with_resources"},
                                    {"mcp", Json::array({"quillory"})}};
}

}  // namespace quillory::doc_cli
