// The state loader's rules for the ids the cloud hands out. An id they refuse is cleared whenever the
// file is read, so every place that stores one from the cloud refuses it first.
#pragma once
#include <string_view>

namespace quillory::config {

[[nodiscard]] bool valid_runtime_id(std::string_view id);
[[nodiscard]] bool valid_client_id(std::string_view id);

}  // namespace quillory::config
