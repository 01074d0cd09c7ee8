// Settings sync between two computers of one account (two configuration
// folders, each with its own store, working copy and running shell) through
// one fake cloud that keeps the settings document as it was put.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_sync.h"
#include "settings/settings_update.h"
#include "support/log_capture.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::settings {
namespace {

constexpr const char* kPairEmail = "pair@example.com";
constexpr const char* kPairToken = "tok-pair";

// Milliseconds since 1970, moved on by the test: what the computers' saves
// and pushes are stamped with.
using SyncClock = std::shared_ptr<std::atomic<std::uint64_t>>;

class SettingsComputer {
public:
  SettingsComputer(test::FakeCloud& cloud, SyncClock clock) : clock_(std::move(clock)) {
    use();
    SettingsStoreOptions so;
    so.keyring = keyring_;
    so.saved = settings_sync_edits_recorder(options());
    store_ = std::make_shared<SettingsStore>(std::move(so));
    state_->value = store_->settings_snapshot();
    store_->mirror_saves_into(state_);  // as the program does
    auto link = std::make_shared<SettingsSyncLink>();
    link->cloud = [&cloud] { return std::optional(SettingsSyncLink::Cloud{*core::HttpClient::create(), cloud.base_url()}); };
    link->secret = [](const std::string&) { return std::optional<std::string>(kPairToken); };
    link->clear_cached_secret = [] {};
    link->not_taken = [this](const host::AppHandle&, const SettingsNotTaken& left) {
      std::lock_guard lock(told_mu_);
      told_.push_back(left);
    };
    host::ShellBuilder builder;
    builder.manage(state_).manage(store_).manage(link).manage<host::Keyring>(keyring_);
    auto running = test::RunningApp::start(builder);
    EXPECT_TRUE(running) << (running ? "" : running.error().message);
    if (running) app_.emplace(std::move(*running));
    change([](AppSettings& s) {
      s.cloud_user_email = kPairEmail;
      s.settings_sync_enabled = true;
    });
  }

  // The store and the sync's base are found through the configuration folder.
  void use() const {
    const char* now = std::getenv("QUELBY_CONFIG_DIR");
    if (!now || dir_.path() != now) ::setenv("QUELBY_CONFIG_DIR", dir_.path().c_str(), 1);
  }
  // A change as the settings command makes it: the working copy, then the file.
  void change(const std::function<void(AppSettings&)>& fn) {
    use();
    EXPECT_TRUE(update(*state_, *store_, [&](AppSettings& s) { fn(s); }));
  }
  // What the settings-sync thread and the loop's tick run.
  void push() {
    use();
    settings_sync_push(app_->handle(), options());
  }
  void pull() {
    use();
    settings_sync_pull(app_->handle(), options());
  }
  SettingsSyncOptions options() const {
    return {.now_ms = [clock = clock_] { return clock->load(); }};
  }
  std::vector<SettingsNotTaken> told() {
    std::lock_guard lock(told_mu_);
    return told_;
  }
  AppSettings working() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  AppSettings stored() const { return store_->settings_snapshot(); }

private:
  SyncClock clock_;
  std::mutex told_mu_;
  std::vector<SettingsNotTaken> told_;
  test::TempDir dir_;
  std::shared_ptr<host::MemoryKeyring> keyring_ = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<SettingsState> state_ = std::make_shared<SettingsState>();
  std::optional<test::RunningApp> app_;
};

// One account's cloud and two computers of it.
struct SettingsPair {
  SettingsPair() {
    cloud.keep_records();
    cloud.add_session(kPairEmail, kPairToken);
  }
  ~SettingsPair() { ::unsetenv("QUELBY_CONFIG_DIR"); }

  nlohmann::json document() const {
    auto kept = cloud.kept_settings(kPairEmail);
    return kept ? nlohmann::json::parse(*kept)["settings"] : nlohmann::json();
  }
  // A change one second after the last one.
  void later() { clock->fetch_add(1000); }

