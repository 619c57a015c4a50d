// The error shape shared by the cloud clients that fail in three ways: the transport ("http: {}"), the
// JSON reader ("json: {}"), or a message shown as it stands. Each client keeps a type of its own (the tag).
#pragma once
#include <string>
#include <utility>

namespace quillory::cloud_error {

template <class Tag>
struct Error {
  enum class Kind { Http, Json, Message };
  Kind kind = Kind::Message;
  std::string detail;
  int status = 0;  // the HTTP status of a reply the server refused; 0 for every other failure

  static Error http(std::string t) { return {Kind::Http, std::move(t)}; }
  static Error json(std::string t) { return {Kind::Json, std::move(t)}; }
  static Error message(std::string t) { return {Kind::Message, std::move(t)}; }

  std::string text() const {
    switch (kind) {
      case Kind::Http:
        return "http: " + detail;
      case Kind::Json:
        return "json: " + detail;
      case Kind::Message:
        return detail;
    }
    return detail;
  }
};

}  // namespace quillory::cloud_error
