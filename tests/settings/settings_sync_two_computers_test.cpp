// Settings sync between two computers of one account (two configuration
// folders, each with its own store, working copy, running shell and clock)
// through one fake cloud that keeps the settings document as it was put.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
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

// Milliseconds since 1970, moved on by the test: the real time, which each
// computer's clock shows with its own error.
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
    return {.now_ms = [clock = clock_, off = offset_] { return clock->load() + static_cast<std::uint64_t>(off->load()); }};
  }
  // This computer's clock: `ms` ahead of the real time (behind when negative).
  void clock_off_by(std::int64_t ms) { offset_->store(ms); }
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
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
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
  void after(std::uint64_t ms) { clock->fetch_add(ms); }
  // The document as the fake keeps it, key times included.
  nlohmann::json kept() const {
    auto text = cloud.kept_settings(kPairEmail);
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }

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

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;

// One key as the user sees it on both computers and in the cloud.
void expect_everywhere(SettingsPair& p, const std::string& agent, const std::string& what) {
  for (const AppSettings& s : {p.a.working(), p.a.stored(), p.b.working(), p.b.stored()}) {
    EXPECT_EQ(s.agent_name, agent) << what;
  }
  EXPECT_EQ(p.document()["agent_name"], agent) << what;
}

// A change made on a computer that has seen another change of the key wins
// over it, whichever computer's clock is ahead or behind, and after a clock
// that was ahead is put right its computer's new change still wins over its
// old one. Each computer syncs as its loop does (a pass pulls and pushes).
TEST(SettingsClocksApart, AChangeMadeAfterSeeingAnotherWinsWhateverTheClocksSay) {
  struct Case {
    std::string name;
    std::int64_t a_off, b_off;
    // A saves, then B (having seen A's) 20 s later; else B first, then A.
    bool a_first;
  };
  for (const Case& c : std::vector<Case>{{"A an hour ahead, B after it", kHour, 0, true},
                                         {"A five minutes ahead, B after it", 5 * kMinute, 0, true},
                                         {"A five minutes behind, B first", -5 * kMinute, 0, false},
                                         {"B an hour behind, A first", 0, -kHour, true},
                                         {"A ahead, B behind, B first", 5 * kMinute, -5 * kMinute, false}}) {
    SettingsPair p;
    p.a.clock_off_by(c.a_off);
    p.b.clock_off_by(c.b_off);
    p.a.push();
    p.b.push();
    p.a.push();
    SettingsComputer& first = c.a_first ? p.a : p.b;
    SettingsComputer& second = c.a_first ? p.b : p.a;
    p.later();
    first.change([](AppSettings& s) { s.agent_name = "First"; });
    p.after(3000);
    first.push();  // the settings-sync thread, 3 s after the save
    p.after(10'000);
    second.pull();  // the other computer's loop
    second.push();
    p.after(10'000);
    second.change([](AppSettings& s) { s.agent_name = "Second"; });
    p.after(3000);
    second.push();
    first.pull();
    first.push();
    second.pull();
    expect_everywhere(p, "Second", c.name);
  }
}

TEST(SettingsClocksApart, AClockPutRightNeverLetsItsOldChangeUndoItsNewOne) {
  SettingsPair p;
  p.a.clock_off_by(kHour);
  p.a.push();
  p.b.push();
  p.a.change([](AppSettings& s) { s.agent_name = "Before"; });
  p.a.push();
  p.b.pull();
  p.b.push();
  // A's clock is put right; ten minutes later A's user changes the key again.
  p.a.clock_off_by(0);
  p.after(10 * kMinute);
  p.a.change([](AppSettings& s) { s.agent_name = "After"; });
  p.a.push();
  p.b.pull();
  p.b.push();
  p.a.pull();
  expect_everywhere(p, "After", "A's own new change");
  // And B, whose clock was right all along, changes it after seeing that.
  p.after(kMinute);
  p.b.change([](AppSettings& s) { s.agent_name = "Later on B"; });
  p.b.push();
  p.a.pull();
  p.a.push();
  expect_everywhere(p, "Later on B", "B's change after A's");
}

// A sets 10 and pushes, sets 20 offline; B pulls (taking 10); A pushes, B
// pushes, A pulls: 20 everywhere. B's own merge saved the 10 it took (noted
// like any save, then known as the merge's own) and its base holds the 10 as
// synchronised: neither is a change of B's that could beat A's later 20.
TEST(SettingsClocksApart, AValueTakenByAPullIsNoChangeThatBeatsALaterOneMadeOffline) {
  for (const std::int64_t b_off : {std::int64_t{0}, std::int64_t{30'000}, 5 * kMinute}) {
    SettingsPair p;
    p.b.clock_off_by(b_off);
    p.a.push();
    p.b.push();
    p.a.push();
    p.later();
    p.a.change([](AppSettings& s) { s.inject_delay_ms = 10; });
    p.a.push();
    p.later();
    p.a.change([](AppSettings& s) { s.inject_delay_ms = 20; });  // offline: no push
    p.later();
    p.b.pull();
    EXPECT_EQ(p.b.stored().inject_delay_ms, 10u);
    p.later();
    p.a.push();
    p.later();
    p.b.push();
    p.later();
    p.a.pull();
    for (const AppSettings& s : {p.a.working(), p.a.stored(), p.b.working(), p.b.stored()}) {
      EXPECT_EQ(s.inject_delay_ms, 20u) << "B off by " << b_off;
    }
    EXPECT_EQ(p.document()["inject_delay_ms"], 20) << "B off by " << b_off;
  }
}

// An older version writes the whole document without key times, as it last
// pulled it with its own change in it. The key it changed is taken, and the
// time it carries from then on makes every computer take it, also one whose
// own value of the key had a change time.
TEST(SettingsClocksApart, AnOlderVersionsChangeIsKeptByEveryComputer) {
  for (const std::int64_t old_off : {std::int64_t{0}, -kHour, kHour}) {
    SettingsPair p;
    p.a.push();
    p.b.change([](AppSettings& s) { s.theme = "solarized"; });
    p.b.push();
    p.a.push();
    ASSERT_EQ(p.a.stored().theme, "solarized");
    // The older version (its clock `old_off` off) pulls and puts back every
    // synced key with its own change.
    p.after(kMinute);
    nlohmann::json doc = p.document();
    doc.erase(std::string(kSettingsKeyTimesMember));
    doc["theme"] = "light";
    const std::uint64_t old_now = p.clock->load() + static_cast<std::uint64_t>(old_off);
    core::HttpRequest put;
    put.method = "PUT";
    put.url = p.cloud.base_url() + "/api/me/settings";
    put.headers.set("Authorization", std::string("Bearer ") + kPairToken);
    put.headers.set("Content-Type", "application/json");
    put.body = nlohmann::json{{"settings", doc}, {"updated_at", old_now}}.dump();
    auto answer = core::HttpClient::create()->send(put);
    ASSERT_TRUE(answer && answer->success());
    p.later();
    p.a.pull();
    p.a.push();
    p.later();
    p.b.pull();
    p.b.push();
    p.a.pull();
    for (const AppSettings& s : {p.a.working(), p.a.stored(), p.b.working(), p.b.stored()}) {
      EXPECT_EQ(s.theme, "light") << "older clock off by " << old_off;
    }
    EXPECT_EQ(p.document()["theme"], "light") << "older clock off by " << old_off;
    // The older version itself takes the document again: it is newer than
    // the one it wrote.
    EXPECT_GT(p.kept()["updated_at"].get<std::uint64_t>(), old_now);
  }
}

// B read the document before A's push and puts its own right after A's PUT:
// its older value of the key would stand in the cloud. A reads the document
// back once after its PUT, finds B's write and pushes again with both B's
// other change and A's later value.
TEST(SettingsTwoComputersAtOnce, AWriteThatLandsRightAfterAPushIsMergedByTheReadBack) {
  SettingsPair p;
  p.a.push();
  p.b.push();
  p.a.push();
  const std::string before = *p.cloud.kept_settings(kPairEmail);
  p.later();
  p.b.change([](AppSettings& s) {
    s.agent_name = "Older on B";
    s.theme = "light";
  });
  p.after(3);
  p.a.change([](AppSettings& s) { s.agent_name = "Newer on A"; });
  // B's push read the document as it was and its PUT is still on the way.
  p.cloud.queue_reply("GET", "/api/me/settings", test::FakeResponse::json(before));
  p.cloud.queue_reply("PUT", "/api/me/settings", test::FakeResponse::json("{}"));
  std::string b_body;
  p.cloud.on_request("PUT", "/api/me/settings", [&](const test::CloudRequest& r) { b_body = r.body; });
  p.b.push();
  p.cloud.on_request("PUT", "/api/me/settings", {});
  ASSERT_FALSE(b_body.empty());
  // It lands right after A's PUT.
  std::atomic<int> landed{0};
  p.cloud.on_answered("PUT", "/api/me/settings", [&](const test::CloudRequest&) {
    if (landed.fetch_add(1) != 0) return;
    core::HttpRequest put;
    put.method = "PUT";
    put.url = p.cloud.base_url() + "/api/me/settings";
    put.headers.set("Authorization", std::string("Bearer ") + kPairToken);
    put.headers.set("Content-Type", "application/json");
    put.body = b_body;
    auto answer = core::HttpClient::create()->send(put);
    ASSERT_TRUE(answer && answer->success());
  });
  p.a.push();
  p.cloud.on_answered("PUT", "/api/me/settings", {});
  ASSERT_GE(landed.load(), 1);
  // Without any further exchange the cloud holds A's later value and B's theme.
  EXPECT_EQ(p.document()["agent_name"], "Newer on A");
  EXPECT_EQ(p.document()["theme"], "light");
  p.b.pull();
  EXPECT_EQ(p.b.stored().agent_name, "Newer on A");
  EXPECT_EQ(p.a.stored().theme, "light");
}

// Random runs of saves and syncs on three computers whose clocks are right,
// ahead or behind and put right now and then. A change made on a computer
// that had seen another change of the key (its own, a pulled one, one in a
// document its push read) must never lose to it: at the end every computer
// and the cloud hold the same value of each key, and it is a change that no
// later-made change saw.
TEST(SettingsClocksApart, RandomRunsNeverLoseAChangeToOneItHadSeen) {
  const std::vector<std::string> keys = {"agent_name", "llm_custom_prompt"};
  const std::int64_t offsets[] = {-kHour, -5 * kMinute, 0, 5 * kMinute, kHour};
  const auto get = [](const AppSettings& s, const std::string& key) {
    if (key == "agent_name") return s.agent_name;
    if (key == "llm_custom_prompt") return s.llm_custom_prompt;
    return s.whisper_initial_prompt;
  };
  const auto set = [](AppSettings& s, const std::string& key, const std::string& v) {
    if (key == "agent_name") {
      s.agent_name = v;
    } else if (key == "llm_custom_prompt") {
      s.llm_custom_prompt = v;
    } else {
      s.whisper_initial_prompt = v;
    }
  };
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    test::FakeCloud cloud;
    cloud.keep_records();
    cloud.add_session(kPairEmail, kPairToken);
    SyncClock clock = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
    std::vector<std::unique_ptr<SettingsComputer>> pc;
    for (int i = 0; i < 3; ++i) pc.push_back(std::make_unique<SettingsComputer>(cloud, clock));
    for (auto& c : pc) c->clock_off_by(offsets[rng() % std::size(offsets)]);

    // Each change: its key and the changes of that key its computer had seen.
    struct Change {
      std::string key;
      std::set<int> saw;
    };
    std::vector<Change> changes;
    std::map<std::string, int> change_of;  // value -> change
    std::vector<std::map<std::string, std::set<int>>> seen(pc.size());
    std::ostringstream story;
    const auto observe = [&](std::size_t c, const std::string& key, const std::string& value) {
      auto it = change_of.find(value);
      if (it == change_of.end()) return;
      seen[c][key].insert(it->second);
      seen[c][key].insert(changes[it->second].saw.begin(), changes[it->second].saw.end());
    };
    const auto observe_cloud = [&](std::size_t c) {
      auto text = cloud.kept_settings(kPairEmail);
      if (!text) return;
      const auto doc = nlohmann::json::parse(*text)["settings"];
      for (const auto& key : keys) {
        if (doc.contains(key) && doc[key].is_string()) observe(c, key, doc[key].get<std::string>());
      }
    };
    const auto observe_local = [&](std::size_t c) {
      pc[c]->use();
      const AppSettings s = pc[c]->stored();
      for (const auto& key : keys) observe(c, key, get(s, key));
    };
    for (int step = 0; step < 40; ++step) {
      clock->fetch_add(rng() % 4 == 0 ? rng() % 6 : rng() % 20'000);
      const std::size_t c = rng() % pc.size();
      const unsigned what = rng() % 20;
      if (what < 8) {
        // Most changes are made on settings the loop has just brought.
        if (rng() % 2 == 0) {
          observe_cloud(c);
          pc[c]->pull();
          observe_local(c);
          story << " " << c << ":pull";
        }
        const std::string& key = keys[rng() % keys.size()];
        const std::string value = "c" + std::to_string(c) + "-" + std::to_string(step);
        changes.push_back({key, seen[c][key]});
        change_of[value] = static_cast<int>(changes.size() - 1);
        pc[c]->change([&](AppSettings& s) { set(s, key, value); });
        observe_local(c);
        story << " " << c << ":set " << key << "=" << value;
      } else if (what < 13) {
        observe_cloud(c);
        pc[c]->push();
        observe_local(c);
        story << " " << c << ":push";
      } else if (what < 18) {
        observe_cloud(c);
        pc[c]->pull();
        observe_local(c);
        story << " " << c << ":pull";
      } else {
        const std::int64_t off = what == 18 ? offsets[rng() % std::size(offsets)] : 0;
        pc[c]->clock_off_by(off);
        story << " " << c << ":clock" << off / kMinute << "min";
      }
    }
    for (int round = 0; round < 3; ++round) {
      for (auto& c : pc) c->push();
      for (auto& c : pc) c->pull();
    }
    const auto doc = nlohmann::json::parse(*cloud.kept_settings(kPairEmail))["settings"];
    for (const auto& key : keys) {
      pc[0]->use();
      const std::string final_value = get(pc[0]->stored(), key);
      for (std::size_t c = 0; c < pc.size(); ++c) {
        pc[c]->use();
        EXPECT_EQ(get(pc[c]->stored(), key), final_value) << "seed " << seed << ", " << key << ":" << story.str();
        EXPECT_EQ(get(pc[c]->working(), key), final_value) << "seed " << seed << ", " << key;
      }
      EXPECT_EQ(doc.value(key, std::string()), final_value) << "seed " << seed << ", " << key;
      auto final_change = change_of.find(final_value);
      bool any = false;
      for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].key != key) continue;
        any = true;
        if (final_change != change_of.end()) {
          EXPECT_FALSE(changes[i].saw.contains(final_change->second))
              << "seed " << seed << ", " << key << ": " << final_value << " was seen by a later change:"
              << story.str();
        }
      }
      if (any) {
        EXPECT_TRUE(final_change != change_of.end()) << "seed " << seed << ", " << key << ":" << story.str();
      }
    }
    ::unsetenv("QUELBY_CONFIG_DIR");
  }
}

}  // namespace
}  // namespace quelby::settings
