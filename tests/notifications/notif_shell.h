/*
 * Builds the notification and settings stores around one temporary folder and starts a shell that
 * serves the notification commands from them. SetUp() only prepares the stores; a derived fixture
 * calls start_notif_shell() afterwards, and commands can be invoked from then on. The tests and
 * the shell share the same state objects through shared pointers, so a test can change the clock
 * or a setting while the shell runs and read the results from the files or the recorded events.
 */
#pragma once
// A running shell around the notification commands: a hidden "main" window,
// an inbox on a temporary configuration folder with a settable clock, the
// settings store on the same folder, and every emitted event recorded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "host/keyring.h"
#include "notifications/notification_commands.h"
#include "notifications/notifications_state.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::notifications::testing {

class NotifShell : public test::RecordingShell {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", config_.path().c_str(), 1);
    InboxOptions o;
    // The shared pointer is captured, not the path, so a change to *dir_ takes effect at the next
    // call. The clock below works the same way.
    o.config_dir = [dir = dir_] { return std::optional<std::filesystem::path>(*dir); };
    o.now_ms = [clock = clock_] { return clock->load(); };
    state_ = std::make_shared<NotificationsState>(std::move(o));
    settings::SettingsStoreOptions so;
    so.keyring = std::make_shared<host::MemoryKeyring>();
    // Any pause the settings store asks for passes at once, which keeps the tests fast.
    so.sleep = [](std::chrono::milliseconds) {};
    store_ = std::make_shared<settings::SettingsStore>(std::move(so));
  }
  void TearDown() override {
    // The shell goes first, while the variable still points to the temporary folder.
    app_.reset();
    ::unsetenv("QUELBY_CONFIG_DIR");
  }

  // Sets settings in both copies (the cache through a real save).
  void settings(const std::function<void(settings::AppSettings&)>& change) {
    settings::AppSettings s;
    {
      // The lock covers the change and the copy only; the save works on the copy after the lock is
      // released.
      std::lock_guard lock(settings_->mutex);
      change(settings_->value);
      s = settings_->value;
    }
    auto saved = store_->save_settings(s);
    ASSERT_TRUE(saved && *saved == settings::SaveOutcome::Saved);
  }
  // Onboarding finished and every overlay switch on.
  void tips_allowed() {
    settings([](settings::AppSettings& s) {
      s.onboarding_completed_at = "2026-01-01T00:00:00Z";
      s.overlay_tips_enabled = true;
      s.notify_reminders_overlay = true;
    });
  }

  void start_notif_shell() {
    // The commands must be in the registry before it is moved into the dispatcher, and the
    // dispatcher must exist before the shell is built with its handler.
    commands::ArmRegistry arms;
    register_notification_commands(arms);
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(state_).manage(settings_).manage(store_).invoke_handler(dispatcher_->handler());
    });
  }

  // Calls the command as the "main" window. The answer is raw JSON text, which lets a test check
  // the key order.
  core::Result<std::string> invoke(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    return h().invoke(command, args.dump(), "main");
  }
  // A failure is recorded but does not end the test; the caller then gets JSON null.
  nlohmann::json invoke_json(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = invoke(command, args);
    EXPECT_TRUE(r) << command << ": " << r.error().message;
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) out.push_back(name);
    return out;
  }

  std::filesystem::path inbox_path() const { return *dir_ / "notifications.json"; }
  bool inbox_exists() const { return std::filesystem::exists(inbox_path()); }
  nlohmann::json inbox_file() const { return nlohmann::json::parse(test::read_file(inbox_path())); }

  NewNotification simple(std::string title, std::optional<std::string> dedup = std::nullopt) {
    NewNotification n;
    n.category = "tip";
    n.title = std::move(title);
    n.body = "body";
    n.dedup_key = std::move(dedup);
    return n;
  }

  test::TempDir config_;
  // A subfolder that the fixture does not create, so a test that writes the inbox file by hand has
  // to create it first. It reads config_ here, so config_ must stay declared above it.
  std::shared_ptr<std::filesystem::path> dir_ = std::make_shared<std::filesystem::path>(config_.path() / "inbox");
  // Stands still until a test moves it. The start value also appears in item ids, as in
  // "ntf-1700000000000-0".
  std::shared_ptr<std::atomic<std::uint64_t>> clock_ = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  std::shared_ptr<NotificationsState> state_;
  std::shared_ptr<settings::SettingsState> settings_ = std::make_shared<settings::SettingsState>();
  std::shared_ptr<settings::SettingsStore> store_;
  std::shared_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace quelby::notifications::testing
