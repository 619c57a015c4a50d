#include "cli/doc_cli_path_install.h"

#include "base/text.h"

namespace quillory::doc_cli {

cli::Result cmd_path_install(std::string_view, cli::Args words, const PathShimInstaller& install) {
  std::string name = "quillory";
  bool consent = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--name") {
      if (i + 1 >= words.size()) return std::unexpected(std::string("--name requires a value"));
      name = words[++i];
    } else if (word == "--yes") {
      consent = true;
    } else {
      return std::unexpected("unknown path-install flag " + text::quoted(word));
    }
  }
  // The name is shown escaped so that it cannot break the message's one line.
  if (!consent)
    return std::unexpected("path-install writes ~/.local/bin/" + text::escaped(name) +
                           "; pass --yes to consent");
  if (name != "quillory")
    return std::unexpected("path-install only installs `quillory` (got " + text::quoted(name) + ")");
  auto installed = install();
  if (!installed) return std::unexpected(installed.error());
  cli::out_line(*installed);
  // Named after the link just made, whichever program made it.
  cli::out("Ensure ~/.local/bin is on PATH, then run `quillory whoami`.\n");
  return {};
}

}  // namespace quillory::doc_cli
