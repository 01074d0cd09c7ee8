// A dictionary change saved with save_settings_cmd while sync_dictionary_now
// waits for its pull, on the program's wiring (settings commands, the real
// dictionary engine, a settings store that notes the edits), with a second
// computer (its own configuration folder) on the same fake cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "commands/dispatch.h"
#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "notes/jobs/sync_inline.h"
#include "notes/jobs/sync_services.h"
#include "notes/notes_state.h"
#include "notes/sync/vocabulary_cloud_sync.h"
#include "notifications/notifications_state.h"
#include "settings/settings_apply.h"
#include "settings/settings_commands.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

constexpr const char* kRaceEmail = "ada@example.com";
constexpr const char* kRaceToken = "tok-race";

class DictionarySaveDuringSync : public test::RecordingShell {
public:
  void SetUp() override {
    cloud.keep_records();
    cloud.add_session(kRaceEmail, kRaceToken);
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    so.saved = [noted = vocab_edits_recorder(), this](const settings::AppSettings& before,
                                                       const settings::AppSettings& after, settings::SaveBy by) {
      noted(before, after, by);
      std::function<void(const settings::AppSettings&, const settings::AppSettings&)> hook;
      {
        std::lock_guard lock(saved_mu);
        hook = after_save;
      }
      if (hook) hook(before, after);
    };
    store = std::make_shared<settings::SettingsStore>(std::move(so));
    state->value = store->settings_snapshot();
    if (mirror_saves()) store->mirror_saves_into(state);  // as the program does
    ASSERT_TRUE(settings::update(*state, *store, [](settings::AppSettings& s) {
      s.cloud_user_email = kRaceEmail;
      s.dictionary_sync_enabled = true;
      s.filler_words.clear();
    }));
    auto secrets = std::make_shared<account::CloudSecretStore>(keyring);
    ASSERT_TRUE(secrets->set(kRaceEmail, kRaceToken));
    commands::ArmRegistry arms;
    settings::register_settings_commands(arms);
    register_sync_inline_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(state).manage(store).manage<host::Keyring>(keyring).manage(secrets);
      b.manage(std::make_shared<NotesState>()).manage(std::make_shared<SyncServices>());
      b.manage(std::make_shared<notifications::NotificationsState>());
      b.manage(std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud.base_url()}));
      b.invoke_handler(dispatcher->handler());
    });
  }
  void TearDown() override { app_.reset(); }
  virtual bool mirror_saves() const { return true; }
  host::AppHandle& handle() { return h(); }

  core::Result<std::string> invoke(std::string_view command, const nlohmann::json& args) {
    return h().invoke(command, args.dump(), "main");
  }
  void sync_a() {
    auto answer = invoke("sync_dictionary_now", nlohmann::json::object());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(nlohmann::json::parse(*answer)["status"], "synced") << *answer;
  }
  // The second computer: its own folder and store, synced by the engine.
  void sync_b() {
    ::setenv("QUELBY_CONFIG_DIR", b_dir.path().c_str(), 1);
    if (!b_store) {
      settings::SettingsStoreOptions so;
      so.keyring = std::make_shared<host::MemoryKeyring>();
      so.saved = vocab_edits_recorder();
      b_store = std::make_unique<settings::SettingsStore>(std::move(so));
      ASSERT_TRUE(settings::update(*b_store, [](settings::AppSettings& s) {
        s.cloud_user_email = kRaceEmail;
        s.filler_words.clear();
      }));
    }
    auto r = vocabulary_cloud_sync_settled(*b_store, {*core::HttpClient::create(), cloud.base_url(), kRaceToken},
                                           b_cursor);
    ::setenv("QUELBY_CONFIG_DIR", a_dir.path().c_str(), 1);
    ASSERT_TRUE(r) << r.error().message;
    b_cursor = r->cursor;
  }
  std::vector<std::string> working_vocabulary() {
    std::lock_guard lock(state->mutex);
    return state->value.user_vocabulary;
  }
  settings::AppSettings working() {
    std::lock_guard lock(state->mutex);
    return state->value;
  }
  // Runs under the store's save lock after each save of A's settings.
  void on_save(std::function<void(const settings::AppSettings&, const settings::AppSettings&)> hook) {
    std::lock_guard lock(saved_mu);
    after_save = std::move(hook);
  }
  std::vector<std::string> cloud_live_vocabulary() {
    std::vector<std::string> live;
    for (const auto& text : cloud.kept_rows(kRaceEmail, "vocabulary")) {
      const auto row = nlohmann::json::parse(text);
      if (row["deleted_at"].is_null()) live.push_back(row["client_id"]);
    }
    std::sort(live.begin(), live.end());
    return live;
  }
  static bool holds(const std::vector<std::string>& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
  }

  test::FakeCloud cloud;
  test::TempDir a_dir, b_dir;
  test::ScopedEnvVar config{"QUELBY_CONFIG_DIR", a_dir.path().string()};
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<settings::SettingsState> state = std::make_shared<settings::SettingsState>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<settings::SettingsStore> b_store;
  std::string b_cursor;
  std::mutex saved_mu;
  std::function<void(const settings::AppSettings&, const settings::AppSettings&)> after_save;
};

