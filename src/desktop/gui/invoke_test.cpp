/*
 * Exercises the page's commands from bridge message to reply, with a recorded fake in place of the
 * window toolkit. Most tests send a message through the fixture and compare the reply text
 * exactly, since the page shows it. Those about the window and quitting also check which toolkit
 * calls were recorded, and the last ones test the App's sleeping and exit directly. A test that
 * needs the core adds a tray host first; without one, core commands are refused.
 */
#include "desktop/gui/invoke.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/platform_words.h"
#include "desktop/gui/shell_test_support.h"
#include "desktop/gui/window_ui.h"

namespace quillory::gui_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The default is an empty object, not an absent member, so call("ui_show_pane") gets past the
// shape check and fails on the argument itself.
nlohmann::json call(std::string cmd, nlohmann::json args = nlohmann::json::object()) {
  return {{"cmd", std::move(cmd)}, {"args", std::move(args)}};
}

using InvokeTest = ShellTest;

// Pins the size of the table: adding or removing a command must change this number too.
TEST_F(InvokeTest, TheTableHoldsTheTwentyEightCommands) {
  EXPECT_EQ(gui::command_names().size(), 28u);
  for (auto name : gui::command_names()) EXPECT_THAT(std::string(name), StartsWith("ui_"));
}

// Covers both ways to miss. "ui_" and "status" are too short and "ui_prompt_preview_and_more" too
// long for the length check, while "ui_Status", "ui_statu" and "UI_QUIT" pass it and fail the
// exact, case-sensitive comparison.
TEST_F(InvokeTest, NamesOutsideTheTableAreNotFound) {
  for (std::string name :
       {"ui_Status", "ui_statu", "ui_", "status", "ui_prompt_preview_and_more", "UI_QUIT"}) {
    const auto reply = invoke(call(name));
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.body, "command " + nlohmann::json(name).dump() + " not found");
  }
}

// The cases are, in turn: no JSON, not an object, a name that is not text, no name, arguments that
// are not an object, and a cut-off message.
TEST_F(InvokeTest, MalformedOrOversizedMessagesAreRefused) {
  for (std::string message : {"", "[]", "{\"cmd\": 5}", "{\"args\": {}}",
                              "{\"cmd\": \"ui_profiles\", \"args\": []}", "{\"cmd\": \"ui_profiles\""}) {
    const auto reply = invoke_text(message);
    EXPECT_FALSE(reply.ok) << message;
    EXPECT_EQ(reply.body, "invoke refused: malformed message") << message;
  }
  // The path alone is as long as the limit, so the JSON around it pushes the message over and it
  // is refused before parsing.
  const auto big =
      invoke_text(call("ui_check_folder", {{"path", std::string(gui::MAX_INVOKE_MESSAGE, 'a')}}).dump());
  EXPECT_EQ(big.body, "invoke refused: message too large");
}

// No tray host is added here. ui_status needs one and is refused, ui_profiles runs on the pool
// without it, and ui_avatar_ids is answered at once during decoding.
TEST_F(InvokeTest, CoreCommandsWaitForTheTrayHostWhileOthersAnswer) {
  const auto status = invoke(call("ui_status"));
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.body, "core not ready");
  const auto profiles = invoke(call("ui_profiles"));
  EXPECT_TRUE(profiles.ok) << profiles.body;
  EXPECT_EQ(profiles.body, "[]");
  const auto avatars = invoke(call("ui_avatar_ids"));
  ASSERT_TRUE(avatars.ok);
  const auto ids = nlohmann::json::parse(avatars.body);
  ASSERT_EQ(ids.size(), 72u);
  EXPECT_EQ(ids.front(), "avatar_01");
  EXPECT_EQ(ids.back(), "avatar_72");
}

