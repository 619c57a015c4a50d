// What a launcher script runs, read from its text without running it: the interpreter its first line
// names, the programs it starts and the library path it sets for them. A launcher finds what it runs from
// where it lies ($0 as started, or resolved through readlink -f, realpath or `cd ... && pwd -P`), from the
// home, or from a default, so those are put in as a shell would put them in, through the variables it keeps
// them in; anything else it computes is not followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <system_error>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/fd.h"
#include "base/fsutil.h"
#include "base/process.h"

namespace quillory::execution_policy::detail {

namespace fs = std::filesystem;

namespace {

// What the kernel reads of a script to find its interpreter.
constexpr std::size_t SCRIPT_HEAD = 256;
// What of a launcher script is read for the programs it runs: generated shims and installers' launchers
// are a few lines.
constexpr std::size_t LAUNCHER_TEXT = 16384;
// Command substitutions put in, for one launcher: a launcher has a handful.
constexpr int MAX_SUBSTITUTIONS = 256;

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size();) {
    const auto begin = line.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    const auto end = std::min(line.find_first_of(" \t", begin), line.size());
    words.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return words;
}

bool shell_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string unquoted(std::string_view word) {
  std::string out;
  for (char c : word)
    if (c != '"' && c != '\'') out.push_back(c);
  return out;
}

// The shell's words for the launcher's own path: $0, and BASH_SOURCE where it was sourced or run.
bool names_itself(std::string_view word) {
  for (std::string_view own : {"$0", "${0}", "${BASH_SOURCE[0]}", "${BASH_SOURCE}", "$BASH_SOURCE"})
    if (word == own) return true;
  return false;
}

// The text of a command substitution's command as a shell would give it, for the few commands launchers
// locate themselves with; none for any other.
std::optional<std::string> command_output(std::string_view command, const fs::path& self) {
  std::vector<std::string> words;
  for (auto word : words_of(command)) {
    std::string plain = unquoted(word);
    if (names_itself(plain)) plain = self.string();
    if (plain == "--") continue;
    words.push_back(std::move(plain));
  }
  if (words.empty()) return std::nullopt;
  const auto path_arg = [&](std::size_t from) -> std::optional<fs::path> {
    for (std::size_t i = from; i < words.size(); ++i)
      if (!words[i].starts_with('-'))
        return words[i].starts_with('/') ? std::optional(fs::path(words[i])) : std::nullopt;
    return std::nullopt;
  };
  const std::string& program = words[0];
  if (program == "dirname" || program == "basename") {
    auto path = path_arg(1);
    if (!path) return std::nullopt;
    const fs::path normal = path->lexically_normal();
    const fs::path trimmed = normal.has_filename() ? normal : normal.parent_path();
    return program == "dirname" ? trimmed.parent_path().string() : trimmed.filename().string();
  }
  if (program == "readlink" || program == "realpath") {
    // readlink without -f (or -e, -m) reads one link only: what that gives is not the resolved path.
    if (program == "readlink" && std::none_of(words.begin(), words.end(), [](const std::string& w) {
          return w == "-f" || w == "-e" || w == "-m";
        }))
      return std::nullopt;
    auto path = path_arg(1);
    if (!path) return std::nullopt;
    return canonicalize_or_norm(*path).string();
  }
  // cd "$(dirname "$0")" && pwd [-P]: the folder, as reached or resolved.
  if (program == "cd") {
    const auto pwd = std::find(words.begin(), words.end(), "pwd");
    auto path = path_arg(1);
    if (!path || pwd == words.end()) return std::nullopt;
    const bool physical =
        std::find(pwd, words.end(), "-P") != words.end() || std::find(words.begin(), pwd, "-P") != pwd;
    return physical ? canonicalize_or_norm(*path).string() : path->lexically_normal().string();
  }
  return std::nullopt;
}

// The text with each command substitution it can tell the output of put in, innermost first.
std::string substituted_commands(std::string text, const fs::path& self) {
  int done = 0;
  for (std::size_t open = text.rfind("$("); open != std::string::npos && done < MAX_SUBSTITUTIONS; ++done) {
    const std::size_t close = text.find(')', open);
    std::optional<std::string> output;
    if (close != std::string::npos)
      output = command_output(std::string_view(text).substr(open + 2, close - open - 2), self);
    if (output) text.replace(open, close + 1 - open, *output);
    if (open == 0) break;
    open = text.rfind("$(", open - 1);
  }
  return text;
}

// The text with the variables known so far put in, as $NAME and ${NAME}.
std::string substituted_variables(std::string text, const std::map<std::string, std::string>& known) {
  for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
    const bool braced = at + 1 < text.size() && text[at + 1] == '{';
    std::size_t end = at + (braced ? 2 : 1);
    while (end < text.size() && shell_name_char(text[end])) ++end;
    const std::string name = text.substr(at + (braced ? 2 : 1), end - at - (braced ? 2 : 1));
    if (braced && (end >= text.size() || text[end] != '}')) continue;
    const auto value = known.find(name);
    if (name.empty() || value == known.end() || value->second.empty()) continue;
    text.replace(at, end + (braced ? 1 : 0) - at, value->second);
    at += value->second.size() - 1;
  }
  return text;
}

// ${NAME:-default} -> default, innermost first.
std::string defaults_put_in(std::string text) {
  for (auto at = text.find("${"); at != std::string::npos; at = text.find("${", at + 1)) {
    const auto dash = text.find(":-", at), close = text.find('}', at);
    if (dash == std::string::npos || close == std::string::npos || dash > close) continue;
    if (text.find("${", at + 2) < close) continue;
    text.replace(at, close + 1 - at, text.substr(dash + 2, close - dash - 2));
    at = at == 0 ? 0 : at - 1;
  }
  return text;
}

