/*
 * Turns the words of a document command into flags, and the flags into the JSON arguments and
 * markdown that the command sends. `parse_flags` accepts any flag name, and `check_known_flags`
 * then compares the names with what one command accepts. The resolvers choose between an inline
 * value and a file, with "-" standing for standard input in either place. That input can be read
 * only once, so `check_single_stdin_reader` has to run before the resolvers.
 */
#include "cli/doc_cli_flags.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/text.h"

namespace quillory::doc_cli {
namespace {

constexpr std::string_view STDIN = "-";

// The first object key given twice anywhere in the tree, as the strict reader words a repeat.
std::optional<json::Error> repeated_key(const json::Reader& reader, const json::Node& node) {
  // Keys are compared within one object only: {"a":1,"a":2} is refused, while {"a":{"a":1}}
  // passes. A member's value is searched before the next member, so the first repeat in reading
  // order is reported.
  if (node.kind == json::Kind::Object) {
    std::map<std::string_view, bool> seen;
    for (const auto& member : node.members) {
      if (!seen.emplace(member.key, true).second)
        return reader.fail(member.key_at, fmt::format("duplicate field `{}`", member.key));
      if (auto inner = repeated_key(reader, member.value)) return inner;
    }
  } else if (node.kind == json::Kind::Array) {
    for (const auto& item : node.items)
      if (auto inner = repeated_key(reader, item)) return inner;
  }
  return std::nullopt;
}

// Which flag supplies a text: the first flag when given, else the second.
const std::string* source_of(const Flags& flags, std::string_view first, std::string_view second) {
  // When both flags are given the second is ignored, the same precedence as in the resolvers
  // below.
  if (const std::string* value = flags.find(first)) return value;
  return flags.find(second);
}

Expected<std::string> read_stdin() {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(std::string("read stdin: ") + std::strerror(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, because a character may be split between two reads.
  if (!text::is_valid_utf8(text))
    return std::unexpected(std::string("read stdin: stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

// The pointer refers into `values`, so it holds only while that entry does; null means that the
// flag was not given.
const std::string* Flags::find(std::string_view flag) const {
  const auto it = values.find(flag);
  return it == values.end() ? nullptr : &it->second;
}

Expected<Flags> parse_flags(cli::Args words) {
  Flags flags;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Only the bare word sets `raw`. `--raw=1` is stored below as a flag named "--raw", for
    // `check_known_flags` to judge.
    if (word == "--raw") {
      flags.raw = true;
      continue;
    }
    if (word == "--resend") {
      flags.values.insert_or_assign(word, "true");
      continue;
    }
    if (word.size() < 2 || !word.starts_with("--"))
      return std::unexpected("unexpected argument " + text::quoted(word));
    if (word == "--") return std::unexpected(std::string("invalid flag --"));
    // Only the first "=" splits, so `--args=a=b` gives the value "a=b", and `--args=` gives an
    // empty one.
    if (const auto eq = word.find('=', 2); eq != std::string::npos) {
      flags.values.insert_or_assign(word.substr(0, eq), word.substr(eq + 1));
      continue;
    }
    // The next word is the value whatever it looks like, so a value may itself begin with "--".
    if (i + 1 >= words.size()) return std::unexpected(word + " requires a value");
    // Steps over the value so that it is not parsed as a flag. A repeated flag keeps its last
    // value.
    flags.values.insert_or_assign(word, words[++i]);
  }
  return flags;
}

Expected<void> check_known_flags(const Flags& flags, std::string_view accepted, std::string_view command) {
  // The search below wants a space on both sides of a name. Only the leading one is added here, so
  // `accepted` must separate its flags with single spaces and also end with one.
  const std::string words = " " + std::string(accepted);
  for (const auto& [flag, value] : flags.values)
    if (words.find(" " + flag + " ") == std::string::npos)
      return std::unexpected(fmt::format("unknown {} flag {}", command, text::quoted(flag)));
  return {};
}

Expected<bool> parse_common(cli::Args words) {
  for (const std::string& word : words)
    if (word != "--raw") return std::unexpected("unknown flag " + text::quoted(word));
  // Every word left is `--raw`, so having any word at all means that it was given.
  return !words.empty();
}

Expected<std::optional<nlohmann::json>> resolve_optional_args_object(const Flags& flags) {
  std::string text;
  if (const std::string* inline_text = flags.find("--args")) {
    if (*inline_text == STDIN) {
      auto read = read_path_or_stdin(*inline_text);
      if (!read) return std::unexpected(read.error());
      text = std::move(*read);
    } else {
      text = *inline_text;
    }
  } else if (const std::string* path = flags.find("--args-file")) {
    auto read = read_path_or_stdin(*path);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  } else {
    // Neither flag was given. This differs from `--args null`, which returns an optional holding a
    // JSON null.
    return std::optional<nlohmann::json>{};
  }
  auto value = parse_json_value(text);
  if (!value) return std::unexpected("invalid JSON: " + value.error());
  return std::optional<nlohmann::json>{std::move(*value)};
}

Expected<nlohmann::json> resolve_args_object(const Flags& flags) {
  auto value = resolve_optional_args_object(flags);
  if (!value) return std::unexpected(value.error());
  // The empty object replaces only a missing value; an explicit null, array or string is passed on
  // unchanged.
  return value->value_or(nlohmann::json::object());
}

Expected<std::string> resolve_markdown(const Flags& flags) {
  if (const std::string* markdown = flags.find("--markdown"))
    return *markdown == STDIN ? read_path_or_stdin(*markdown) : Expected<std::string>(*markdown);
  if (const std::string* path = flags.find("--markdown-file")) return read_path_or_stdin(*path);
  return std::unexpected(std::string(
      "markdown required: pass --markdown TEXT, --markdown-file PATH, or --markdown-file - (stdin)"));
}

Expected<std::string> read_path_or_stdin(const std::string& path) {
  if (path == STDIN) return read_stdin();
  auto content = fsutil::read_file(path);
  // The path is shown as given, escaped so that it stays on the message's one line.
  const std::string shown = text::escaped(path);
  if (!content) return std::unexpected(fmt::format("read {}: {}", shown, content.error().reason));
  // The read succeeded but returned no content, which stands for a missing file and is worded as
  // one.
  if (!*content) return std::unexpected(fmt::format("read {}: {}", shown, std::strerror(ENOENT)));
  if (!text::is_valid_utf8(**content))
    return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", shown));
  return std::move(**content);
}

Expected<nlohmann::json> parse_json_value(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error().text);
  // Done on the parsed tree, because a JSON object value keeps one entry per key and a repeat
  // would no longer be visible after the conversion.
  if (auto repeat = repeated_key(json::Reader(text, false), *tree)) return std::unexpected(repeat->text);
  return json::to_value(*tree);
}

Expected<void> check_single_stdin_reader(const Flags& flags) {
  const std::string* args = source_of(flags, "--args", "--args-file");
  const std::string* markdown = source_of(flags, "--markdown", "--markdown-file");
  // Looks at the sources that will really be used: with `--args {} --args-file - --markdown -`
  // only the markdown reads standard input, so the command is accepted.
  if (args != nullptr && markdown != nullptr && *args == STDIN && *markdown == STDIN)
    return std::unexpected(
        std::string("standard input can feed only one of --args/--args-file and --markdown/--markdown-file"));
  return {};
}

}  // namespace quillory::doc_cli