TEST_F(InvokeTest, ArgumentsAreRequiredAndTyped) {
  struct Case {
    nlohmann::json message;
    std::string error;
  };
  // Values are never converted: the text "true" and the number 1 are not booleans, and null counts
  // as a wrong type, not as an absent argument. The last case leaves out "args" altogether and
  // still gets an argument error.
  const Case cases[] = {
      {call("ui_harness_scan", {{"harness", "codex"}, {"confirm", true}}),
       "invalid argument cached for ui_harness_scan: missing"},
      {call("ui_agent_action", {{"actionId", "x"}, {"confirm", "true"}}),
       "invalid argument confirm for ui_agent_action: invalid type: string \"true\", expected a boolean"},
      {call("ui_install_cli", {{"confirm", 1}}),
       "invalid argument confirm for ui_install_cli: invalid type: integer `1`, expected a boolean"},
      {call("ui_check_folder", {{"path", nullptr}}),
       "invalid argument path for ui_check_folder: invalid type: null, expected a string"},
      {call("ui_show_pane"), "invalid argument pane for ui_show_pane: missing"},
      {{{"cmd", "ui_profile_delete"}}, "invalid argument id for ui_profile_delete: missing"},
  };
  for (const auto& c : cases) {
    const auto reply = invoke(c.message);
    EXPECT_FALSE(reply.ok) << c.message;
    EXPECT_EQ(reply.body, c.error) << c.message;
  }
  // A profile record is read by its own rules, and its problem named.
  const auto create = invoke(call("ui_profile_create", {{"profile", {{"name", 5}}}}));
  EXPECT_FALSE(create.ok);
  EXPECT_THAT(create.body, StartsWith("invalid argument profile for ui_profile_create: "));
  // The ui_show_pane case above failed on its argument, so no window may have been made.
  EXPECT_FALSE(record_->window.has_value());
}

TEST_F(InvokeTest, AnActionWithoutConsentIsRefusedWithoutTheCore) {
  const auto reply = invoke(call("ui_agent_action", {{"actionId", "install:codex"}, {"confirm", false}}));
  // The refusal is a normal reply for the bridge, so ok is true here while the outcome inside
  // carries ok false.
  ASSERT_TRUE(reply.ok) << reply.body;
  const auto outcome = nlohmann::json::parse(reply.body);
  EXPECT_EQ(outcome["ok"], false);
  EXPECT_EQ(outcome["headline"], "Nothing was changed");
  EXPECT_EQ(outcome["technical"], "confirm flag not set");
}

TEST_F(InvokeTest, CoreCommandsRunWithTheTrayHostsHooks) {
  add_tray_host(hooks_finding_nothing());
  const auto reply = invoke(call("ui_status"));
  ASSERT_TRUE(reply.ok) << reply.body;
  const auto view = nlohmann::json::parse(reply.body);
  EXPECT_EQ(view["headline"], platform_words::adapt_fixed("Connect this Mac to Quillory"));
  EXPECT_EQ(view["app_version"], "0.1.18");
}

TEST_F(InvokeTest, BodyErrorsPassUnchangedAndAThrowingBodyIsABackgroundFailure) {
  // The arguments are well formed, so the failure comes from the command itself and must not carry
  // the prefix kept for exceptions.
  const auto error = invoke(call("ui_profile_update", {{"id", "nope"}, {"patch", nlohmann::json::object()}}));
  EXPECT_FALSE(error.ok);
  EXPECT_FALSE(error.body.empty());
  EXPECT_THAT(error.body, ::testing::Not(StartsWith("background task failed")));

  // Shared with the callback, which may still be held by the pool or the loop if the wait below
  // fails and the test returns early.
  auto reply = std::make_shared<std::optional<gui::InvokeReply>>();
  // Called directly, past the table, so that the test can supply a body that throws.
  gui::run_body(
      *app_, [](const ipc::Hooks&) -> gui::BodyResult { throw std::runtime_error("disk on fire"); }, {},
      [reply](gui::InvokeReply r) { *reply = std::move(r); });
  // The answer is posted from a pool thread and arrives only while the loop is being pumped.
  ASSERT_TRUE(fake_->pump_until([&] { return reply->has_value(); }));
  EXPECT_FALSE((*reply)->ok);
  EXPECT_EQ((*reply)->body, "background task failed: disk on fire");
}

