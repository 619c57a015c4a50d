/*
 * Turns command words into tool calls and prints the help text. The first word picks a branch in
 * run; docs goes on to a table lookup by its second word. Each tool branch then goes through the
 * same stages: parse the flags, reject unknown ones, build a JSON argument object, make the call.
 * The first failure at a stage is returned at once, so no call is made with arguments that did not
 * pass. Updating and publishing take a longer path, because they merge two argument sources and
 * record the result.
 */
#include "cli/doc_cli_commands.h"

#include "base/platform_words.h"
#include "base/text.h"
#include "cli/doc_cli_flags.h"
#include "cli/doc_cli_mcp.h"
#include "cli/doc_cli_path_install.h"
#include "cli/doc_cli_tools.h"
#include "service/doc_cli_link.h"

namespace quillory::doc_cli {
namespace {

using Json = nlohmann::json;

// Every "{}" stands for the program name; "{base_url}" is printed as it is.
constexpr std::string_view HELP_TEMPLATE =
    "{} — document commands (MCP parity)\n"
    "\n"
    "Auth:\n"
    "  {} login [--base-url URL] [--insecure] [--force-register]\n"
    "  {} logout\n"
    "  {} refresh\n"
    "  {} whoami [--raw]\n"
    "\n"
    "Discovery:\n"
    "  {} tools [--raw]\n"
    "  {} catalog [--document-id ID] [--section S] [--item-id ID] [--catalog-version V] [--cursor C] "
    "[--limit N] "
    "[--raw]\n"
    "  {} call <tool> [--args JSON|--args-file PATH|-] [--raw]\n"
    "\n"
    "Documents:\n"
    "  {} docs list [--view my] [--limit N] [--cursor C] [--raw]\n"
    "  {} docs get --document-id ID [--view overview|outline|resources|sources] [--cursor C] [--limit N] "
    "[--raw]\n"
    "  {} docs update --document-id ID --base-version-id ID --summary TEXT --idempotency-key KEY (--markdown "
    "TEXT|--markdown-file PATH|-) [--args JSON] [--raw]\n"
    "  {} docs publish --idempotency-key KEY (--markdown TEXT|--markdown-file PATH|-) [--slug SLUG] [--args "
    "JSON] "
    "[--raw]\n"
    "  {} docs component --document-id ID (--component-id|--resource-id|--source-id ID) [--version-id ID] "
    "[--cursor C] [--limit N] [--raw]\n"
    "  {} docs comments --document-id ID [--status S] [--origin-version-id ID] [--anchor-version-id ID] "
    "[--needs-verification true|false] [--cursor C] [--limit N] [--thread-ids a,b] [--raw]\n"
    "  {} docs comment-thread --document-id ID --thread-id ID [--cursor C] [--limit N] [--raw]\n"
    "  {} docs versions --document-id ID [--statuses a,b] [--cursor C] [--limit N] [--raw]\n"
    "  {} docs version --document-id ID --version-id ID --view summary|outline|component|resource|markdown "
    "[--component-id|--resource-id ID] [--cursor C] [--limit N] [--raw]\n"
    "  # note: view=summary forbids --cursor/--limit\n"
    "  {} docs share --document-id ID --email ADDR --role ROLE --idempotency-key KEY "
    "[--expected-grant-revision N] "
    "[--resend] [--raw]\n"
    "  {} docs collaborators --document-id ID [--status S] [--cursor C] [--limit N] [--raw]\n"
    "  {} docs revoke --document-id ID --grant-id ID --expected-grant-revision N --idempotency-key KEY "
    "[--raw]\n"
    "  {} docs open --document-id ID [--component-id ID] [--mode read|review] [--raw]\n"
    "\n"
    "Install PATH shim (consent):\n"
    "  {} path-install --yes\n"
    "\n"
    "Environment:\n"
    "  QUILLORY_DESKTOP_HOME             state directory (default: ~/.quillory-desktop)\n"
    "  QUILLORY_DESKTOP_IPC_ADDR         loopback IPC bind (default: 127.0.0.1:17321)\n"
    "  QUILLORY_DESKTOP_KEYRING_SERVICE  override keyring service (isolated profiles)\n"
    "  QUILLORY_DESKTOP_SECRETS          memory (tests/dev only)\n"
    "\n"
    "Same OAuth session as Quillory Desktop (Keychain service app.quillory.desktop).\n"
    "Transport: Streamable HTTP MCP at {base_url}/mcp — identical to the MCP tools.\n";

bool is_help_word(std::string_view word) {
  return word == "help" || word == "-h" || word == "--help";
}

// The flags of a docs subcommand, every one of them one it reads.
Expected<Flags> parse_known_flags(cli::Args words, const DocsSubcommand& sub) {
  auto flags = parse_flags(words);
  if (!flags) return flags;
  // The label is built from the table entry, so for publish the check is told "docs publish".
  if (auto known = check_known_flags(*flags, sub.flags, "docs " + std::string(sub.word)); !known)
    return std::unexpected(known.error());
  return flags;
}

// `docs update` and `docs publish`: extra members from --args, the markdown, the builder's members on
// top, the authoring session, the call, and the local record of the document's session.
cli::Result update_or_publish(const DocsSubcommand& sub, cli::Args words) {
  // Any word other than publish takes the update path, which also needs --document-id further
  // down.
  const bool publish = sub.word == "publish";
  auto flags = parse_known_flags(words, sub);
  if (!flags) return std::unexpected(flags.error());
  // Must come before the extra arguments and the markdown are resolved: stdin can be consumed only
  // once, so whichever was read second would find it already drained.
  if (auto single = check_single_stdin_reader(*flags); !single) return std::unexpected(single.error());
  auto extra = resolve_optional_args_object(*flags);
  if (!extra) return std::unexpected(extra.error());
  // Without extra arguments this starts as an empty object. A JSON value such as [1,2] gets this
  // far and is turned away by the next check, because the merge below works on object members.
  Json arguments = extra->value_or(Json::object());
  if (!arguments.is_object()) return std::unexpected(std::string("--args must be a JSON object"));
  auto markdown = resolve_markdown(*flags);
  if (!markdown) return std::unexpected(markdown.error());
  auto built = publish ? build_publish_document_args(*flags, *markdown)
                       : build_update_document_args(*flags, *markdown);
  if (!built) return std::unexpected(built.error());
  // The order decides conflicts: if --args gives {"x":1} and the builder gives {"x":2}, the call
  // carries 2, while members found only in --args survive.
  merge_object(arguments, *built);
  // The flag is dereferenced without a test, so the builders must keep refusing input that lacks
  // --idempotency-key. The same holds for --document-id on the update path below.
  ensure_authoring_session(arguments, *flags->find("--idempotency-key"));

  // Uses the variant that hands the result back, since the local record is made from it. A failed
  // call returns before anything is recorded.
  auto result = call_named_result(sub.tool, arguments, flags->raw);
  if (!result) return std::unexpected(result.error());
  std::optional<std::string> document_id;
  // For publish the optional stays empty, as the flags name no existing document.
  if (!publish) document_id = *flags->find("--document-id");
  remember_local_from_tool_result(*result, document_id);
  return {};
}

}  // namespace

std::string help_text(std::string_view prog) {
  std::string text(HELP_TEMPLATE);
  // The search resumes after the inserted name, so a name that itself contains "{}" is not
  // expanded again and the loop ends. With a five-letter name, the placeholder at 0 is replaced
  // and the next search starts at 5.
  for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + prog.size()))
    text.replace(at, 2, prog);
  // Comes after the substitution, so the program name passes through the adaptation too.
  return platform_words::adapt(text);
}

