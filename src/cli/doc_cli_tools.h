// What each document command sends: one builder per MCP tool turning the flag map into the tool's
// arguments object, with the checks made before anything is sent, and the authoring session that
// document updates and publications carry.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/doc_cli_flags.h"

namespace quillory::doc_cli {

using Builder = Expected<nlohmann::json> (*)(const Flags&);

// A `docs` subcommand word and the tool it calls; `build` is null for update and publish, which also
// take markdown and extra members.
struct DocsSubcommand {
  std::string_view word;
  std::string_view tool;
  Builder build;
  std::string_view flags;  // the flags it reads, each followed by a blank
};
// The subcommand of that word, or nullptr.
[[nodiscard]] const DocsSubcommand* find_docs_subcommand(std::string_view word);

[[nodiscard]] Expected<nlohmann::json> build_catalog_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_list_documents_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_get_document_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_component_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_comments_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_comment_thread_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_versions_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_version_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_share_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_collaborators_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_revoke_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_open_args(const Flags& flags);
[[nodiscard]] Expected<nlohmann::json> build_update_document_args(const Flags& flags,
                                                                  const std::string& markdown);
[[nodiscard]] Expected<nlohmann::json> build_publish_document_args(const Flags& flags,
                                                                   const std::string& markdown);

// Puts every member of `from` into `into`, replacing members of the same name.
void merge_object(nlohmann::json& into, const nlohmann::json& from);
// Adds `authoring_session` unless `arguments` has one: its handle is "cli-" and the seed trimmed, or a
// fresh UUID when that leaves nothing.
void ensure_authoring_session(nlohmann::json& arguments, const std::optional<std::string>& seed);

}  // namespace quillory::doc_cli