TEST_F(DictionarySaveDuringSync, TheSaveAnswersOkAndReachesEveryComputer) {
  ASSERT_TRUE(invoke("save_settings_cmd", {{"newSettings", {{"user_vocabulary", {"alpha"}}}}}));
  sync_a();
  sync_b();
  ASSERT_EQ(b_store->settings_snapshot().user_vocabulary, std::vector<std::string>{"alpha"});

  std::atomic<bool> saved{false};
  cloud.on_request("GET", "/api/vocabulary", [&](const test::CloudRequest& r) {
    if (r.token != kRaceToken || saved.exchange(true)) return;
    auto answer = invoke("save_settings_cmd", {{"newSettings", {{"user_vocabulary", {"alpha", "beta"}}}}});
    EXPECT_TRUE(answer && *answer == "null") << (answer ? *answer : answer.error().message);
  });
  sync_a();
  cloud.on_request("GET", "/api/vocabulary", {});
  ASSERT_TRUE(saved.load());
  sync_b();

  const std::vector<std::string> both = {"alpha", "beta"};
  EXPECT_EQ(working_vocabulary(), both);
  EXPECT_EQ(store->settings_snapshot().user_vocabulary, both);
  EXPECT_EQ(b_store->settings_snapshot().user_vocabulary, both);
  std::vector<std::string> live;
  for (const auto& text : cloud.kept_rows(kRaceEmail, "vocabulary")) {
    const auto row = nlohmann::json::parse(text);
    if (row["deleted_at"].is_null()) live.push_back(row["client_id"]);
  }
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<std::string>{"vocab:alpha", "vocab:beta"}));
}

// One writer of A's settings, started as A's cycle has just stored the
// lists it pulled.
struct Writer {
  std::string name;
  std::function<void()> write;
  std::function<bool(const settings::AppSettings&)> done;
  bool from_the_front_end = false;  // through save_settings_cmd
};

// Saves do not reach the working copy here: it still holds the lists from
// before a cycle when the cycle has stored new ones.
class DictionarySaveBehindTheCycle : public DictionarySaveDuringSync {
protected:
  bool mirror_saves() const override { return false; }
};

// B adds a word; A's writer starts while its cycle holds the save lock for
// the lists it pulled, and writes after it: the word stays on A, and every
// cycle after it keeps it on both computers and in the cloud.
void writer_rounds(DictionarySaveDuringSync& t, const std::vector<Writer>& writers) {
  t.sync_b();
  int round = 0;
  for (const Writer& w : writers) {
    const std::string word = "bravo" + std::to_string(++round);
    ::setenv("QUELBY_CONFIG_DIR", t.b_dir.path().c_str(), 1);
    ASSERT_TRUE(settings::update(*t.b_store, [&](settings::AppSettings& s) { s.user_vocabulary.push_back(word); }));
    ::setenv("QUELBY_CONFIG_DIR", t.a_dir.path().c_str(), 1);
    t.sync_b();

    std::atomic<bool> writing{false};
    std::jthread writer;
    t.on_save([&](const settings::AppSettings& before, const settings::AppSettings& after) {
      using T = DictionarySaveDuringSync;
      if (T::holds(before.user_vocabulary, word) || !T::holds(after.user_vocabulary, word) || writing.exchange(true)) {
        return;
      }
      writer = std::jthread(w.write);
      // A save from the front end has read the working copy once it holds
      // the command lock; it then waits for the save lock.
      auto runtime = settings::settings_runtime(t.handle());
      EXPECT_TRUE(test::eventually([&] {
        if (!w.from_the_front_end || !runtime->save_mutex().try_lock()) return true;
        runtime->save_mutex().unlock();
        return false;
      })) << w.name;
    });
    t.sync_a();
    t.on_save({});
    ASSERT_TRUE(writing.load()) << w.name;
    if (writer.joinable()) writer.join();

    for (const settings::AppSettings& s : {t.working(), t.store->settings_snapshot()}) {
      EXPECT_TRUE(DictionarySaveDuringSync::holds(s.user_vocabulary, word)) << w.name;
      EXPECT_TRUE(w.done(s)) << w.name;
    }
    // The next cycles delete nothing: the word stays everywhere.
    t.sync_a();
    t.sync_b();
    EXPECT_TRUE(DictionarySaveDuringSync::holds(t.working_vocabulary(), word)) << w.name;
    EXPECT_TRUE(DictionarySaveDuringSync::holds(t.b_store->settings_snapshot().user_vocabulary, word)) << w.name;
    EXPECT_TRUE(DictionarySaveDuringSync::holds(t.cloud_live_vocabulary(), "vocab:" + word)) << w.name;
  }
}