// `NAME=value` at the start of a line or after `export`, `local` or `readonly`: the name and the value as
// written.
std::optional<std::pair<std::string, std::string>> assignment(std::string_view line) {
  auto words = words_of(line);
  std::size_t at = 0;
  while (at < words.size() && (words[at] == "export" || words[at] == "local" || words[at] == "readonly"))
    ++at;
  if (at >= words.size()) return std::nullopt;
  const std::string_view word = line.substr(words[at].data() - line.data());
  const auto eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos ||
      !std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), shell_name_char))
    return std::nullopt;
  std::string_view value = word.substr(eq + 1);
  // The value's quotes may hold blanks; unquoted, it ends at the first one.
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    const auto close = value.find(value.front(), 1);
    value = value.substr(0, close == std::string_view::npos ? value.size() : close + 1);
  } else {
    value = value.substr(0, std::min(value.find_first_of(" \t;"), value.size()));
  }
  return std::pair{std::string(word.substr(0, eq)), unquoted(value)};
}

// The absolute folders of a library path as a launcher writes it, what it keeps of the inherited value
// (${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}) left out: that one is searched as the agent inherits it.
std::vector<std::string> assigned_entries(std::string value, std::string_view separators) {
  for (auto at = value.find("${"); at != std::string::npos; at = value.find("${", at)) {
    std::size_t depth = 0, end = at;
    for (; end < value.size(); ++end) {
      if (value[end] == '{') ++depth;
      if (value[end] == '}' && --depth == 0) break;
    }
    value.erase(at, std::min(end + 1, value.size()) - at);
  }
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t end = std::min(value.find_first_of(separators, at), value.size());
    const std::string entry = value.substr(at, end - at);
    if (entry.starts_with('/') && entry.find('$') == std::string::npos) out.push_back(entry);
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string head_of(const fs::path& file, std::size_t limit) {
  fd::Fd opened(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!opened.valid() || ::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(opened.get(), text.data() + got, limit - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

std::optional<Interpreter> interpreter_of(const fs::path& resolved, std::string_view path_env) {
  const std::string head = head_of(resolved, SCRIPT_HEAD);
  if (head.size() < 2 || head[0] != '#' || head[1] != '!') return std::nullopt;
  std::string_view line(head);
  line = line.substr(2, line.find('\n') - 2);
  const auto words = words_of(line);
  if (words.empty() || !words[0].starts_with('/')) return std::nullopt;
  if (fs::path(words[0]).filename() != "env")
    return Interpreter{fs::path(words[0]), fs::path(words[0]).filename()};
  // env's options and NAME=VALUE settings come before the program it runs.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].starts_with('-') || words[i].find('=') != std::string_view::npos) continue;
    auto found = process::find_program(words[i], path_env);
    if (!found) return std::nullopt;
    return Interpreter{*found, std::string(words[i])};
  }
  return std::nullopt;
}

Launched launched_by(const fs::path& script, const fs::path& self, std::string_view path_env) {
  const std::string text = head_of(script, LAUNCHER_TEXT);
  std::map<std::string, std::string> known;
  if (auto home = fsutil::home_dir()) known["HOME"] = home->string();
  // npm's and pnpm's shims keep their own folder in $basedir before they set it.
  known["basedir"] = known["BASEDIR"] = self.parent_path().string();
  Launched out;
  std::string expanded;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    line = defaults_put_in(substituted_variables(substituted_commands(line, self), known));
    if (auto set = assignment(line)) {
      if (set->first == "LD_LIBRARY_PATH")
        for (auto& folder : assigned_entries(set->second, ":;"))
          out.library_path.push_back(fs::path(folder).lexically_normal());
      else if (set->first == "LD_PRELOAD")
        for (auto& file : assigned_entries(set->second, ": \t")) out.preload.push_back(std::move(file));
      else if (set->second.starts_with('/') && set->second.find('$') == std::string::npos)
        known[set->first] = set->second;
    }
    expanded += line + "\n";
  }
  std::vector<std::string> words;
  std::string word;
  for (char c : expanded) {
    if (std::string_view(" \t\n\"'`;|&()<>=").find(c) != std::string_view::npos) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      if (c == '\n') words.push_back("\n");
    } else {
      word.push_back(c);
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool sourced = i > 0 && (words[i - 1] == "." || words[i - 1] == "source");
    if (words[i].starts_with('/') && !sourced) out.programs.push_back(fs::path(words[i]).lexically_normal());
    if (words[i] == "exec" && i + 1 < words.size()) {
      std::size_t next = i + 1;
      while (next < words.size() && words[next].starts_with('-')) next += words[next] == "-a" ? 2 : 1;
      if (next < words.size() && words[next] != "\n" && words[next].find('/') == std::string::npos &&
          words[next].find('$') == std::string::npos)
        if (auto found = process::find_program(words[next], path_env)) out.programs.push_back(*found);
    }
  }
  return out;
}

bool kernel_place(const fs::path& path) {
  std::error_code ec;
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  for (std::string_view shown : {"/proc", "/sys", "/dev"})
    if (within(fs::path(shown), path.lexically_normal()) || (!ec && within(fs::path(shown), folder)))
      return true;
  return false;
}

}  // namespace quillory::execution_policy::detail
