// Generated inputs for what an agent writes to us: single message lines, and whole streams of them cut at
// any byte by the pipe.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <fstream>
#include <mutex>

#include "agent/acp.h"
#include "base/json.h"
#include "base/property_support.h"
#include "base/test_support.h"
#include "base/text.h"

namespace quillory::acp {
namespace {

namespace ps = property_support;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A message with any of the members a JSON-RPC message may have, null ones included, and unknown ones.
Json any_message() {
  Json msg = Json::object();
  if (*rc::gen::arbitrary<bool>()) msg["jsonrpc"] = "2.0";
  if (*rc::gen::arbitrary<bool>()) msg["id"] = *ps::json_value(1);
  if (*rc::gen::arbitrary<bool>())
    msg["method"] =
        *rc::gen::oneOf(rc::gen::just(Json(nullptr)),
                        rc::gen::map(ps::utf8_text(), [](std::string s) { return Json(std::move(s)); }));
  if (*rc::gen::arbitrary<bool>()) msg["params"] = *ps::json_value(3);
  if (*rc::gen::arbitrary<bool>()) msg["result"] = *ps::json_value(3);
  if (*rc::gen::arbitrary<bool>())
    msg["error"] = *rc::gen::oneOf(
        rc::gen::just(Json(nullptr)), rc::gen::just(Json{{"code", -32601}, {"message", "Method not found"}}),
        rc::gen::map(ps::utf8_text(), [](std::string m) {
          return Json{{"code", Json(nullptr)}, {"message", std::move(m)}, {"data", 1}};
        }));
  if (*rc::gen::arbitrary<bool>()) msg[*ps::utf8_text()] = *ps::json_value(1);
  return msg;
}

// A member given as null reads as absent.
std::optional<Json> member(const Json& msg, const char* key) {
  if (!msg.contains(key) || msg[key].is_null()) return std::nullopt;
  return msg[key];
}

RC_GTEST_PROP(AcpLineProperty, MessagesReadBackAsSent, ()) {
  const Json msg = any_message();
  const std::string pad = *rc::gen::element<std::string>("", " ", "\t", "\r", " \r");
  auto read = parse_rpc_line(pad + json::to_wire(msg) + pad);
  RC_ASSERT(read.has_value());
  RC_ASSERT(read->id == member(msg, "id"));
  RC_ASSERT(read->method ==
            (member(msg, "method") ? std::optional(msg["method"].get<std::string>()) : std::nullopt));
  RC_ASSERT(read->params == member(msg, "params"));
  RC_ASSERT(read->result == member(msg, "result"));
  RC_ASSERT(read->error.has_value() == member(msg, "error").has_value());
  if (read->error) {
    RC_ASSERT(read->error->message == msg["error"]["message"].get<std::string>());
    RC_ASSERT(Json(read->error->code) == msg["error"]["code"]);
  }
}

RC_GTEST_PROP(AcpLineProperty, WhatIsNotOneReadableMessageIsDropped, ()) {
  Json msg = any_message();
  std::string line;
  switch (*rc::gen::inRange(0, 4)) {
    case 0:  // a repeated member
      msg["method"] = "m";
      line = json::to_wire(msg);
      line.insert(1, "\"method\":\"n\",");
      break;
    case 1:  // a method that is not text
      msg["method"] =
          *rc::gen::suchThat(ps::json_value(1), [](const Json& v) { return !v.is_string() && !v.is_null(); });
      line = json::to_wire(msg);
      break;
    case 2:  // an error that is not an object
      msg["error"] =
          *rc::gen::suchThat(ps::json_value(1), [](const Json& v) { return !v.is_object() && !v.is_null(); });
      line = json::to_wire(msg);
      break;
    default:  // anything after the message
      line = json::to_wire(msg) + *rc::gen::element<std::string>("x", "{}", std::string(1, '\0'), ",", "]");
      break;
  }
  RC_ASSERT_FALSE(parse_rpc_line(line).has_value());
}

RC_GTEST_PROP(AcpLineProperty, AnyBytesNeverCrash, ()) {
  const std::string line = *rc::gen::oneOf(ps::any_bytes(), ps::damaged(json::to_wire(any_message())));
  if (auto read = parse_rpc_line(line)) RC_ASSERT(!read->method || text::is_valid_utf8(*read->method));
}

// The agent writes its lines in pieces cut at any byte, with a pause between pieces so that each arrives
// in a read of its own; the notifications must come out whole and in order.
RC_GTEST_PROP(AcpStreamProperty, LinesCutAtAnyByteGiveTheSameMessages, ()) {
  std::vector<std::pair<std::string, Json>> sent;
  std::string stream;
  const auto count = *rc::gen::inRange(1, 6);
  for (int i = 0; i < count; ++i) {
    std::string method = *ps::utf8_text();
    Json params = *ps::json_value(2);
    stream += *rc::gen::element<std::string>("", "\n", " \n", "\r\n");
    stream += json::to_wire(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
    stream += *rc::gen::element<std::string>("\n", "\r\n", " \n");
    // Null params reach the callback as null.
    sent.emplace_back(std::move(method), std::move(params));
  }
  std::vector<std::size_t> cuts = *rc::gen::container<std::vector<std::size_t>>(
      *rc::gen::inRange<std::size_t>(0, 6), rc::gen::inRange<std::size_t>(0, stream.size() + 1));
  std::sort(cuts.begin(), cuts.end());
  test_support::TempDir dir("acp-stream");
  Argv command = {"/bin/sh", "-c",
                  "read -r request; for piece; do cat \"$piece\"; sleep 0.005; done; "
                  "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'; read -r rest",
                  "sh"};
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    const auto piece = dir.path() / std::to_string(i);
    std::ofstream(piece, std::ios::binary) << stream.substr(from, to - from);
    command.push_back(piece.string());
    from = to;
  }
  auto client = Client::start_with_env(command, {});
  RC_ASSERT(client.has_value());
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> received;
  client->set_on_update([&](const std::string& method, const Json& params) {
    std::lock_guard lock(mutex);
    received.emplace_back(method, params);
  });
  auto done = client->call("go", Json::object(), 10s);
  RC_ASSERT(done.has_value());
  client->close();
  std::lock_guard lock(mutex);
  RC_ASSERT(received == sent);
}

}  // namespace
}  // namespace quillory::acp
