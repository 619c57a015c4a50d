// The one rule that decides whether a text may serve as the cloud base URL, from which every address of
// the cloud service is derived. The state reader applies it, so it lives at the bottom of the stack; the
// sign-in and the cloud clients above use the same function.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quillory::auth {

// Nothing when the text is acceptable, else the refusal to show. Only checks; callers keep the text as
// given. Strict mode (insecure off) allows plain http to loopback hosts only.
[[nodiscard]] std::optional<std::string> validate_base_url(std::string_view url, bool insecure);

}  // namespace quillory::auth