// A save from the front end and a sync cursor write only what they change.
TEST_F(DictionarySaveBehindTheCycle, AWriterRightAfterTheCyclesListsKeepsTheWordsItPulled) {
  writer_rounds(*this, {{"save_settings_cmd",
                         [this] {
                           auto answer = invoke("save_settings_cmd", {{"newSettings", {{"mic_device", "mic-2"}}}});
                           EXPECT_TRUE(answer && *answer == "null") << (answer ? *answer : answer.error().message);
                         },
                         [](const settings::AppSettings& s) { return s.mic_device == "mic-2"; }, true},
                        {"another kind's sync cursor",
                         [this] {
                           EXPECT_TRUE(settings::update(*state, *store, [](settings::AppSettings& s) {
                             s.notes_last_sync_at = "2030-01-01T00:00:00Z";
                           }));
                         },
                         [](const settings::AppSettings& s) { return s.notes_last_sync_at == "2030-01-01T00:00:00Z"; }}});
}

// A word learned from a correction changes the very list the cycle wrote:
// it is added to the lists as stored, which reached the working copy with
// the cycle's save.
TEST_F(DictionarySaveDuringSync, AWordLearnedAsTheCycleEndsKeepsTheWordsItPulled) {
  writer_rounds(*this, {{"a learned word",
                         [this] {
                           EXPECT_TRUE(settings::update(*state, *store, [](settings::AppSettings& s) {
                             s.user_vocabulary.push_back("learned");
                           }));
                         },
                         [](const settings::AppSettings& s) { return holds(s.user_vocabulary, "learned"); }}});
}

// A slider that saves at every step while a cycle runs: every save answers
// ok, the last value stays, and the word the cycle pulled is kept.
TEST_F(DictionarySaveDuringSync, SavesBackToBackThroughACycleKeepTheWordsItPulled) {
  sync_b();
  ::setenv("QUELBY_CONFIG_DIR", b_dir.path().c_str(), 1);
  ASSERT_TRUE(settings::update(*b_store, [](settings::AppSettings& s) { s.user_vocabulary.push_back("charlie"); }));
  ::setenv("QUELBY_CONFIG_DIR", a_dir.path().c_str(), 1);
  sync_b();

  std::atomic<bool> stop{false};
  std::atomic<int> saved{0};
  std::jthread slider([&] {
    for (int step = 1; !stop.load(); ++step) {
      auto answer = invoke("save_settings_cmd", {{"newSettings", {{"inject_delay_ms", step}}}});
      EXPECT_TRUE(answer && *answer == "null") << (answer ? *answer : answer.error().message);
      if (!answer) break;
      saved.store(step);
    }
  });
  ASSERT_TRUE(test::eventually([&] { return saved.load() > 0; }));
  sync_a();
  stop.store(true);
  slider.join();

  const auto last = static_cast<std::uint32_t>(saved.load());
  for (const settings::AppSettings& s : {working(), store->settings_snapshot()}) {
    EXPECT_TRUE(holds(s.user_vocabulary, "charlie"));
    EXPECT_EQ(s.inject_delay_ms, last);
  }
  sync_a();
  sync_b();
  EXPECT_TRUE(holds(working_vocabulary(), "charlie"));
  EXPECT_TRUE(holds(b_store->settings_snapshot().user_vocabulary, "charlie"));
  EXPECT_TRUE(holds(cloud_live_vocabulary(), "vocab:charlie"));
}

// Many synchronised words gone from A at once, not removed one by one (the
// file replaced under it): the guard keeps them in the cloud and on B, and
// the inbox says so once.
TEST_F(DictionarySaveDuringSync, RemovalsTheGuardHoldsAreToldOnce) {
  const std::vector<std::string> words = {"delta", "echo", "foxtrot", "golf", "hotel", "india"};
  ASSERT_TRUE(settings::update(*state, *store, [&](settings::AppSettings& s) { s.user_vocabulary = words; }));
  sync_a();
  sync_b();
  ASSERT_EQ(b_store->settings_snapshot().user_vocabulary.size(), words.size());
  ASSERT_TRUE(settings::update(*state, *store, [](settings::AppSettings& s) { s.user_vocabulary = {"india"}; }));
  std::filesystem::remove(a_dir.path() / kVocabEditsFileName);

  const std::string title = "Dictionary removals kept from the cloud";
  // The shell here delivers no other notice.
  const auto told = [&] {
    std::size_t n = 0;
    for (const auto& event : events()) n += event.first == "notification-received";
    return n;
  };
  for (int round = 0; round < 2; ++round) sync_a();
  sync_b();
  EXPECT_EQ(told(), 1u);
  auto items = app_->handle().state<notifications::NotificationsState>()->inbox.load().items;
  ASSERT_EQ(std::count_if(items.begin(), items.end(), [&](const auto& n) { return n.title == title; }), 1);
  const auto item = *std::find_if(items.begin(), items.end(), [&](const auto& n) { return n.title == title; });
  EXPECT_NE(item.body.find("5 of the 6 synchronised dictionary entries"), std::string::npos) << item.body;
  EXPECT_EQ(cloud_live_vocabulary().size(), words.size());
  EXPECT_EQ(b_store->settings_snapshot().user_vocabulary.size(), words.size());
}

}  // namespace
}  // namespace quelby::notes