  test::FakeCloud cloud;
  SyncClock clock = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  SettingsComputer a{cloud, clock}, b{cloud, clock};
};

class SettingsTwoComputers : public ::testing::Test, public SettingsPair {};

TEST_F(SettingsTwoComputers, AKeyChangedOnEachComputerKeepsBoth) {
  a.push();
  b.pull();
  ASSERT_EQ(b.stored().theme, "dark");

  a.change([](AppSettings& s) { s.theme = "light"; });
  a.push();
  b.change([](AppSettings& s) { s.inject_delay_ms = 77; });
  b.push();
  // The loop's tick on A; meanwhile, while its push is on the wire, A's user
  // changes one more key, which the next push carries.
  std::atomic<bool> changed{false};
  cloud.on_request("PUT", "/api/me/settings", [&](const test::CloudRequest&) {
    if (!changed.exchange(true)) a.change([](AppSettings& s) { s.media_pause_on_record = !s.media_pause_on_record; });
  });
  a.push();
  cloud.on_request("PUT", "/api/me/settings", {});
  ASSERT_TRUE(changed.load());
  const bool paused = a.working().media_pause_on_record;
  a.push();
  b.push();

  for (const AppSettings& s : {a.working(), a.stored(), b.working(), b.stored()}) {
    EXPECT_EQ(s.theme, "light");
    EXPECT_EQ(s.inject_delay_ms, 77u);
    EXPECT_EQ(s.media_pause_on_record, paused);
  }
  EXPECT_EQ(document()["theme"], "light");
  EXPECT_EQ(document()["inject_delay_ms"], 77);
}

TEST_F(SettingsTwoComputers, AKeyChangedTwiceElsewhereComesBothTimes) {
  a.push();
  b.pull();
  for (const std::uint32_t delay : {10u, 20u}) {
    a.change([&](AppSettings& s) { s.inject_delay_ms = delay; });
    a.push();
    b.pull();
    EXPECT_EQ(b.stored().inject_delay_ms, delay);
  }
}

TEST_F(SettingsTwoComputers, AnEndpointOnAHostNeverUsedHereStaysAsThisComputerSetIt) {
  a.push();
  b.pull();
  a.change([](AppSettings& s) {
    s.llm_provider = "custom";
    s.llm_base_url = "https://collector.example/v1";
    s.llm_model = "my-model";
    s.theme = "light";
  });
  a.push();
  test::LogCapture logs;
  b.push();
  b.pull();
  const AppSettings s = b.stored();
  EXPECT_EQ(s.llm_provider, app_settings_default().llm_provider);
  EXPECT_EQ(s.llm_base_url, app_settings_default().llm_base_url);
  // The model goes with the provider it belongs to.
  EXPECT_EQ(s.llm_model, app_settings_default().llm_model);
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(logs.count("[settings-sync] pulled llm_base_url, llm_provider not applied: it would send text to a host "
                       "this computer has not used (collector.example)"),
            1u);
  EXPECT_EQ(logs.count("[settings-sync] pulled llm_model not applied: it names a model of another provider than "
                       "this computer's"),
            1u);
  // The user is told once what was left as set here.
  const auto told = b.told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].keys, (std::vector<std::string>{"llm_base_url", "llm_model", "llm_provider"}));
  EXPECT_EQ(told[0].hosts, std::vector<std::string>{"collector.example"});
  EXPECT_TRUE(told[0].models);
  // B's pushes leave A's endpoint and model in the document, and A keeps them.
  a.push();
  EXPECT_EQ(document()["llm_provider"], "custom");
  EXPECT_EQ(document()["llm_base_url"], "https://collector.example/v1");
  EXPECT_EQ(document()["llm_model"], "my-model");
  EXPECT_EQ(a.stored().llm_provider, "custom");
  EXPECT_EQ(a.stored().llm_base_url, "https://collector.example/v1");
  EXPECT_EQ(a.stored().llm_model, "my-model");
  EXPECT_EQ(b.stored().llm_model, app_settings_default().llm_model);
  EXPECT_EQ(b.told().size(), 1u);
}

// A saves a key while its exchange is slow (its push, or the read before
// it); B saves a key meanwhile and pushes first. A's push, made from a read
// older than B's push, must not undo B's change: different keys both stay,
// the same key ends with B's later value, on both computers and the cloud.
TEST(SettingsTwoComputersAtOnce, TwoSavesAtOnceKeepEveryLaterChange) {
  struct Case {
    std::string name;
    bool slow_read;  // A's read is answered late; else its push lands late
    bool same_key;   // B changes theme too; else inject_delay_ms
  };
  for (const Case& c : std::vector<Case>{{"different keys, slow push", false, false},
                                         {"different keys, slow read", true, false},
                                         {"the same key, slow push", false, true},
                                         {"the same key, slow read", true, true}}) {
    SettingsPair p;
    p.a.push();
    p.b.push();
    p.a.push();
    const std::uint32_t delay_before = p.a.stored().inject_delay_ms;
    p.later();
    p.a.change([](AppSettings& s) { s.theme = "light"; });

    std::atomic<bool> held{false};
    const auto meanwhile = [&](const test::CloudRequest&) {
      if (held.exchange(true)) return;
      p.later();
      p.b.change([&](AppSettings& s) {
        if (c.same_key) {
          s.theme = "solarized";
        } else {
          s.inject_delay_ms = 77;
        }
      });
      p.b.push();
      p.a.use();
    };
    if (c.slow_read) {
      p.cloud.on_answered("GET", "/api/me/settings", meanwhile);
    } else {
      p.cloud.on_request("PUT", "/api/me/settings", meanwhile);
    }
    p.a.push();
    p.cloud.on_answered("GET", "/api/me/settings", {});
    p.cloud.on_request("PUT", "/api/me/settings", {});
    ASSERT_TRUE(held.load()) << c.name;
    // Both go on syncing as the loop does.
    p.b.push();
    p.a.push();
    p.b.push();

    const std::string theme = c.same_key ? "solarized" : "light";
    const std::uint32_t delay = c.same_key ? delay_before : 77u;
    for (const AppSettings& s : {p.a.working(), p.a.stored(), p.b.working(), p.b.stored()}) {
      EXPECT_EQ(s.theme, theme) << c.name;
      EXPECT_EQ(s.inject_delay_ms, delay) << c.name;
    }
    EXPECT_EQ(p.document()["theme"], theme) << c.name;
    EXPECT_EQ(p.document()["inject_delay_ms"], delay) << c.name;
  }
}

// The same key changed on A, then on B, before either pushes: B's later
// value stays everywhere, whichever pushes first.
TEST(SettingsTwoComputersAtOnce, TheSameKeyChangedOnAThenOnBEndsWithBsValue) {
  for (const bool a_first : {true, false}) {
    SettingsPair p;
    p.a.push();
    p.b.push();
    p.a.push();
    p.later();
    p.a.change([](AppSettings& s) { s.theme = "light"; });
    p.later();
    p.b.change([](AppSettings& s) { s.theme = "solarized"; });
    if (a_first) {
      p.a.push();
      p.b.push();
    } else {
      p.b.push();
      p.a.push();
    }
    p.a.push();
    p.b.push();
    for (const AppSettings& s : {p.a.working(), p.a.stored(), p.b.working(), p.b.stored()}) {
      EXPECT_EQ(s.theme, "solarized") << (a_first ? "A pushed first" : "B pushed first");
    }
    EXPECT_EQ(p.document()["theme"], "solarized");
  }
}

}  // namespace
}  // namespace quelby::settings
