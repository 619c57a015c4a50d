// The `path-install` command: with the user's consent, makes the running program answerable as
// `quillory` through the command link in ~/.local/bin. The link itself is made by the installer the
// caller passes in.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace quillory::doc_cli {

// Makes the link; its message ("Installed {} → {}") or an error text.
using PathShimInstaller = std::function<std::expected<std::string, std::string>()>;

// The words after `path-install`: `--yes` (consent) and `--name quillory`. Refusals come before the
// installer runs; on success prints its message and a hint naming the link.
[[nodiscard]] cli::Result cmd_path_install(std::string_view prog, cli::Args words,
                                           const PathShimInstaller& install);

}  // namespace quillory::doc_cli
