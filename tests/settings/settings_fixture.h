#pragma once
// A running shell with the settings commands over a real dispatcher, a real
// SettingsStore on a temporary configuration folder (MemoryKeyring) and
// listeners that record what they were asked to do.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "core/guarded.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "settings/settings_apply.h"
#include "settings/settings_commands.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_writer.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::settings::testing {

// What the registered listeners saw, in order, as short texts.
class Recorder {
public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

inline std::string slot_name(std::uint8_t s) { return std::to_string(static_cast<int>(s)); }

class SettingsShell : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("QUELBY_CONFIG_DIR", config_dir().c_str(), 1); }
  void TearDown() override {
    app_.reset();
    ::unsetenv("QUELBY_CONFIG_DIR");
  }

  virtual std::filesystem::path config_dir() { return dir_.path(); }
  std::filesystem::path settings_file() { return config_dir() / "settings.json"; }

  void write_settings(const AppSettings& s) {
    auto text = app_settings_to_file_json(s);
    ASSERT_TRUE(text.has_value());
    test::write_file(settings_file(), *text);
  }

  void start(SettingsCommandOptions options = {}) {
    keyring_ = std::make_shared<host::MemoryKeyring>(host::MemoryKeyring::Lifetime::StandsInForLasting);
    SettingsStoreOptions so;
    so.keyring = keyring_;
    store_ = std::make_shared<SettingsStore>(std::move(so));
    state_ = std::make_shared<SettingsState>();
    state_->value = store_->settings_snapshot();
    dictation_hotkey->set(state_->value.hotkey);

    commands::ArmRegistry arms;
    register_settings_commands(arms, std::move(options));
    dispatcher_ = commands::Dispatcher::create(std::move(arms));

    host::ShellBuilder builder;
    host::WindowConfig main;
    main.label = "main";
    builder.window(main);
    host::WindowConfig overlay;
    overlay.label = "overlay";
    overlay.visible = false;
    overlay.focusable = false;
    builder.window(overlay);
    builder.manage(state_).manage(store_).manage<host::Keyring>(keyring_).invoke_handler(dispatcher_->handler());
    auto running = test::RunningApp::start(builder);
    ASSERT_TRUE(running.has_value()) << running.error().message;
    app_.emplace(std::move(*running));
    events_ = app_->handle().subscribe_emitted([this](const host::Event& e) {
      if (e.name == kSettingsChangedEvent) {
        std::lock_guard lock(ev_mu_);
        ++settings_changed_;
      }
    });
    register_fakes();
  }

  void register_fakes() {
    auto& a = settings_runtime(app_->handle())->appliers();
    a.set_hotkeys({.post_update = [this](std::uint8_t s, const std::string& t) {
                     rec.add("update " + slot_name(s) + " " + t);
                   },
                   .post_command = [this](std::uint8_t s, bool on) {
                     rec.add("command " + slot_name(s) + (on ? " on" : " off"));
                   },
                   .dictation_hotkey = dictation_hotkey});
    a.set_input_hooks({.legacy_hold_hook_enabled = [this] { return legacy_hold_hook; },
                       .push_to_talk_configure =
                           [this](const host::AppHandle&, const AppSettings& s) {
                             rec.add("ptt_configure " + std::to_string(enabled_slots(s)) + lock_note());
                           },
                       .push_to_talk_remove = [this] { rec.add("ptt_disable" + lock_note()); },
                       .key_poller_configure =
                           [this](const host::AppHandle&, const AppSettings& s) {
                             rec.add("poller_configure " + s.hotkey + lock_note());
                           },
                       .key_poller_clear = [this] { rec.add("poller_disable" + lock_note()); },
                       .mouse_hook_configure =
                           [this](const host::AppHandle&, const AppSettings& s) {
                             rec.add("mouse_configure " + std::to_string(enabled_slots(s)) + lock_note());
                           }});
    a.set_overlay({.show = [this](const host::AppHandle&, bool force) { rec.add(force ? "show forced" : "show"); },
                   .hide = [this](const host::AppHandle&) { rec.add("hide"); }});
    a.set_tray({.overlay_label_update = [this](const host::AppHandle&, bool v) {
      rec.add(v ? "tray visible" : "tray hidden");
    }});
    a.set_speech_model({.release_loaded_model = [this] { rec.add("release model"); },
                        .prewarm_on_model_change = [this](const std::string& m) { rec.add("prewarm " + m); }});
    a.set_mcp({.restart = [this](const host::AppHandle&) { rec.add("mcp_restart"); }});
  }

  // The dictation hotkey and the slots 1 to 4 that are switched on.
  static int enabled_slots(const AppSettings& s) {
    return 1 + s.command_hotkey_enabled + s.ai_instruction_hotkey_enabled + s.agent_hotkey_enabled +
           s.meeting_hotkey_enabled;
  }

  // " locked" when the settings lock is held by someone else
  // at this moment (asked from another thread, as the caller may hold it).
  std::string lock_note() {
    bool free = false;
    std::thread probe([&] {
      if (state_->mutex.try_lock()) {
        free = true;
        state_->mutex.unlock();
      }
    });
    probe.join();
    return free ? "" : " locked";
  }

  core::Result<std::string> invoke(std::string_view command, const nlohmann::json& args) {
    return app_->handle().invoke(command, args.dump(), "main");
  }
  core::Result<std::string> save(const nlohmann::json& new_settings) {
    return invoke("save_settings_cmd", {{"newSettings", new_settings}});
  }
  nlohmann::json get() {
    auto r = invoke("get_settings", nlohmann::json::object());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }
  AppSettings state_copy() {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  int settings_changed() {
    std::lock_guard lock(ev_mu_);
    return settings_changed_;
  }

  test::TempDir dir_;
  std::shared_ptr<host::MemoryKeyring> keyring_;
  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<SettingsState> state_;
  // What the hotkey listener was last told for the dictation slot.
  std::shared_ptr<core::Guarded<std::string>> dictation_hotkey =
      std::make_shared<core::Guarded<std::string>>();
  bool legacy_hold_hook = false;
  std::shared_ptr<commands::Dispatcher> dispatcher_;
  std::optional<test::RunningApp> app_;
  host::AppHandle::ListenerId events_ = 0;
  Recorder rec;
  std::mutex ev_mu_;
  int settings_changed_ = 0;
};

}  // namespace quelby::settings::testing
