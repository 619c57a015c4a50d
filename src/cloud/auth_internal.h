// Pieces shared by the sign-in and the refresh, not part of the auth interface.
#pragma once
#include <cstdint>
#include <optional>

#include "base/datetime.h"

namespace quillory::auth {

// Now plus the lifetime, when the lifetime is positive and the result can be represented; else none.
[[nodiscard]] std::optional<datetime::Time> expiry_after(std::optional<std::int64_t> expires_in);

}  // namespace quillory::auth
