/*
 * Turns a raw page message into a command with arguments, or into the text of its refusal. The
 * cheap checks of address and size come before parsing, so an oversized message is never parsed.
 */
#include "desktop/gtk/bridge_message.h"

#include <fmt/format.h>

#include "base/json.h"
#include "desktop/gtk/nav_policy.h"

namespace quillory::bridge_message {

std::expected<Invoke, std::string> check(std::string_view view_uri, std::string_view message) {
  if (!nav_policy::is_app_uri(view_uri)) return std::unexpected(std::string(NOT_APP_PAGE));
  if (message.size() > MAX_MESSAGE)
    return std::unexpected(fmt::format("invoke refused: message over {} bytes", MAX_MESSAGE));
  auto node = json::parse(message);
  if (!node) return std::unexpected("invoke refused: " + node.error().text);
  if (node->kind != json::Kind::Object)
    return std::unexpected(std::string("invoke refused: message is not {cmd, args}"));
  Invoke out;
  bool have_cmd = false;
  // Members are walked in order so that a repeated `cmd` is seen and refused. Other keys are
  // ignored.
  for (const auto& member : node->members) {
    if (member.key == "cmd") {
      if (member.value.kind != json::Kind::String || have_cmd)
        return std::unexpected(std::string("invoke refused: `cmd` must be one string"));
      out.cmd = member.value.string;
      have_cmd = true;
    } else if (member.key == "args") {
      // A null counts as absent: args keeps its default empty object, so callers need no null
      // case.
      if (member.value.kind == json::Kind::Null) continue;
      if (member.value.kind != json::Kind::Object)
        return std::unexpected(std::string("invoke refused: `args` must be an object"));
      out.args = json::to_value(member.value);
    }
  }
  if (!have_cmd) return std::unexpected(std::string("invoke refused: message has no `cmd`"));
  return out;
}

}  // namespace quillory::bridge_message
