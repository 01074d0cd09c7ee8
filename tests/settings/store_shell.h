#pragma once
// A settings store on a temporary configuration folder whose file operations
// really write, count the writes and can be told to fail like a full disk,
// and a running shell around commands that use it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "commands/dispatch.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "settings/settings_store.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::settings::testing {

// The real file operations, counting the writes that went through.
class CountingFiles : public SettingsFiles {
public:
  core::Status write_atomic(const std::filesystem::path& target, std::string_view bytes) override {
    if (fail.load()) return core::fail(core::ErrorKind::Io, "disk full (os error 28)");
    auto st = SettingsFiles::write_atomic(target, bytes);
    {
      std::lock_guard lock(mu);
      ++writes;
    }
    cv.notify_all();
    return st;
  }
  bool wait_writes(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return writes >= n; });
  }
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::condition_variable cv;
  int writes = 0;
};

class StoreShell : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", config_.path().c_str(), 1);
    keyring_ = std::make_shared<host::MemoryKeyring>(host::MemoryKeyring::Lifetime::StandsInForLasting);
    files_ = std::make_shared<CountingFiles>();
    SettingsStoreOptions so;
    so.keyring = keyring_;
    so.files = files_;
    so.sleep = [](std::chrono::milliseconds) {};
    store_ = std::make_shared<SettingsStore>(std::move(so));
  }

  void TearDown() override {
    app_.reset();
    ::unsetenv("QUELBY_CONFIG_DIR");
  }

  // Runs a shell that answers `arms` and manages the store; `builder` already
  // holds the rest of the managed state.
  void start_shell(commands::ArmRegistry arms, host::ShellBuilder& builder) {
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    builder.manage(store_).invoke_handler(dispatcher_->handler());
    auto app = test::RunningApp::start(builder);
    ASSERT_TRUE(app.has_value()) << app.error().message;
    app_.emplace(std::move(*app));
  }

  core::Result<std::string> invoke(std::string_view command, std::string_view args = "{}") {
    return app_->handle().invoke(command, args, "main");
  }

  nlohmann::json file_settings() { return nlohmann::json::parse(test::read_file(config_ / "settings.json")); }

  test::TempDir config_;
  std::shared_ptr<host::MemoryKeyring> keyring_;
  std::shared_ptr<CountingFiles> files_;
  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<commands::Dispatcher> dispatcher_;
  std::optional<test::RunningApp> app_;
};

}  // namespace quelby::settings::testing
