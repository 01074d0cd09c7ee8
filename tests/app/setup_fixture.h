#pragma once
// A real shell with the "main" and "overlay" windows, the shared state and a
// settings store in a private folder, whose set-up step is app_setup.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app_setup.h"
#include "app/app_state.h"
#include "settings/settings_state.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "settings/settings_store.h"
#include "core/log.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::test {

// A sleep that lasts until released (or stopped): the fallbacks and launch
// delays happen exactly when a test says so. Records what was asked.
class GatedSleep {
public:
  core::SleepOrStop fn() {
    return [this](std::chrono::milliseconds d, std::stop_token stop) {
      std::unique_lock lock(mu_);
      asked_.push_back(d);
      cv_.notify_all();
      return cv_.wait(lock, stop, [&] { return released_; }) && !stop.stop_requested();
    };
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` sleeps of `d` were asked for.
  bool wait_asked(std::chrono::milliseconds d, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t k = 0;
      for (auto a : asked_) k += a == d;
      return k >= n;
    });
  }

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::milliseconds> asked_;
  bool released_ = false;
};

inline host::Image small_icon() {
  host::Image img;
  img.width = 2;
  img.height = 2;
  img.rgba.assign(16, 0xff);
  return img;
}

// Captures every log line while it lives. The lines live in shared storage
// that the installed writer keeps too, so a thread that logs late (one left
// to the reaper at shutdown) never writes into freed memory.
class FreshLog {
public:
  explicit FreshLog(core::log::LevelFilter level = core::log::LevelFilter::Trace)
      : store_(std::make_shared<Store>()) {
    core::log::Config config;
    config.filter = core::log::Filter(level);
    config.stderr_writer = [store = store_](std::string_view bytes) {
      std::lock_guard lock(store->mu);
      store->text.append(bytes);
    };
    core::log::install(std::make_shared<core::log::Logger>(std::move(config)));
    // Lines held from before the install are replayed into it: skip them.
    std::lock_guard lock(store_->mu);
    skip_ = store_->text.size();
  }
  ~FreshLog() { core::log::uninstall(); }
  FreshLog(const FreshLog&) = delete;
  FreshLog& operator=(const FreshLog&) = delete;

  std::string text() {
    std::lock_guard lock(store_->mu);
    return store_->text.substr(skip_);
  }
  std::size_t count(std::string_view needle) {
    const std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }

private:
  struct Store {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Store> store_;
  std::size_t skip_ = 0;
};

class SetupFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
    ::unsetenv("QUELBY_SKIP_ONBOARDING");
    keyring = std::make_shared<host::MemoryKeyring>();
  }
  void TearDown() override {
    app.reset();
    run.reset();
    ::unsetenv("QUELBY_CONFIG_DIR");
  }

  std::shared_ptr<settings::SettingsStore> make_store(std::shared_ptr<settings::SettingsFiles> files = nullptr) {
    settings::SettingsStoreOptions o;
    o.keyring = keyring;
    if (files) o.files = std::move(files);
    o.sleep = [](std::chrono::milliseconds) {};
    return std::make_shared<settings::SettingsStore>(std::move(o));
  }

  // Builds and runs the shell; answers set-up's own result once it ran.
  core::Status start(settings::AppSettings settings, app::SetupOptions options = {},
                     std::function<void(host::ShellBuilder&)> tweak = {}) {
    if (!store) store = make_store();
    state = app::app_state_new(settings);
    slot = std::make_shared<app::AppHandleSlot>();
    options.store = store;
    options.keyring = keyring;
    options.sleep_for = sleep.fn();
    host::ShellBuilder builder;
    host::WindowConfig main;
    main.label = "main";
    main.visible = false;
    main.close_hides = true;
    builder.window(main);
    host::WindowConfig overlay;
    overlay.label = "overlay";
    overlay.visible = false;
    overlay.focusable = false;
    builder.window(overlay);
    builder.default_window_icon(small_icon());
    app::manage_app_state(builder, state);
    if (tweak) tweak(builder);
    auto done = std::make_shared<std::promise<core::Status>>();
    auto result = done->get_future();
    builder.setup([this, options = std::move(options), done](host::AppHandle& h) mutable -> core::Status {
      auto r = app::app_setup(h, slot, std::move(options));
      if (!r) {
        done->set_value(core::fail(r.error()));
        return core::fail(r.error());
      }
      run = std::move(*r);
      done->set_value(core::ok());
      return core::ok();
    });
    auto started = RunningApp::start(builder);
    if (!started) return core::fail(started.error());
    app.emplace(std::move(*started));
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return core::fail(core::ErrorKind::Internal, "set-up did not run");
    }
    return result.get();
  }

  host::AppHandle& handle() { return app->handle(); }
  // Owned by the fixture so that it outlives the threads the step started.
  FreshLog& capture_log(core::log::LevelFilter level = core::log::LevelFilter::Trace) {
    log.reset();
    log.emplace(level);
    return *log;
  }
  settings::AppSettings current() {
    std::lock_guard lock(state->settings->mutex);
    return state->settings->value;
  }

  TempDir dir;
  std::optional<FreshLog> log;
  GatedSleep sleep;
  std::shared_ptr<host::MemoryKeyring> keyring;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<app::AppHandleSlot> slot;
  std::unique_ptr<app::SetupRun> run;
  std::optional<RunningApp> app;
};

}  // namespace quelby::test
