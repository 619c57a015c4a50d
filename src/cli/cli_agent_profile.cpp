// `agent profile`: the local agent profiles from the terminal. Every change is one store transaction;
// publishing goes through the user action the window and the local service use, so all three apply the
// same checks, and deleting a profile the cloud knows removes its cloud agent first.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/text.h"
#include "cli/cli_agent.h"
#include "profiles/agent_profiles.h"
#include "service/actions_profiles.h"

namespace quillory::cli {
namespace {

namespace profiles = agent_profiles;

constexpr std::string_view PUBLISH_USAGE = "usage: quillory agent profile publish <id> --yes";
constexpr std::string_view PUBLISH_CONSENT =
    "consent required: --yes sends this agent's id, name, status, harness family, and face to Quillory "
    "(never its prompt, model, paths, or MCP servers)";
// A prompt is at most 8000 characters; a file far beyond that is a mistake, not a prompt.
constexpr std::size_t PROMPT_FILE_MAX_BYTES = std::size_t{1} << 20;

// What the flags of create and edit gave; only flags that were given are set.
struct Flags {
  std::optional<std::string> name, purpose, harness, model, effort, prompt;
  std::vector<std::string> workspaces, mcp;
};

std::expected<std::string, std::string> read_prompt_file(const std::string& path) {
  const auto fail = [&path](int error) {
    return std::unexpected(fmt::format("{}: {}", text::escaped(path), std::strerror(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > PROMPT_FILE_MAX_BYTES) {
      ::close(fd);
      return fail(EFBIG);
    }
  }
  ::close(fd);
  if (!text::is_valid_utf8(bytes))
    return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", text::escaped(path)));
  return bytes;
}

// Flags and values alternate strictly; a flag given twice keeps its last value, the repeatable ones
// collect. `create` says which table applies (edit has no --harness and no --mcp).
std::expected<Flags, std::string> read_flags(Args words, bool create) {
  Flags flags;
  const std::string_view verb = create ? "create" : "edit";
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& flag = words[i];
    std::optional<std::string>* single = nullptr;
    std::vector<std::string>* many = nullptr;
    bool from_file = false;
    if (flag == "--name")
      single = &flags.name;
    else if (flag == "--purpose" || flag == "--description")
      single = &flags.purpose;
    else if (flag == "--harness" && create)
      single = &flags.harness;
    else if (flag == "--model")
      single = &flags.model;
    else if (flag == "--effort")
      single = &flags.effort;
    else if (flag == "--prompt")
      single = &flags.prompt;
    else if (flag == "--prompt-file")
      single = &flags.prompt, from_file = true;
    else if (flag == "--workspace")
      many = &flags.workspaces;
    else if (flag == "--mcp" && create)
      many = &flags.mcp;
    else
      return std::unexpected(fmt::format("unknown agent profile {} flag {}", verb, text::quoted(flag)));
    if (i + 1 >= words.size()) return std::unexpected(fmt::format("{} requires a value", flag));
    const std::string& value = words[i + 1];
    if (many) {
      many->push_back(value);
    } else if (from_file) {
      auto prompt = read_prompt_file(value);
      if (!prompt) return std::unexpected(std::move(prompt.error()));
      *single = std::move(*prompt);
    } else {
      *single = value;
    }
  }
  return flags;
}

std::vector<profiles::WorkspaceScope> manual_scopes(const std::vector<std::string>& roots) {
  std::vector<profiles::WorkspaceScope> scopes;
  for (const auto& root : roots) scopes.push_back({.root = root, .source = profiles::default_source()});
  return scopes;
}

Result profile_list() {
  auto all = profiles::list();
  if (!all) return std::unexpected(std::move(all.error().text));
  if (all->empty()) {
    out("no agent profiles yet (quillory agent profile create --help)\n");
    return {};
  }
  for (const auto& p : *all)
    out_line(fmt::format("{}  {}  harness={}  model={}  workspaces={}  published={}", p.id, p.name,
                         p.harness_id, p.model.id.empty() ? "(harness default)" : p.model.id,
                         p.workspaces.size(), p.cloud.published));
  return {};
}

Result profile_show(Args args) {
  if (args.size() < 2) return std::unexpected(std::string("usage: quillory agent profile show <id>"));
  auto found = profiles::get(args[1]);
  if (!found) return std::unexpected(std::move(found.error().text));
  if (!*found) return std::unexpected("unknown agent profile " + text::quoted(args[1]));
  out(profiles::to_pretty(**found));
  return {};
}

Result profile_create(Args args) {
  auto flags = read_flags(args.subspan(1), true);
  if (!flags) return std::unexpected(std::move(flags.error()));
  profiles::NewProfile input;
  input.name = flags->name.value_or("");
  input.purpose = flags->purpose.value_or("");
  input.harness_id = flags->harness.value_or("");
  input.model = {.id = flags->model.value_or(""), .effort = flags->effort.value_or("")};
  input.workspaces = manual_scopes(flags->workspaces);
  input.identity_prompt = flags->prompt.value_or("");
  if (!flags->mcp.empty()) input.mcp = profiles::McpPolicy{.mode = "inherit", .allow = flags->mcp};

  auto existing = profiles::list();
  if (!existing) return std::unexpected(std::move(existing.error().text));
  const auto collision = profiles::name_collision(input.name, *existing, "", "");
  auto created = profiles::create(std::move(input));
  if (!created) return std::unexpected(std::move(created.error().text));
  out_line(fmt::format("created {} ({})", created->name, created->id));
  if (collision) {
    out_line(fmt::format("warning: {}", collision->warning));
    if (!collision->suggestion.empty())
      out_line(fmt::format("suggestion: rename with --name {}", text::quoted(collision->suggestion)));
  }
  out("local only: prompt, model, workspaces, mcp allowances\n");
  out_line(fmt::format("publish with: quillory agent profile publish {} --yes", created->id));
  return {};
}

Result profile_edit(Args args) {
  if (args.size() < 2)
    return std::unexpected(std::string("usage: quillory agent profile edit <id> [--name …]"));
  auto flags = read_flags(args.subspan(2), false);
  if (!flags) return std::unexpected(std::move(flags.error()));
  profiles::ProfilePatch patch;
  patch.name = flags->name;
  patch.purpose = flags->purpose;
  if (flags->model || flags->effort)
    patch.model =
        profiles::ModelChoice{.id = flags->model.value_or(""), .effort = flags->effort.value_or("")};
  if (!flags->workspaces.empty()) patch.workspaces = manual_scopes(flags->workspaces);
  patch.identity_prompt = flags->prompt;
  auto saved = profiles::update(args[1], std::move(patch));
  if (!saved) return std::unexpected(std::move(saved.error().text));
  out_line(fmt::format("updated {} ({})", saved->name, saved->id));
  return {};
}

Result profile_delete(Args args) {
  if (args.size() < 2) return std::unexpected(std::string("usage: quillory agent profile delete <id>"));
  const std::string& id = args[1];
  auto deleted = delete_profile_with_cloud(id);
  if (deleted) {
    out_line(fmt::format("deleted {}", id));
    return {};
  }
  if (deleted.error().kind == actions::DeleteError::Kind::NotFound) {
    out_line(fmt::format("no profile {}", id));
    return {};
  }
  return std::unexpected(std::move(deleted.error().text));
}

Result profile_publish(Args args, bool publish) {
  if (args.size() < 2) return std::unexpected(std::string(PUBLISH_USAGE));
  const bool consent =
      std::ranges::any_of(args, [](const std::string& w) { return w == "--yes" || w == "-y"; });
  if (publish && !consent) return std::unexpected(std::string(PUBLISH_CONSENT));
  const std::string& id = args[1];
  auto outcome = actions::set_profile_published(id, publish);
  if (!outcome.ok)
    return std::unexpected(
        fmt::format("{}: {}", outcome.headline, outcome.detail.empty() ? outcome.technical : outcome.detail));
  auto found = profiles::get(id);
  if (!found) return std::unexpected(std::move(found.error().text));
  if (!*found) return std::unexpected(std::string("unknown agent profile"));
  out_line(fmt::format("{} {} ({})", publish ? "published" : "unpublished", (*found)->name, (*found)->id));
  return {};
}

}  // namespace

std::expected<void, actions::DeleteError> delete_profile_with_cloud(std::string_view id) {
  return actions::delete_profile_with_cloud(id);
}

Result cmd_agent_profile(Args args) {
  const std::string_view word = args.empty() ? std::string_view("list") : std::string_view(args.front());
  const Args rest = args.empty() ? args : args.subspan(1);
  const std::string command = "agent profile " + std::string(word);
  // create and edit read their flags themselves; the others take an id at most, publish also consent.
  Result checked;
  if (word == "list")
    checked = check_words(command, rest);
  else if (word == "show" || word == "delete" || word == "unpublish")
    checked = check_words(command, rest, {}, 1);
  else if (word == "publish")
    checked = check_words(command, rest, {"--yes", "-y"}, 1);
  else if (word == "edit" && !rest.empty())
    checked = check_words(command, rest.first(1), {}, 1);
  if (!checked) return checked;
  if (word == "list") return profile_list();
  if (word == "show") return profile_show(args);
  if (word == "create") return profile_create(args);
  if (word == "edit") return profile_edit(args);
  if (word == "delete") return profile_delete(args);
  if (word == "publish") return profile_publish(args, true);
  if (word == "unpublish") return profile_publish(args, false);
  return std::unexpected("unknown agent profile subcommand " + text::quoted(word) +
                         " (list|show|create|edit|delete|publish|unpublish)");
}

}  // namespace quillory::cli
