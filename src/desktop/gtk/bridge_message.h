// The page's invoke messages as the window's script message handler receives them: {cmd, args}, sent
// with webkit.messageHandlers.quillory.postMessage. WebKitGTK does not say which frame sent a message, so
// a message counts only while the view itself shows the embedded page (its policy forbids frames).
#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillory::bridge_message {

inline constexpr std::string_view HANDLER = "quillory";
inline constexpr std::size_t MAX_MESSAGE = 1024 * 1024;
inline constexpr std::string_view NOT_APP_PAGE = "invoke refused: not the app page";

struct Invoke {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();  // always an object
};

// `view_uri` is the address the view shows now; `message` the message as JSON text. The error is the
// text the page's promise is rejected with.
[[nodiscard]] std::expected<Invoke, std::string> check(std::string_view view_uri, std::string_view message);

}  // namespace quillory::bridge_message
