// Reading request bodies and path ids for the routes that take them.
#pragma once
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json.h"
#include "service/ipc.h"

namespace quillory::ipc::body {

// Whether Content-Type names JSON: application/json or application/<anything>+json, parameters ignored.
[[nodiscard]] bool is_json(const httplib::Request& req);

// The body read as T under the strict rule every JSON route shares; on refusal the reply is written (415,
// 400 or 422, plain text) and nothing is returned.
template <class T>
std::optional<T> read_strict(const httplib::Request& req, httplib::Response& res) {
  if (!is_json(req)) {
    reply_plain(res, 415, "Expected request with `Content-Type: application/json`");
    return std::nullopt;
  }
  if (auto syntax = json::parse(req.body); !syntax) {
    reply_plain(res, 400, "Failed to parse the request body as JSON: " + syntax.error().text);
    return std::nullopt;
  }
  auto value = json::decode<T>(req.body, true);
  if (!value) {
    reply_plain(res, 422, "Failed to deserialize the JSON body into the target type: " + value.error().text);
    return std::nullopt;
  }
  return std::move(*value);
}

// The body as T under the same rule, for routes where an unreadable body means something of their own
// (no consent, an empty choice): nothing is written.
template <class T>
std::optional<T> read_lenient(const httplib::Request& req) {
  if (!is_json(req)) return std::nullopt;
  auto value = json::decode<T>(req.body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The first captured path segment when it is UTF-8; otherwise 400 "invalid path parameter" is written.
[[nodiscard]] std::optional<std::string> path_id(const httplib::Request& req, httplib::Response& res);

// A reply value with its keys in ascending byte order at every level.
[[nodiscard]] nlohmann::json sorted(const nlohmann::ordered_json& value);

}  // namespace quillory::ipc::body