void print_help(std::string_view prog) {
  cli::out(help_text(prog));
}

// Expects the words after the program name. No words at all counts as a request for help and
// succeeds, while an unmatched word is an error.
cli::Result run(std::string_view prog, cli::Args args) {
  if (args.empty()) {
    print_help(prog);
    return {};
  }
  const std::string& word = args.front();
  // The empty case has returned above, so dropping one word is in range; a lone word leaves an
  // empty rest.
  const cli::Args rest = args.subspan(1);
  if (word == "docs") return cmd_docs(prog, rest);
  if (word == "call") return cmd_call(rest);
  if (word == "catalog") {
    auto flags = parse_flags(rest);
    if (!flags) return std::unexpected(flags.error());
    // --raw is missing from the list because it is read from its own field, not looked up by name.
    // A flag added to the catalog builder must be added here as well.
    if (auto known = check_known_flags(
            *flags, "--document-id --catalog-version --section --item-id --cursor --limit ", "catalog");
        !known)
      return std::unexpected(known.error());
    auto arguments = build_catalog_args(*flags);
    if (!arguments) return std::unexpected(arguments.error());
    return call_named("get_document_catalog", *arguments, flags->raw);
  }
  if (word == "tools" || word == "whoami") {
    auto raw = parse_common(rest);
    if (!raw) return std::unexpected(raw.error());
    return word == "tools" ? run_tools(*raw) : run_whoami(*raw);
  }
  // The installer is passed as a function, not called here, so nothing is installed before
  // cmd_path_install has looked at the words.
  if (word == "path-install") return cmd_path_install(prog, rest, install_quillory_path_shim);
  return std::unexpected("unknown command " + text::quoted(word) + " (try: " + std::string(prog) + " help)");
}

// For "docs list --limit 5", the table entry for list supplies the permitted flags, the builder
// that turns --limit 5 into arguments, and the tool to call. Help is recognized only as the first
// word after docs.
cli::Result cmd_docs(std::string_view prog, cli::Args words) {
  const std::string name(prog);
  if (words.empty())
    return std::unexpected("usage: " + name + " docs <list|get|update|publish|…> (see " + name + " help)");
  const std::string& word = words.front();
  if (is_help_word(word)) {
    print_help(prog);
    return {};
  }
  const DocsSubcommand* sub = find_docs_subcommand(word);
  if (sub == nullptr)
    return std::unexpected("unknown docs subcommand " + text::quoted(word) + " (try: " + name + " help)");
  // A null builder marks the entries that need the longer path. This test must stay ahead of the
  // call through sub->build below.
  if (sub->build == nullptr) return update_or_publish(*sub, words.subspan(1));
  auto flags = parse_known_flags(words.subspan(1), *sub);
  if (!flags) return std::unexpected(flags.error());
  auto arguments = sub->build(*flags);
  if (!arguments) return std::unexpected(arguments.error());
  return call_named(sub->tool, *arguments, flags->raw);
}

cli::Result cmd_call(cli::Args words) {
  if (words.empty())
    return std::unexpected(std::string("usage: call <tool> [--args JSON|--args-file PATH|-] [--raw]"));
  // The tool name is taken as given, even one that looks like a flag.
  const std::string& tool = words.front();
  // Parsing starts after the tool name, so that word is never checked as a flag.
  auto flags = parse_flags(words.subspan(1));
  if (!flags) return std::unexpected(flags.error());
  if (auto known = check_known_flags(*flags, "--args --args-file ", "call"); !known)
    return std::unexpected(known.error());
  auto arguments = resolve_args_object(*flags);
  if (!arguments) return std::unexpected(arguments.error());
  return call_named(tool, *arguments, flags->raw);
}

}  // namespace quillory::doc_cli
