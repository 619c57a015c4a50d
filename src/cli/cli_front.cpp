// The front end on CLI11. CLI11 signals help and parse failures by exceptions; they are all caught here
// and turned into an Outcome, and CLI11 itself never prints or exits.
#include "cli/cli_front.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "cli/doc_cli.h"

namespace quillory::cli_front {
namespace {

constexpr std::string_view ROOT_ABOUT = "Quillory CLI (documents + local agent runtime)";

std::string long_description(std::string_view prog) {
  return "Top-level commands of the product entry `quillory`.\n\n"
         "The product version is the `version` subcommand, not a `--version` / `-V` flag. The command and "
         "binary names are set at run time from the program name, so the help of " +
         std::string(prog) + " names the program that was invoked.";
}

struct Tree {
  std::unique_ptr<CLI::App> root;
  CLI::App* version = nullptr;
  CLI::App* status = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* config = nullptr;
  CLI::App* get = nullptr;
  CLI::App* set = nullptr;
  std::vector<std::string> pairs;
};

// CLI11 2.1 has neither a version flag nor a help subcommand unless asked, and never colours its output.
std::unique_ptr<Tree> root_command(std::string_view prog) {
  auto tree = std::make_unique<Tree>();
  tree->root = std::make_unique<CLI::App>(std::string(ROOT_ABOUT), std::string(prog));
  CLI::App& root = *tree->root;
  // An unknown first word and everything after it are left for the dispatcher, unparsed.
  root.prefix_command();
  tree->version = root.add_subcommand("version", "Print package version");
  tree->status = root.add_subcommand("status", "Show local daemon / account status");
  tree->stop = root.add_subcommand("stop", "Stop the local daemon via loopback IPC");
  tree->config = root.add_subcommand("config", "Get or set local preferences");
  tree->get = tree->config->add_subcommand("get", "Print config keys (default when no subcommand)");
  tree->set = tree->config->add_subcommand("set", "Set KEY=VALUE pairs (same keys as legacy `config set`)");
  tree->set
      ->add_option("pairs", tree->pairs,
                   "One or more KEY=VALUE entries (empty set is rejected; matches legacy)")
      ->required()
      ->expected(1, -1)
      ->type_name("PAIRS");
  for (CLI::App* sub : {tree->version, tree->status, tree->stop, tree->config, tree->get, tree->set})
    sub->prefix_command(false);
  tree->config->require_subcommand(0, 1);
  return tree;
}

// Whether any level left words unparsed.
bool left_words(const CLI::App& app) {
  if (!app.remaining(false).empty()) return true;
  return std::ranges::any_of(app.get_subcommands(), [](const CLI::App* sub) { return left_words(*sub); });
}

// The command whose own help flag was given: the deepest chosen one with a count.
const CLI::App* help_target(const CLI::App& root) {
  const CLI::App* target = &root;
  const CLI::App* at = &root;
  while (true) {
    auto chosen = at->get_subcommands();
    if (chosen.empty()) break;
    at = chosen.front();
    if (const CLI::Option* flag = at->get_help_ptr(); flag != nullptr && flag->count() > 0) target = at;
  }
  return target;
}

bool given(cli::Args args, std::string_view word) {
  return std::ranges::find(args, word) != args.end();
}

// Lists the parser hands on exactly as typed. They skip building it: for `version` and `config get`
// that is most of their start-up, which should cost about what a hello world costs.
bool passes_unchanged(cli::Args args) {
  if (args.size() == 1) return args[0] == "version" || args[0] == "status" || args[0] == "stop";
  return args.size() == 2 && args[0] == "config" && args[1] == "get";
}

}  // namespace

bool is_root_help_flag_only(cli::Args args) {
  return args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
}

std::string strip_parser_error_prefix(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      plain += text[i++];
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char kind = text[i + 1];
    if (kind == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z')))
        ++j;
      i = j + 1;
    } else if (kind == ']') {
      std::size_t j = i + 2;
      while (j < text.size() && text[j] != '\x07' &&
             !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\'))
        ++j;
      i = j >= text.size() ? j : j + (text[j] == '\x07' ? 1 : 2);
    } else {
      ++i;  // the ESC goes; what follows is looked at again
    }
  }
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const auto first = plain.find_first_not_of(SPACE);
  if (first == std::string::npos) return {};
  plain = plain.substr(first, plain.find_last_not_of(SPACE) - first + 1);
  if (plain.size() > 5 && plain.starts_with("error:")) {
    const auto rest = plain.find_first_not_of(SPACE, 6);
    plain = rest == std::string::npos ? std::string() : plain.substr(rest);
  }
  return plain;
}

Outcome try_run(std::string_view prog, cli::Args args) {
  Outcome fall_through;
  if (passes_unchanged(args)) return {Outcome::Kind::Run, {args.begin(), args.end()}, {}};
  if (args.empty() || doc_cli::is_desktop_doc_command_name(args.front()) || is_root_help_flag_only(args))
    return fall_through;

  auto tree = root_command(prog);
  std::vector<std::string> input(args.rbegin(), args.rend());  // CLI11 takes its words in reverse
  try {
    tree->root->parse(input);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* target = help_target(*tree->root);
    // Only --help shows the root's long description; -h keeps the help short.
    if (target == tree->root.get() && given(args, "--help")) tree->root->footer(long_description(prog));
    // The usage line names the whole path to the command, as CLI11's own help() would.
    std::string path = target->get_name();
    for (const CLI::App* up = target->get_parent(); up != nullptr; up = up->get_parent())
      path = up->get_name() + " " + path;
    return {Outcome::Kind::Help,
            {},
            target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal)};
  } catch (const CLI::CallForAllHelp&) {
    return fall_through;
  } catch (const CLI::ExtrasError&) {
    return fall_through;
  } catch (const CLI::Error& e) {
    return {Outcome::Kind::Error, {}, strip_parser_error_prefix(e.what())};
  } catch (const std::exception& e) {
    return {Outcome::Kind::Error, {}, strip_parser_error_prefix(e.what())};
  }
  if (left_words(*tree->root)) return fall_through;

  auto run = [](std::vector<std::string> list) { return Outcome{Outcome::Kind::Run, std::move(list), {}}; };
  if (tree->version->parsed()) return run({"version"});
  if (tree->status->parsed()) return run({"status"});
  if (tree->stop->parsed()) return run({"stop"});
  if (tree->config->parsed()) {
    if (!tree->set->parsed()) return run({"config", "get"});
    std::vector<std::string> list{"config", "set"};
    list.insert(list.end(), tree->pairs.begin(), tree->pairs.end());
    return run(std::move(list));
  }
  return fall_through;
}

}  // namespace quillory::cli_front

namespace quillory {

cli::Result run_cli(const cli::Program& program, cli::Args args) {
  cli_front::Outcome outcome = cli_front::try_run(program.name, args);
  switch (outcome.kind) {
    case cli_front::Outcome::Kind::Help:
      cli::out(outcome.text);
      return {};
    case cli_front::Outcome::Kind::Error:
      return std::unexpected(outcome.text);
    case cli_front::Outcome::Kind::Run:
      return cli::run(program, outcome.args);
    case cli_front::Outcome::Kind::FallThrough:
      break;
  }
  return cli::run(program, args);
}

}  // namespace quillory
