// Talking ACP to a harness directly, outside the task worker: one prompt through a session that carries
// the cloud's MCP server with the user's own sign-in (acp-probe), and a model and effort choice applied as
// the worker would apply it, reported line by line per harness (model-probe).
#pragma once
#include "cli/cli.h"

namespace quillory::cli {

// The words after "acp-probe".
[[nodiscard]] Result cmd_acp_probe(Args words);
// The words after "model-probe".
[[nodiscard]] Result cmd_model_probe(Args words);

}  // namespace quillory::cli