TEST_F(InvokeTest, ShowPaneOpensTheWindowOnThePaneItNames) {
  struct Case {
    std::string pane;
    std::string route;
  };
  // "new" is a short form of "agents/new"; unknown, empty and wrongly capitalized names fall back
  // to "agents".
  for (const auto& c : {Case{"new", "agents/new"}, Case{"agents/new", "agents/new"},
                        Case{"settings", "settings"}, Case{"diagnostics", "diagnostics"},
                        Case{"Settings", "agents"}, Case{"", "agents"}, Case{"agents", "agents"}}) {
    EXPECT_EQ(window_ui::route(window_ui::pane_for(c.pane)), c.route) << c.pane;
  }
  const auto first = invoke(call("ui_show_pane", {{"pane", "new"}}));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.body, "null");
  ASSERT_TRUE(record_->window.has_value());
  // A new window learns its pane from this script; one that already exists is switched by an eval,
  // as the next test shows.
  EXPECT_EQ(record_->window->init_script, "window.__QUILLORY_PANE__ = \"agents/new\";");
  EXPECT_EQ(record_->window->title, "Quillory Agents");
  EXPECT_EQ(record_->window->page, "index.html");
}

TEST_F(InvokeTest, CloseHidesAndReopeningSwitchesThePageToThePane) {
  EXPECT_EQ(invoke(call("ui_close_window")).body, "null");  // no window yet: nothing happens
  // Closing with no window replies null and must make no toolkit call.
  EXPECT_TRUE(record_->snapshot().empty());

  ASSERT_TRUE(invoke(call("ui_show_pane", {{"pane", "agents"}})).ok);
  ASSERT_TRUE(invoke(call("ui_close_window")).ok);
  EXPECT_FALSE(fake_->window_visible());
  EXPECT_EQ(record_->count("hide"), 1u);

  // The page asked to close: the toolkit's close request is refused and the window only hidden.
  ASSERT_TRUE(invoke(call("ui_show_pane", {{"pane", "settings"}})).ok);
  EXPECT_FALSE(gui::on_window_event(*app_, gui::WindowEvent{gui::WindowEvent::Kind::CloseRequested}));
  EXPECT_EQ(record_->count("hide"), 2u);

  ASSERT_TRUE(invoke(call("ui_show_pane", {{"pane", "settings"}})).ok);
  EXPECT_EQ(record_->count("create_window"), 1u);
  // Two evals for the two "settings" calls, both made after the window existed. The first call,
  // for "agents", created the window and needed none, which is why create_window stays at 1.
  EXPECT_EQ(record_->count("eval: if (typeof window.__quilloryShowPane === 'function') { "
                           "window.__quilloryShowPane(\"settings\"); }"),
            2u);
  EXPECT_TRUE(fake_->window_visible());

  // Without a tray host showing the item, closing iconifies so that the application stays reachable.
  app_->set_tray_connected(false);
  EXPECT_FALSE(gui::on_window_event(*app_, gui::WindowEvent{gui::WindowEvent::Kind::CloseRequested}));
  EXPECT_EQ(record_->count("iconify"), 1u);
  // Still 2, from ui_close_window and the first close request: this last request iconified the
  // window instead of hiding it.
  EXPECT_EQ(record_->count("hide"), 2u);
}

TEST_F(InvokeTest, QuitWithoutCoreOrQuitHookExitsWithZero) {
  EXPECT_EQ(invoke(call("ui_quit")).body, "null");
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(record_->quit);
}

TEST_F(InvokeTest, QuitRunsTheQuitHook) {
  // Shared because the hooks are copied, so each copy of on_quit has to count in the same place.
  auto quits = std::make_shared<int>(0);
  ipc::Hooks hooks;
  hooks.on_quit = [quits] { ++*quits; };
  add_tray_host(hooks);
  EXPECT_EQ(invoke(call("ui_quit")).body, "null");
  EXPECT_EQ(*quits, 1);
  EXPECT_FALSE(record_->quit);  // the hook's exit callback ends the application
}

// sleep_for gives true when the full time has passed and false when stop_threads cuts it short.
// The 10 s bound leaves room for a slow machine yet stays far below the 60 s asked for.
TEST_F(InvokeTest, HelperSleepsEndWhenTheThreadsAreStopped) {
  EXPECT_TRUE(app_->sleep_for(1ms));
  std::thread stopper([this] {
    std::this_thread::sleep_for(20ms);
    app_->stop_threads();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app_->sleep_for(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Needed before the test ends: destroying a thread that was not joined would end the process.
  stopper.join();
}

// With no code given, the application must neither quit nor record an exit code.
TEST_F(InvokeTest, AnExitWithoutACodeIsRefused) {
  app_->request_exit(std::nullopt);
  EXPECT_FALSE(record_->quit);
  EXPECT_EQ(app_->exit_code(), std::nullopt);
}

}  // namespace
}  // namespace quillory::gui_test
