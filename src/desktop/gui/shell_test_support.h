// What the desktop shell's tests share: the private HOME and state of the window commands' tests, an
// application on the recording fake toolkit, and a way to call the page's commands and wait for replies.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop/commands/commands_test_support.h"
#include "desktop/gui/app.h"
#include "desktop/gui/fake_backend.h"
#include "desktop/gui/invoke.h"
#include "desktop/tray_ui/tray_host.h"

namespace quillory::gui_test {

namespace fs = std::filesystem;

class ShellTest : public commands_test::CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    auto backend = std::make_unique<FakeBackend>(record_);
    fake_ = backend.get();
    app_ = std::make_shared<gui::App>(std::move(backend), cell_, timings_);
  }
  void TearDown() override {
    app_->stop_threads();
    EXPECT_TRUE(app_->wait_threads_idle(10s));
    fake_->pump();
    CommandsTest::TearDown();
  }

  // Manages a tray host over `hooks`, with the tray item in place.
  std::shared_ptr<tray_ui::TrayHost> add_tray_host(ipc::Hooks hooks) {
    auto host = std::make_shared<tray_ui::TrayHost>(std::move(hooks), timings_.menu_open_limit);
    host->tray_installed = true;
    app_->manage(host);
    return host;
  }

  // Sends one page message and waits for its reply.
  gui::InvokeReply invoke(const nlohmann::json& message) { return invoke_text(message.dump()); }
  gui::InvokeReply invoke_text(const std::string& message) {
    auto reply = std::make_shared<std::optional<gui::InvokeReply>>();
    gui::invoke_handler(*app_, message, [reply](gui::InvokeReply r) { *reply = std::move(r); });
    EXPECT_TRUE(fake_->pump_until([&] { return reply->has_value(); })) << message;
    return reply->value_or(gui::InvokeReply{false, "no reply"});
  }

  gui::Timings timings_{.first_refresh = 10ms, .refresh_interval = 60s, .launch_delay = 10ms};
  gui::ExitCell cell_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  FakeBackend* fake_ = nullptr;
  std::shared_ptr<gui::App> app_;
};

}  // namespace quillory::gui_test
