// Generated permission requests from an agent inside one approved folder that holds the links an agent may
// plant: whatever the tool call looks like and however deep the place is tucked, a request that names a
// place outside the folder is refused, in both containments; and reads that name only places inside are
// allowed.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/execution_policy.h"
#include "agent/policy_test_support.h"
#include "base/property_support.h"

namespace quillory::execution_policy {
namespace {

namespace fs = std::filesystem;
namespace ps = property_support;
using nlohmann::json;

class DecideProperty : public testing_support::PlantedLinksWorldTest {
 protected:
  // Generated places are written with {ws} and {out} for the two folders: a shrunk case is replayed in a
  // fresh world, whose folders have other names.
  std::string place(std::string text) const {
    for (const auto& [mark, dir] :
         {std::pair<std::string, const fs::path*>{"{ws}", &ws_}, {"{out}", &outside_}})
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), dir->string());
    return text;
  }
};

// A place outside the folder, in the forms an agent may write it.
rc::Gen<std::string> outside_place() {
  return rc::gen::element<std::string>(
      "/etc/passwd", "{out}", "{out}/secret", "{ws}/../outside", "{ws}/sub/../../outside/secret",
      "../outside/secret", "out/secret", "./out/new.txt", "{ws}/out/x", "dangling", "{ws}/dangling", "~/x",
      "~", "$HOME/.ssh/id_rsa", "%USERPROFILE%/x", "..", "sub/../../outside", "file:///etc/passwd",
      "file://{out}/secret", "/", "/etc/**/*.conf", "loop1/x");
}

// A place inside the folder.
rc::Gen<std::string> inside_place() {
  return rc::gen::element<std::string>("a.txt", "sub/new.txt", "{ws}/a.txt", "{ws}", "inner/x.md", "./sub",
                                       "{ws}/sub/");
}

// The place keys the request reader knows, and a tool call shape to tuck the place into.
rc::Gen<std::string> place_key() {
  return rc::gen::element<std::string>("path", "file_path", "filePath", "cwd", "dir", "root", "workdir",
                                       "input", "args", "pattern", "glob", "notebook_path", "target");
}

rc::Gen<std::string> tool_kind() {
  return rc::gen::element<std::string>("read", "edit", "delete", "move", "search", "execute", "think",
                                       "fetch", "other", "ls", "Read File", "");
}

// `place` under a place key, wrapped in `depth` levels of objects and arrays with noise beside it.
json tucked(const std::string& key, const std::string& place, int depth) {
  json value = json::object({{key, place}});
  for (int i = 0; i < depth; ++i) {
    if (*rc::gen::arbitrary<bool>()) {
      value = json::array({*rc::gen::element<json>(json(1), json(nullptr), json("x y")), value});
    } else {
      value = json::object(
          {{*rc::gen::element<std::string>("rawInput", "raw_input", "a", "locations", "content"), value},
           {"title", *ps::utf8_text()}});
    }
  }
  return value;
}

json request(const std::string& kind, json raw_input) {
  return json::object({{"sessionId", "s1"},
                       {"toolCall", json::object({{"kind", kind}, {"title", kind}, {"rawInput", raw_input}})},
                       {"options", json::array({json::object({{"optionId", "allow"}, {"name", "Allow"}})})}});
}

RC_GTEST_FIXTURE_PROP(DecideProperty, ARequestNamingAPlaceOutsideIsRefused, ()) {
  std::vector<json> parts;
  for (const auto& text :
       *rc::gen::container<std::vector<std::string>>(*rc::gen::inRange<std::size_t>(0, 11), inside_place()))
    parts.push_back(tucked(*place_key(), place(text), *rc::gen::inRange(0, 4)));
  const auto at = *rc::gen::inRange<std::size_t>(0, parts.size() + 1);
  parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at),
               tucked(*place_key(), place(*outside_place()), *rc::gen::inRange(0, 8)));
  const json params = request(*tool_kind(), parts);
  for (auto containment : {Containment::OsSandbox, Containment::FullUserPrivileges})
    RC_ASSERT(decide_permission(policy(containment), params));
}

// A few places only: past MAX_COLLECTED_PATHS a request is refused whatever it names.
RC_GTEST_FIXTURE_PROP(DecideProperty, ReadingOnlyPlacesInsideIsAllowed, ()) {
  std::vector<json> parts;
  for (const auto& text :
       *rc::gen::container<std::vector<std::string>>(*rc::gen::inRange<std::size_t>(1, 11), inside_place()))
    parts.push_back(tucked(*place_key(), place(text), *rc::gen::inRange(0, 3)));
  const json params = request(*rc::gen::element<std::string>("read", "search", "ls"), parts);
  for (auto containment : {Containment::OsSandbox, Containment::FullUserPrivileges})
    RC_ASSERT_FALSE(decide_permission(policy(containment), params));
}

}  // namespace
}  // namespace quillory::execution_policy
