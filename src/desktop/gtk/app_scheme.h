// The answers of the quillory: scheme that carries the window page. Only host "app" exists, and it serves
// only the files embedded in the program; every answer carries the page's content security policy, which
// is what keeps the page from loading or framing anything else.
#pragma once
#include <string>
#include <string_view>

namespace quillory::app_scheme {

inline constexpr std::string_view SCHEME = "quillory";

struct Response {
  int status = 200;
  std::string reason;        // "OK", "Not Found", ...
  std::string content_type;  // with a charset for text
  std::string body;
};

// The policy of the page, one line, as every response sends it.
[[nodiscard]] std::string_view content_security_policy();

// The path of the embedded file a request asks for: "/" is "/index.html"; query and fragment are not
// part of it. Empty when the address is not on quillory://app/.
[[nodiscard]] std::string asset_path(std::string_view uri);

// The answer to one request. Only GET and HEAD are served (HEAD without a body).
[[nodiscard]] Response serve(std::string_view method, std::string_view uri);

}  // namespace quillory::app_scheme
