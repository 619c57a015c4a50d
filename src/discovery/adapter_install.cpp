/*
 * Locates the ACP adapters that npm installs under a private prefix in the config directory, and
 * prepares what an install needs. A lookup goes from a harness id or command name to an entry in a
 * fixed package table, then to candidate files under the prefix, and accepts a file only if it
 * really lies inside. Path comparisons work on whole elements, and the inside test resolves
 * symbolic links where it can. Failures in the lookups come back as empty results.
 */
#include "discovery/adapter_install.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/fsutil.h"
#include "base/process.h"
#include "base/text.h"
#include "discovery/node_runtime.h"
#include "state/config.h"

extern char** environ;

namespace quillory::adapter_install {
namespace fs = std::filesystem;
namespace {

// adapter_package_for picks entries by position, so the order here must match its indexes.
constexpr AdapterPackage PACKAGES[] = {
    {
        .npm_package = "@agentclientprotocol/claude-agent-acp",
        .version = "0.63.0",
        .bin_name = "claude-agent-acp",
        .description = "Installs the Claude Code ACP adapter (npm). Requires Claude Code CLI auth.",
        .docs_url = "https://github.com/agentclientprotocol/claude-agent-acp",
        .cli_env_var = "CLAUDE_CODE_EXECUTABLE",
    },
    {
        .npm_package = "@agentclientprotocol/codex-acp",
        .version = "1.1.7",
        .bin_name = "codex-acp",
        .description = "Installs the Codex ACP adapter (npm). Requires Codex CLI login.",
        .docs_url = "https://github.com/agentclientprotocol/codex-acp",
        .cli_env_var = "CODEX_PATH",
    },
};

// Path elements without the empty element of a trailing separator and without "." elements.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

// lies_under compares elements as written, so "prefix/../x" would pass for a path under the
// prefix; inside rejects such paths with this first.
bool has_dot_dot(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

// Empty when the path does not exist or cannot be resolved, which sends inside to its comparison
// of the paths as written.
std::optional<fs::path> canonical_form(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The inside test against a given prefix: canonical forms when both exist, else the paths as written.
bool inside(const fs::path& path, const fs::path& prefix) {
  if (has_dot_dot(path)) return false;
  auto canonical_prefix = canonical_form(prefix);
  if (!canonical_prefix) return lies_under(path, prefix);
  auto canonical_path = canonical_form(path);
  // The path does not exist yet but the prefix does: it may be spelled with the prefix as given or
  // with its resolved form, and either is accepted.
  if (!canonical_path) return lies_under(path, prefix) || lies_under(path, *canonical_prefix);
  // With links resolved on both sides, a link inside the prefix that points outside it is refused.
  return lies_under(*canonical_path, *canonical_prefix);
}

// npm allows "bin" to be one string or an object from command name to file. The string form is
// taken whatever `bin_name` is; the object form needs that exact key. A missing, unreadable or
// malformed manifest gives no result.
std::optional<std::string> manifest_bin(const fs::path& package_dir, std::string_view bin_name) {
  auto text = fsutil::read_file(package_dir / "package.json", std::size_t{1} << 20);
  if (!text || !*text) return std::nullopt;
  // With exceptions off, a parse error yields a discarded value, which the next line tests.
  auto manifest = nlohmann::json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
  auto bin = manifest.find("bin");
  if (bin == manifest.end()) return std::nullopt;
  if (bin->is_string()) return bin->get<std::string>();
  if (bin->is_object()) {
    auto entry = bin->find(std::string(bin_name));
    if (entry != bin->end() && entry->is_string()) return entry->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::string_view name(AcpKind kind) {
  return kind == AcpKind::adapter ? "adapter" : "native";
}

Availability Availability::from(std::string_view text) {
  // not_installed is left out because it is also the answer for unknown text. Comparing through
  // name() keeps the spellings in one place, but a new value has to be added to this list as well.
  for (Value v :
       {available, adapter_missing, runtime_missing, cli_missing, partial, acp_unreachable, disabled})
    if (Availability(v).name() == text) return v;
  return not_installed;
}

std::string_view Availability::name() const {
  switch (value_) {
    case available:
      return "available";
    case adapter_missing:
      return "adapter_missing";
    case runtime_missing:
      return "runtime_missing";
    case cli_missing:
      return "cli_missing";
    case not_installed:
      return "not_installed";
    case partial:
      return "partial";
    case acp_unreachable:
      return "acp_unreachable";
    case disabled:
      return "disabled";
  }
  // Reached when value_ holds none of the listed values.
  return "not_installed";
}

const AdapterPackage* adapter_package_for(std::string_view harness_id) {
  if (harness_id == "claude_code") return &PACKAGES[0];
  if (harness_id == "codex") return &PACKAGES[1];
  return nullptr;
}

std::span<const AdapterPackage> all_adapter_packages() {
  return PACKAGES;
}

// Creates the directory if needed, so even a plain lookup through resolve_adapter_binary can bring
// it into being.
std::expected<fs::path, Error> adapter_prefix() {
  auto dir = config::dir();
  if (!dir) return std::unexpected(Error{dir.error().text()});
  fs::path prefix = *dir / "adapters";
  // Created private from the start rather than widened and then narrowed.
  if (auto made = fsutil::ensure_private_dir(prefix); !made)
    return std::unexpected(Error{"adapter prefix: " + made.error().text});
  return prefix;
}

std::optional<fs::path> adapter_binary_path(const fs::path& prefix, const AdapterPackage& package) {
  fs::path package_dir = prefix / "node_modules" / fs::path(package.npm_package);
  std::vector<fs::path> candidates;
  // The manifest's own entry is tried first. An absolute path there would replace package_dir in
  // the join, and "../" could climb out of it; the inside test below turns down both when they
  // leave the prefix.
  if (auto bin = manifest_bin(package_dir, package.bin_name)) candidates.push_back(package_dir / *bin);
  fs::path links = prefix / "node_modules" / ".bin";
  candidates.push_back(links / package.bin_name);
  candidates.push_back(links / (std::string(package.bin_name) + ".cmd"));
  for (const auto& candidate : candidates)
    if (is_file(candidate) && inside(candidate, prefix)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> resolve_adapter_binary(std::string_view command) {
  std::string_view name = text::trim(command);
  // Accepts a bare command name: "codex-acp" passes, while "bin/codex-acp" and "..", which could
  // point elsewhere, do not.
  if (name.empty() || name.find_first_of("/\\") != name.npos || name.find("..") != name.npos)
    return std::nullopt;
  if (name == "." || !text::is_valid_utf8(name)) return std::nullopt;
  auto prefix = adapter_prefix();
  if (!prefix) return std::nullopt;
  // Just the names in the table are looked up, so another program in the prefix's .bin directory
  // is not found this way.
  for (const auto& package : PACKAGES)
    if (package.bin_name == name)
      if (auto found = adapter_binary_path(*prefix, package)) return found;
  return std::nullopt;
}

bool path_is_under_adapter_prefix(const fs::path& path) {
  auto prefix = adapter_prefix();
  return prefix && inside(path, *prefix);
}

std::optional<fs::path> resolve_npm() {
  // npm from the managed runtime wins over one on PATH.
  if (auto bin = node_runtime::managed_bin_dir()) {
    for (const char* name : {"npm", "npm.cmd"})
      if (is_file(*bin / name)) return *bin / name;
  }
  const char* path_env = std::getenv("PATH");
  // An unset PATH is passed as no value, which keeps it distinct from one that is set but empty.
  auto found = process::find_program(
      "npm", path_env ? std::optional<std::string_view>(path_env) : std::optional<std::string_view>());
  if (!found) return std::nullopt;
  return *found;
}

std::vector<EnvPair> npm_install_env() {
  std::vector<EnvPair> env = {
      {"npm_config_fund", "false"},
      {"NPM_CONFIG_FUND", "false"},
      {"npm_config_audit", "false"},
  };
  // Added when the managed runtime supplies a PATH; otherwise the list has no PATH entry.
  if (auto path = node_runtime::path_env_with_managed_runtime()) env.push_back(std::move(*path));
  return env;
}

// Compares the text of the paths without touching the disk: "/a/b/" equals "/a/./b", but links and
// ".." are not resolved.
bool same_path(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

bool lies_under(const fs::path& path, const fs::path& dir) {
  auto p = components(path);
  auto d = components(dir);
  // Whole elements are compared, so "/a/bc" does not lie under "/a/b", while "/a/b" lies under
  // itself. The size test must come first, or std::equal could read past the end of `p`.
  return d.size() <= p.size() && std::equal(d.begin(), d.end(), p.begin());
}

std::string displayed(const fs::path& path) {
  return text::to_valid_utf8(path.native());
}

// Words made of the listed plain characters stay as they are; others are put in single quotes. A
// quote inside closes the string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
// An empty word becomes '' and so remains an argument.
std::string shell_quoted(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:@%+=,").find(c) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace quillory::adapter_install
