/*
 * Exercises check without a web view, passing the view's address and the message as plain text.
 * One test covers what a good message yields, the other pairs each bad address or message with the
 * start of its refusal.
 */
#include "desktop/gtk/bridge_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillory::bridge_message {
namespace {

constexpr std::string_view PAGE = "quillory://app/index.html";

TEST(BridgeMessage, AcceptsCommandAndArgumentsFromTheAppPage) {
  auto got = check(PAGE, R"({"cmd":"ui_check_agent_name","args":{"name":"Ada","exceptId":""}})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->cmd, "ui_check_agent_name");
  EXPECT_EQ(got->args, (nlohmann::json{{"name", "Ada"}, {"exceptId", ""}}));

  // A fragment does not make it another page, and a message without `args` yields an empty object
  // rather than null.
  auto bare = check("quillory://app/#settings", R"({"cmd":"ui_status"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->args.is_object());
  EXPECT_TRUE(bare->args.empty());
}

TEST(BridgeMessage, RefusesOtherPagesAndMalformedMessages) {
  struct Case {
    std::string_view view, message, want;
  };
  // The filler alone is 1048576 bytes, exactly the limit, so the JSON around it takes the message
  // over.
  const std::string big =
      R"({"cmd":"ui_prompt_preview","args":{"identityPrompt":")" + std::string(MAX_MESSAGE, 'a') + R"("}})";
  const Case cases[] = {
      {"https://example.org/", R"({"cmd":"ui_quit","args":{}})", "invoke refused: not the app page"},
      {"about:blank", R"({"cmd":"ui_quit","args":{}})", "invoke refused: not the app page"},
      {"", R"({"cmd":"ui_quit","args":{}})", "invoke refused: not the app page"},
      {"quillory://evil/index.html", R"({"cmd":"ui_quit","args":{}})", "invoke refused: not the app page"},
      {PAGE, big, "invoke refused: message over 1048576 bytes"},
      {PAGE, R"("ui_quit")", "invoke refused: message is not {cmd, args}"},
      {PAGE, R"({"args":{}})", "invoke refused: message has no `cmd`"},
      {PAGE, R"({"cmd":7,"args":{}})", "invoke refused: `cmd` must be one string"},
      {PAGE, R"({"cmd":"ui_quit","cmd":"ui_status"})", "invoke refused: `cmd` must be one string"},
      {PAGE, R"({"cmd":"ui_quit","args":[1]})", "invoke refused: `args` must be an object"},
      {PAGE, R"({"cmd":"ui_quit","args":{}} x)", "invoke refused: "},
  };
  for (const auto& c : cases) {
    auto got = check(c.view, c.message);
    ASSERT_FALSE(got) << c.message.substr(0, 60);
    // Comparing the start lets the last case, with text after the object, leave the parser's own
    // wording open. Messages are cut to 60 characters to keep the oversized one out of the failure
    // output.
    EXPECT_THAT(got.error(), testing::StartsWith(std::string(c.want))) << c.message.substr(0, 60);
  }
}

}  // namespace
}  // namespace quillory::bridge_message
