// What the window's webview may load. The window shows only the embedded page on quillory://app/; a link
// or a new-window request that leaves it goes to the user's browser when it is an ordinary web, mail or
// phone address, and everything else is dropped. Kept free of GTK so that every rule is testable as a table.
#pragma once
#include <string_view>

namespace quillory::nav_policy {

inline constexpr std::string_view APP_ORIGIN = "quillory://app";
inline constexpr std::string_view APP_PREFIX = "quillory://app/";
inline constexpr std::size_t MAX_EXTERNAL_URL = 2048;

// How the webview was asked to go somewhere.
enum class Kind {
  Load,       // any navigation of a frame in place that no user click started (scripts, redirects, reloads)
  LinkClick,  // the user clicked a link that targets the frame itself
  NewWindow,  // target "_blank", window.open and the like
};

enum class Action {
  Allow,         // let the webview go there
  OpenExternal,  // hand the address to the user's browser and keep the page where it is
  Drop,          // ignore
};

// The address lies on the embedded page's origin.
[[nodiscard]] bool is_app_uri(std::string_view uri);

// http/https with a host and no user name or password, mailto: or tel:, at most MAX_EXTERNAL_URL bytes
// and no control characters: the only addresses the browser is asked to open.
[[nodiscard]] bool is_external_url(std::string_view url);

[[nodiscard]] Action decide(std::string_view uri, Kind kind);

}  // namespace quillory::nav_policy
