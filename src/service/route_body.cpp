#include "service/route_body.h"

#include <cctype>

#include "base/text.h"

namespace quillory::ipc::body {

bool is_json(const httplib::Request& req) {
  if (!req.has_header("Content-Type")) return false;
  std::string type(text::trim(req.get_header_value("Content-Type")));
  type = type.substr(0, type.find(';'));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  type = std::string(text::trim(type));
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

std::optional<std::string> path_id(const httplib::Request& req, httplib::Response& res) {
  if (req.matches.size() < 2 || !text::is_valid_utf8(req.matches[1].str())) {
    bad_request(res, "invalid path parameter");
    return std::nullopt;
  }
  return req.matches[1].str();
}

nlohmann::json sorted(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = sorted(item);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::string:
      return value.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

}  // namespace quillory::ipc::body
