/*
 * Pins the JSON form of a model choice in both directions, including the exact error texts and
 * positions.
 */
#include "discovery/agent_profiles_model.h"

#include <gtest/gtest.h>

namespace quillory::agent_profiles {
namespace {

TEST(ModelChoiceJson, WritesOnlyChosenPartsAndReadsMissingAsEmpty) {
  EXPECT_EQ(to_json(ModelChoice{}).dump(), "{}");
  EXPECT_EQ(to_json(ModelChoice{.id = "m"}).dump(), R"({"id":"m"})");
  EXPECT_EQ(to_json(ModelChoice{.effort = "high"}).dump(), R"({"effort":"high"})");
  // Blanks are written as they are; trimming is not the job of this conversion.
  EXPECT_EQ(to_json(ModelChoice{.id = " m ", .effort = "e"}).dump(), R"({"id":" m ","effort":"e"})");

  struct Case {
    std::string_view text;
    std::optional<ModelChoice> want;
    std::string_view error;
  };
  // Key order is free and the unknown key "x" is ignored. Columns count from 1 and name the last
  // character of the offending token: in {"id":null} the null fills columns 7 to 10, so the error
  // says 10.
  for (const auto& [text, want, error] : {
           Case{"{}", ModelChoice{}, ""},
           Case{R"({"effort":"low","x":1,"id":"m"})", ModelChoice{"m", "low"}, ""},
           Case{R"({"id":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 10"},
           Case{R"({"id":"a","id":"b"})", std::nullopt, "duplicate field `id` at line 1 column 14"},
           Case{R"("m")", std::nullopt,
                "invalid type: string \"m\", expected struct ModelChoice at line 1 column 3"},
       }) {
    auto got = json::decode<ModelChoice>(text);
    if (want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error().text, error);
    }
  }
}

}  // namespace
}  // namespace quillory::agent_profiles
