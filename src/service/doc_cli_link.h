// The `quillory` command link: a symbolic link ~/.local/bin/quillory to the running executable, so that
// the program also answers as `quillory` (started under that name it always runs the command line). Shared
// by the `path-install` command, setup, the local service's install-cli request and the window.
#pragma once
#include <expected>
#include <string>

namespace quillory::doc_cli {

// Creates ~/.local/bin when missing and points ~/.local/bin/quillory at the running executable. Only a
// link there to a Quillory program is replaced, and atomically (a new link renamed over it), so a failure
// leaves the old link in place; anything else there is the user's and is refused and kept. Returns "Installed
// {} → {}" (link, target).
[[nodiscard]] std::expected<std::string, std::string> install_quillory_path_shim();

}  // namespace quillory::doc_cli
