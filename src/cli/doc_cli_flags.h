// How the document commands read their words: the flag map, the switch-only reader of `tools` and
// `whoami`, and the texts that arrive through flags, files or standard input (JSON arguments and
// markdown). Nothing here touches the network or the state.
#pragma once
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace quillory::doc_cli {

template <class T>
using Expected = std::expected<T, std::string>;

// The flags of one command: each flag word ("--document-id") with its last value, and the raw switch.
struct Flags {
  std::map<std::string, std::string, std::less<>> values;
  bool raw = false;

  [[nodiscard]] bool has(std::string_view flag) const { return values.contains(flag); }
  // The value, or nullptr when the flag was not given.
  [[nodiscard]] const std::string* find(std::string_view flag) const;
};

[[nodiscard]] Expected<Flags> parse_flags(cli::Args words);
// Refuses the first given flag that is not among `accepted` (flag words, each followed by a blank): a
// mistyped flag would otherwise be dropped without a word. `command` names the command in the refusal.
[[nodiscard]] Expected<void> check_known_flags(const Flags& flags, std::string_view accepted,
                                               std::string_view command);
// The raw switch of `tools` and `whoami`: every word must be exactly "--raw".
[[nodiscard]] Expected<bool> parse_common(cli::Args words);

// The JSON of `--args` (or else `--args-file`), "-" meaning standard input; absent without either.
[[nodiscard]] Expected<std::optional<nlohmann::json>> resolve_optional_args_object(const Flags& flags);
// The same, an empty object when absent.
[[nodiscard]] Expected<nlohmann::json> resolve_args_object(const Flags& flags);
// The markdown of `--markdown` (or else `--markdown-file`), "-" meaning standard input.
[[nodiscard]] Expected<std::string> resolve_markdown(const Flags& flags);
// Standard input for "-", else the file; the whole text, which must be UTF-8.
[[nodiscard]] Expected<std::string> read_path_or_stdin(const std::string& path);
// One JSON value by the strict reader: trailing text, repeated keys and deep nesting are refused.
[[nodiscard]] Expected<nlohmann::json> parse_json_value(std::string_view text);
// Standard input can be read only once: refuses a command whose arguments and markdown would both come
// from it, before either is read.
[[nodiscard]] Expected<void> check_single_stdin_reader(const Flags& flags);

}  // namespace quillory::doc_cli
