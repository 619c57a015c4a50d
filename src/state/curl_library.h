// libcurl is opened on first use rather than at start-up (see base/shared_library.h): its forwarders live
// in curl_library.cpp. Code that can report an error checks `load()` before its first libcurl call, so a
// missing library reads as one clear line instead of ending the process.
#pragma once
#include <expected>
#include <string>

namespace quillory::curl_library {

[[nodiscard]] std::expected<void, std::string> load();

}  // namespace quillory::curl_library
