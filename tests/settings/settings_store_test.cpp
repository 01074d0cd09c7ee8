/*
 * Runs SettingsStore against a real temporary folder, with an in-memory keyring, a file layer that
 * fails on demand and a sleep that only records its delay. A typical test writes settings.json,
 * makes a store, loads through settings_snapshot, saves, and then compares the cached record, the
 * file and the keyring. A store takes the fixture's keyring when it is made, so a test that swaps
 * the keyring does so first. A second store on the same folder and keyring stands for the next
 * launch. The final test covers the choice of folder without a store.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "settings/config_dir.h"
#include "settings/llm_keys.h"
#include "settings/settings_reader.h"
#include "settings/settings_writer.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::settings {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Reads fail while `failures_left` is above zero, the way a file held open
// without sharing by another program fails on Windows.
class FlakyFiles : public SettingsFiles {
public:
  // Tested on the value before the subtraction: starting at 2, the reads see 2, 1 and 0, so two
  // fail and the third goes through. Later reads push it below zero, where it stays harmless until
  // a test sets it again.
  std::atomic<int> failures_left{0};
  std::atomic<bool> stat_fails{false};
  core::Result<bool> exists(const fs::path& path) override {
    // An error rather than false, so that "cannot be examined" stays distinct from "not there";
    // the second would let a save create the file.
    if (stat_fails) return core::fail(core::ErrorKind::Io, "Permission denied (os error 13)");
    return SettingsFiles::exists(path);
  }
  core::Result<std::string> read(const fs::path& path) override {
    if (failures_left.fetch_sub(1) > 0) {
      return core::fail(core::ErrorKind::Io, "The process cannot access the file (os error 32)");
    }
    return SettingsFiles::read(path);
  }
};

// Gives each test its own folder and points the process-wide QUELBY_CONFIG_DIR at it before the
// test body runs.
class SettingsStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
    ::unsetenv("QUELBY_SKIP_ONBOARDING");
  }
  // Runs before the members are destroyed, so the variable is gone before the folder it names.
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }

  std::unique_ptr<SettingsStore> make_store() {
    SettingsStoreOptions options;
    options.keyring = keyring;
    options.files = files;
    // Nothing really waits, so the retry tests finish at once and can check the exact delays. The
    // callback holds this, so a store must not outlive the fixture.
    options.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d.count()); };
    return std::make_unique<SettingsStore>(std::move(options));
  }
  fs::path settings_path() const { return dir / "settings.json"; }
  // The directory iterator promises no order. The tests compare against a single expected name, so
  // none is needed; a leftover temporary file would show up as a second one.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    return names;
  }
  // A record that counts as populated: it has an account, its own hotkey and a completion stamp. A
  // save of it is therefore not taken for bare defaults.
  static AppSettings user_record() {
    AppSettings s = app_settings_default();
    s.cloud_user_email = "ada@example.com";
    s.hotkey = "Ctrl+Alt+D";
    s.onboarding_completed_at = "2026-01-02T03:04:05Z";
    return s;
  }
  static std::string user_file() {
    AppSettings s = user_record();
    return *app_settings_to_file_json(s);
  }

  TempDir dir;
  test::LogCapture log;
  // A store that lasts, as a real one does; the fallback's own test says otherwise.
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>(host::MemoryKeyring::Lifetime::StandsInForLasting);
  std::shared_ptr<FlakyFiles> files = std::make_shared<FlakyFiles>();
  std::vector<long> sleeps;
};

// What a store serves when its file exists but cannot be used: the defaults after repair_settings.
AppSettings repaired_defaults() {
  AppSettings s = app_settings_default();
  repair_settings(s);
  return s;
}

// ---- The user's file survives every failure -------------------------------

struct BadFile {
  const char* name;
  std::string content;  // written as settings.json unless `directory`
  bool directory = false;
  // Five uses up all the attempts the store makes for one load, so the file then counts as
  // unreadable; a lower number would let a retry succeed.
  int read_failures = 0;
  bool stat_fails = false;
};

// For each kind of unusable file the store must run on defaults, refuse to save and leave the
// bytes on disk as they were.
TEST_F(SettingsStoreTest, UnusableFileIsNeverOverwritten) {
  // Several cases hold a complete user record with one thing wrong, such as a leading byte-order
  // mark or one extra letter, and none may be half accepted. The last case fails both the
  // existence check and the reads: a failed check must not be taken for a missing file.
  const std::vector<BadFile> cases = {
      {"zero bytes", ""},
      {"only white space", "  \n\t\r\n"},
      {"byte-order mark", "\xEF\xBB\xBF" + user_file()},
      {"number", "42"},
      {"string", "\"settings\""},
      {"null", "null"},
      {"trailing letter", user_file() + "x"},
      {"truncated", user_file().substr(0, 200)},
      {"not UTF-8", "{\"hotkey\": \"\xFF\xFE\"}"},
      {"directory in its place", "", true},
      {"unreadable five times", user_file(), false, 5},
      {"cannot be examined, then unreadable", user_file(), false, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears either a file or the filled directory left by the case before.
    fs::remove_all(settings_path());
    if (c.directory) {
      fs::create_directory(settings_path());
      // Content inside the directory shows that it was neither removed nor replaced.
      write_file(settings_path() / "keep", "x");
    } else {
      write_file(settings_path(), c.content);
    }
    // Set before the store is made, because loading uses up the failures. The assignment also
    // resets a counter that earlier reads took below zero.
    files->failures_left = c.read_failures;
    files->stat_fails = c.stat_fails;
    auto store = make_store();

    EXPECT_EQ(store->settings_snapshot(), repaired_defaults());
    EXPECT_TRUE(store->is_degraded());

    // Neither a real record nor a defaults placeholder reaches the disk.
    auto saved = store->save_settings(user_record());
    // A skipped save is not an error: the call succeeds and the outcome tells the caller that
    // nothing was written.
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, SaveOutcome::SkippedDegraded);
    saved = store->save_settings(app_settings_default());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, SaveOutcome::SkippedDegraded);

    if (c.directory) {
      EXPECT_TRUE(fs::is_directory(settings_path()));
      EXPECT_EQ(read_file(settings_path() / "keep"), "x");
    } else {
      EXPECT_EQ(read_file(settings_path()), c.content);
    }
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"});
    // The refused records must not enter the cache either, or the session would show settings that
    // are not on disk.
    EXPECT_EQ(store->settings_snapshot(), repaired_defaults());
    // Onboarding is due even where the file holds a completion stamp, because the store answers
    // from the defaults it fell back to.
    EXPECT_TRUE(store->settings_needs_onboarding());
  }
  // The log collects over all the cases, so this is a lower bound and not an exact count.
  EXPECT_GE(log.count("Skipping settings save: session started in degraded mode"), 2u);
}

TEST_F(SettingsStoreTest, ParseFailureLogsReaderPosition) {
  write_file(settings_path(), "");
  auto store = make_store();
  store->settings_snapshot();
  EXPECT_EQ(log.count("settings.json is present but could not be parsed (EOF while parsing a value at line 1 column 0)"),
            1u);
  // Only a failed read is retried. Text that was read but does not parse would parse no better
  // later, so there is no wait.
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(SettingsStoreTest, RetriesThenReadsTheFile) {
  write_file(settings_path(), user_file());
  // Two failures out of five attempts: the third read succeeds, and the session is an ordinary one
  // that may save.
  files->failures_left = 2;
  auto store = make_store();
  EXPECT_EQ(store->settings_snapshot().hotkey, "Ctrl+Alt+D");
  EXPECT_FALSE(store->is_degraded());
  // The wait grows by 50 ms with each failed attempt, 50 after the first and 100 after the second.
  EXPECT_EQ(sleeps, (std::vector<long>{50, 100}));
  EXPECT_EQ(log.count("settings.json read attempt 1 failed (The process cannot access the file (os error 32)); retrying"),
            1u);
  EXPECT_EQ(log.count("read attempt 2 failed"), 1u);
  EXPECT_EQ(log.count("read attempt 3"), 0u);
}

TEST_F(SettingsStoreTest, FiveFailedReadsWarnFourTimesThenDegrade) {
  write_file(settings_path(), user_file());
  files->failures_left = 5;
  auto store = make_store();
  store->settings_snapshot();
  // Five attempts have four gaps, 50 + 100 + 150 + 200 = 500 ms in all. The fifth failure ends the
  // load instead of waiting again, which is why it gets the "still unreadable" message and no
  // retry warning.
  EXPECT_EQ(sleeps, (std::vector<long>{50, 100, 150, 200}));
  EXPECT_EQ(log.count("read attempt"), 4u);
  EXPECT_EQ(log.count("still unreadable after 5 attempts"), 1u);
  EXPECT_TRUE(store->is_degraded());
}

TEST_F(SettingsStoreTest, MissingFileRunsOnDefaultsAndFirstSaveCreatesIt) {
  ::setenv("QUELBY_CONFIG_DIR", (dir / "nested/quelby").c_str(), 1);
  // The nested folder does not exist yet. Loading has to cope with that, and the first save has to
  // create both levels.
  auto store = make_store();
  std::vector<std::jthread> readers;
  std::vector<AppSettings> seen(2);
  // Each thread writes its own element of a vector sized beforehand, so the results need no lock.
  for (int i = 0; i < 2; ++i) readers.emplace_back([&, i] { seen[static_cast<std::size_t>(i)] = store->settings_snapshot(); });
  // Destroying the jthreads joins them; reading seen before this point would be a race.
  readers.clear();
  EXPECT_EQ(seen[0], app_settings_default());
  EXPECT_EQ(seen[1], app_settings_default());
  // Two snapshots asked for at the same time share one load.
  EXPECT_EQ(store->disk_reads(), 1u);
  // A missing file is no failure. Unlike an unusable one it leaves saving allowed, since there is
  // nothing to lose.
  EXPECT_FALSE(store->is_degraded());
  EXPECT_TRUE(store->settings_needs_onboarding());

  // First run: a bare-defaults record over bare-default settings is saved.
  auto saved = store->save_settings(app_settings_default());
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(*saved, SaveOutcome::Saved);
  const std::string text = read_file(dir / "nested/quelby/settings.json");
  EXPECT_EQ(text, *app_settings_to_file_json(app_settings_default()));
  ASSERT_FALSE(text.empty());
  // The file ends at the closing brace, without a newline.
  EXPECT_EQ(text.back(), '}');
}

TEST_F(SettingsStoreTest, FutureVersionIsKeptAsWritten) {
  AppSettings future = user_record();
  // One above the current version 7. The hotkey and the speaker setting hold values that upgrades
  // from older versions would change, so finding them intact shows that no upgrade step ran.
  future.settings_schema_version = 8;
  future.hotkey = "Alt+Space";
  future.meeting_diarization_enabled = false;
  write_file(settings_path(), *app_settings_to_file_json(future));
  auto store = make_store();
  EXPECT_EQ(store->settings_snapshot(), future);
  EXPECT_FALSE(store->is_degraded());
}

// ---- Repair and upgrade ----------------------------------------------------

TEST_F(SettingsStoreTest, UpgradesAnOlderFile) {
  // Version 3 lies behind several upgrade steps, and the values are ones those steps replace. A
  // value outside them is kept, as some of the repair cases below show.
  write_file(settings_path(), R"({
  "settings_schema_version": 3,
  "hotkey": "Alt+Space",
  "hotkey_mode": "tap",
  "meeting_diarization_enabled": true,
  "meeting_expected_speakers": 1,
  "default_meeting_mode": "record_process_after",
  "cloud_user_email": "ada@example.com",
  "boards_sync_enabled": false,
  "notes_auto_sync_interval_secs": 180,
  "dictionary_auto_sync_interval_secs": 180,
  "meeting_auto_sync_interval_secs": 300,
  "boards_auto_sync_interval_secs": 300,
  "meeting_transcription_provider": "deepgram",
  "dictation_telemetry_mode": "local-only",
  "filler_words": [" UM", "uh ", "hmm", "like", "you know", "basically", "literally", "so um", "I mean"]
})");
  auto store = make_store();
  const AppSettings s = store->settings_snapshot();
  EXPECT_EQ(s.settings_schema_version, 7u);
  // Only old files get this change: the version 5 case further down keeps the same Alt+Space.
  EXPECT_EQ(s.hotkey, "Right Ctrl");
  EXPECT_EQ(s.hotkey_mode, "hold");
  EXPECT_TRUE(s.meeting_diarization_enabled);  // off by the v4 step, on again by the v6 step
  EXPECT_EQ(s.meeting_expected_speakers, 0);
  EXPECT_EQ(s.default_meeting_mode, "live_realtime");
  // Switched on because the file names an account; with a blank e-mail it stays off.
  EXPECT_TRUE(s.boards_sync_enabled);
  // Two different old intervals, 180 and 300 seconds, all end at 1800.
  EXPECT_EQ(s.notes_auto_sync_interval_secs, 1800u);
  EXPECT_EQ(s.dictionary_auto_sync_interval_secs, 1800u);
  EXPECT_EQ(s.meeting_auto_sync_interval_secs, 1800u);
  EXPECT_EQ(s.boards_auto_sync_interval_secs, 1800u);
  EXPECT_EQ(s.meeting_transcription_provider, "whisper");
  EXPECT_EQ(s.dictation_telemetry_mode, "off");
  // The nine entries are recognised despite letter case and outer spaces, as in " UM" and "uh ",
  // and give way to the current list.
  EXPECT_EQ(s.filler_words, default_filler_words());
  EXPECT_EQ(log.count("migrating meeting_diarization_enabled true -> false"), 1u);
  EXPECT_EQ(log.count("enabling speaker identification by default"), 1u);
  // Nothing is written until a save.
  EXPECT_NE(read_file(settings_path()).find("\"settings_schema_version\": 3"), std::string::npos);
}

// One file text and a check on the record loaded from it. The texts name only the fields under
// test; the others take their missing values. A file without a version therefore counts as an old
// one and goes through the upgrade as well.
struct RepairCase {
  const char* file;
  const char* name;
  std::function<void(const AppSettings&)> check;
};

TEST_F(SettingsStoreTest, RepairRules) {
  // The cases sit on both sides of each limit. A gate above 0.05 goes back to 0.008 and is not cut
  // to the limit, while the correction window is clamped to 5 to 30: 4 becomes 5 and 31 becomes
  // 30. A filler list is replaced only on a full match in order, so a shorter or reordered one is
  // kept as the user's own. A hotkey mode of double-tap ends as tap, although a file that says tap
  // ends as hold, so one value must not pass through both changes.
  const std::vector<RepairCase> cases = {
      {R"({"whisper_energy_gate": 0.05})", "gate at the limit",
       [](const AppSettings& s) { EXPECT_FLOAT_EQ(s.whisper_energy_gate, 0.05f); }},
      {R"({"whisper_energy_gate": 0.0501})", "gate above the limit",
       [](const AppSettings& s) { EXPECT_FLOAT_EQ(s.whisper_energy_gate, 0.008f); }},
      {R"({"correction_window_secs": 0})", "window 0", [](const AppSettings& s) { EXPECT_EQ(s.correction_window_secs, 5u); }},
      {R"({"correction_window_secs": 4})", "window 4", [](const AppSettings& s) { EXPECT_EQ(s.correction_window_secs, 5u); }},
      {R"({"correction_window_secs": 5})", "window 5", [](const AppSettings& s) { EXPECT_EQ(s.correction_window_secs, 5u); }},
      {R"({"correction_window_secs": 30})", "window 30", [](const AppSettings& s) { EXPECT_EQ(s.correction_window_secs, 30u); }},
      {R"({"correction_window_secs": 31})", "window 31", [](const AppSettings& s) { EXPECT_EQ(s.correction_window_secs, 30u); }},
      {R"({"surrounding_field_enabled": false, "learn_from_corrections": true})", "learning needs the field",
       [](const AppSettings& s) { EXPECT_FALSE(s.learn_from_corrections); }},
      {R"({"filler_words": ["um","uh","hmm","like","you know","basically","literally","so um"]})", "one entry short",
       [](const AppSettings& s) { EXPECT_EQ(s.filler_words.size(), 8u); }},
      {R"({"filler_words": ["uh","um","hmm","like","you know","basically","literally","actually","so um","i mean"]})",
       "other order", [](const AppSettings& s) { EXPECT_EQ(s.filler_words.size(), 10u); }},
      {R"({"filler_words": ["um","uh","hmm","like","you know","basically","literally","actually","so um","i mean"]})",
       "ten-entry list", [](const AppSettings& s) { EXPECT_EQ(s.filler_words, default_filler_words()); }},
      {R"({"meeting_transcription_provider": "Deepgram"})", "provider case kept",
       [](const AppSettings& s) { EXPECT_EQ(s.meeting_transcription_provider, "Deepgram"); }},
      {R"({"settings_schema_version": 3, "hotkey_mode": "double-tap"})", "double-tap is not the old default",
       [](const AppSettings& s) { EXPECT_EQ(s.hotkey_mode, "tap"); }},
      {R"({"settings_schema_version": 5, "meeting_diarization_enabled": false, "hotkey": "Alt+Space"})", "version 5",
       [](const AppSettings& s) {
         // Turned on although the file says false: the step that does this still lies ahead of a
         // version 5 file, while the hotkey step is already behind it.
         EXPECT_TRUE(s.meeting_diarization_enabled);
         EXPECT_EQ(s.hotkey, "Alt+Space");
         EXPECT_EQ(s.settings_schema_version, 7u);
       }},
      {R"({"settings_schema_version": 3, "cloud_user_email": "  "})", "blank e-mail is signed out",
       [](const AppSettings& s) { EXPECT_FALSE(s.boards_sync_enabled); }},
      {R"(["Alt+Space"])", "array form, no version",
       [](const AppSettings& s) {
         // An array is read by position, and hotkey is the first field. With no version given it
         // is upgraded like an old file, so Alt+Space is replaced.
         EXPECT_EQ(s.hotkey, "Right Ctrl");
         EXPECT_EQ(s.settings_schema_version, 7u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings_path(), c.file);
    auto store = make_store();
    EXPECT_FALSE(store->is_degraded());
    // The check gets a snapshot, so it sees the record after repair and upgrade.
    c.check(store->settings_snapshot());
  }
  // Three decimals print 0.0501 as 0.050, the same as the limit. The single match also shows that
  // the case exactly at the limit logged nothing.
  EXPECT_EQ(log.count("whisper_energy_gate 0.050 exceeds safe maximum 0.050"), 1u);
}

// ---- Save ----------------------------------------------------------------

TEST_F(SettingsStoreTest, BareDefaultsDoNotReplacePopulatedSettings) {
  write_file(settings_path(), user_file());
  auto store = make_store();
  AppSettings placeholder = app_settings_default();
  placeholder.hotkey = "F9";           // the dictation hotkey plays no part
  placeholder.cloud_user_email = " ";  // blank counts as signed out
  auto saved = store->save_settings(placeholder);
  ASSERT_TRUE(saved.has_value());
  // The store is healthy here, so this outcome differs from the degraded one. The same bare record
  // is saved on a first run, where no populated settings would be lost.
  EXPECT_EQ(*saved, SaveOutcome::SkippedBareDefaults);
  EXPECT_EQ(read_file(settings_path()), user_file());
  EXPECT_EQ(store->settings_snapshot(), user_record());
  EXPECT_EQ(log.count("incoming settings are bare defaults"), 1u);
}

TEST_F(SettingsStoreTest, SaveTakesOverCompletionMarksFromTheCache) {
  write_file(settings_path(), user_file());
  AppSettings s = user_record();
  s.auth_migration_v2_completed = true;
  auto store = make_store();
  // This first save brings the migration mark into the cache; the file written above did not have
  // it.
  ASSERT_TRUE(store->save_settings(s));
  // Stands for a caller with an outdated copy. Completion marks only ever go from unset to set in
  // a save, so the store fills in both from its cache before it writes.
  s.onboarding_completed_at.clear();
  s.auth_migration_v2_completed = false;
  ASSERT_TRUE(store->save_settings(s));
  auto on_disk = app_settings_from_text(read_file(settings_path()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->onboarding_completed_at, "2026-01-02T03:04:05Z");
  EXPECT_TRUE(on_disk->auth_migration_v2_completed);
  // The cache must hold the completed record too, not the one the caller passed.
  EXPECT_EQ(store->settings_snapshot(), *on_disk);
}

TEST_F(SettingsStoreTest, ConcurrentSavesLeaveOneWholeRecord) {
  auto store = make_store();
  constexpr int kThreads = 8;
  std::vector<AppSettings> records;
  for (int i = 0; i < kThreads; ++i) {
    // Based on the populated record, so that no save is skipped as bare defaults. The records
    // differ in several fields, and the dictionary has 1 to 8 entries, so a mixture of two saves
    // would equal none of them.
    AppSettings s = user_record();
    s.cloud_user_email = "user" + std::to_string(i) + "@example.com";
    s.hotkey = "F" + std::to_string(i + 1);
    s.history_limit = static_cast<std::uint64_t>(100 + i);
    s.custom_dictionary.assign(static_cast<std::size_t>(i + 1), DictionaryEntry{"from" + std::to_string(i), "to"});
    records.push_back(s);
  }
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop changes it while the threads run; the records are
      // only read.
      threads.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) {
          if (!store->save_settings(records[static_cast<std::size_t>(i)])) ++failures;
        }
      });
    }
  }
  // The jthreads were joined at the end of the block above, so all 40 saves are over before
  // anything is checked.
  EXPECT_EQ(failures.load(), 0);
  auto on_disk = app_settings_from_text(read_file(settings_path()));
  ASSERT_TRUE(on_disk) << on_disk.error().message;
  bool matches = false;
  // Which thread saves last is not fixed, so any one of the records may be the winner, as long as
  // it is whole.
  for (const auto& r : records) matches = matches || *on_disk == r;
  EXPECT_TRUE(matches);
  // File and cache must agree on the same winner; updating them in separate steps without a common
  // order could leave two different ones.
  EXPECT_EQ(store->settings_snapshot(), *on_disk);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsStoreTest, SecretsGoToTheCredentialStoreNotTheFile) {
  // A value left in the file by an older version moves to the credential store.
  AppSettings legacy = user_record();
  std::string legacy_text = *app_settings_to_json(legacy);
  // Written without a space after the colon, which is how app_settings_to_json sets it out.
  const std::string needle = "\"spotify_client_secret\":\"\"";
  // Guards the replacement below, since replace() throws when given npos as its position.
  ASSERT_NE(legacy_text.find(needle), std::string::npos);
  legacy_text.replace(legacy_text.find(needle), needle.size(), "\"spotify_client_secret\":\"spotify-legacy-42\"");
  write_file(settings_path(), legacy_text);
  // Stored before the store exists, so the load has two sources to join: one secret from the file
  // and one from the keyring.
  ASSERT_TRUE(keyring->set(kSecretService, "google_calendar_client_secret", "gcal-stored-7"));

  auto store = make_store();
  AppSettings s = store->settings_snapshot();
  EXPECT_EQ(s.spotify_client_secret, "spotify-legacy-42");
  EXPECT_EQ(s.google_calendar_client_secret, "gcal-stored-7");
  s.mcp_auth_token = "mcp-token-abc";
  ASSERT_TRUE(store->save_settings(s));

  const std::string text = read_file(settings_path());
  for (const char* secret : {"spotify-legacy-42", "gcal-stored-7", "mcp-token-abc"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(keyring->get(kSecretService, "spotify_client_secret")->value_or(""), "spotify-legacy-42");
  EXPECT_EQ(keyring->get(kSecretService, "mcp_auth_token")->value_or(""), "mcp-token-abc");
  EXPECT_EQ(store->settings_snapshot().mcp_auth_token, "mcp-token-abc");

  // The next launch finds them again.
  auto next = make_store();
  // Compares the whole record, so the three secrets have to come back from the keyring although
  // the file no longer holds them.
  EXPECT_EQ(next->settings_snapshot(), s);
}

// Start-up's key migration followed by its save: the file holds no key
// afterwards, and each key is in the credential store.
TEST_F(SettingsStoreTest, LegacyLanguageModelKeysNeverStayInTheFileAndAreNeverLost) {
  AppSettings legacy = user_record();
  legacy.llm_provider = "openai";
  legacy.notes_llm_provider = "local";  // no credential-store account of its own
  legacy.llm_api_key = "sk-legacy-main-123456";
  legacy.notes_llm_api_key = "sk-legacy-notes-654321";
  write_file(settings_path(), *app_settings_to_json(legacy));

  auto store = make_store();
  AppSettings s = store->settings_snapshot();
  ASSERT_EQ(s.llm_api_key, "sk-legacy-main-123456");
  // The migration changes the caller's copy and the keyring. The file keeps its keys until the
  // save below, so the two calls belong together in this order.
  EXPECT_TRUE(migrate_llm_keys_to_keyring(s, *keyring));
  EXPECT_EQ(s.llm_api_key, "");
  EXPECT_EQ(s.notes_llm_api_key, "") << "a provider without an account files its key under openrouter";
  ASSERT_TRUE(store->save_settings(s));

  const std::string text = read_file(settings_path());
  EXPECT_EQ(text.find("sk-legacy-main-123456"), std::string::npos);
  EXPECT_EQ(text.find("sk-legacy-notes-654321"), std::string::npos);
  // The main key is filed under its provider and the notes key under openrouter. Two accounts keep
  // the second key from replacing the first.
  auto stored = keyring_llm_api_key_get(*keyring, "openai");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value_or(""), "sk-legacy-main-123456");

  auto notes_key = keyring_llm_api_key_get(*keyring, "openrouter");
  ASSERT_TRUE(notes_key);
  EXPECT_EQ(notes_key->value_or(""), "sk-legacy-notes-654321");

  auto next = make_store();
  // The moved key stays out of the record at the next launch; it is found through the provider's
  // account instead.
  EXPECT_EQ(next->settings_snapshot().notes_llm_api_key, "");
}

// The program's fallback when no Secret Service answers keeps keys for the
// process only: a legacy key saved there and blanked in the file would be
// gone at the next start, so it stays in settings.json, through every save,
// until a store that lasts takes it. The other secrets never go to the file.
TEST_F(SettingsStoreTest, LegacyKeysStayInTheFileWhileTheStoreEndsWithTheProcess) {
  AppSettings legacy = user_record();
  legacy.llm_provider = "openai";
  legacy.llm_api_key = "sk-legacy-main-123456";
  legacy.notes_llm_api_key = "sk-legacy-notes-654321";
  write_file(settings_path(), *app_settings_to_json(legacy));

  // Two rounds, because only the second start shows that the first one's save left the keys in the
  // file for it.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    // Made before the store, which takes the keyring it is given and would otherwise go on using
    // the previous one.
    keyring = std::make_shared<host::MemoryKeyring>();  // each start has a new, empty one
    auto store = make_store();
    AppSettings s = store->settings_snapshot();
    ASSERT_EQ(s.llm_api_key, "sk-legacy-main-123456");
    ASSERT_EQ(s.notes_llm_api_key, "sk-legacy-notes-654321");
    // False means that nothing was moved.
    EXPECT_FALSE(migrate_llm_keys_to_keyring(s, *keyring));
    // A different hotkey in each round proves that the save really wrote the file and did not keep
    // the keys by skipping it.
    s.hotkey = start == 0 ? "F4" : "F5";
    s.mcp_auth_token = "mcp-token-abc";
    ASSERT_TRUE(store->save_settings(s));

    const auto file = nlohmann::json::parse(read_file(settings_path()));
    EXPECT_EQ(file.at("llm_api_key"), "sk-legacy-main-123456");
    EXPECT_EQ(file.at("notes_llm_api_key"), "sk-legacy-notes-654321");
    // The exception covers the two language-model keys only. This token is blanked in the file
    // even though the keyring will not outlast the process.
    EXPECT_EQ(file.at("mcp_auth_token"), "");
    EXPECT_EQ(file.at("hotkey"), s.hotkey);
  }

  // A start with a store that lasts moves them, and the file lets them go.
  keyring = std::make_shared<host::MemoryKeyring>(host::MemoryKeyring::Lifetime::StandsInForLasting);
  auto store = make_store();
  AppSettings s = store->settings_snapshot();
  EXPECT_TRUE(migrate_llm_keys_to_keyring(s, *keyring));
  ASSERT_TRUE(store->save_settings(s));
  const auto file = nlohmann::json::parse(read_file(settings_path()));
  // Now that a lasting store has the keys, the file no longer has to hold them.
  EXPECT_EQ(file.at("llm_api_key"), "");
  EXPECT_EQ(file.at("notes_llm_api_key"), "");
  EXPECT_EQ(keyring_llm_api_key_get(*keyring, "openai")->value_or(""), "sk-legacy-main-123456");
}

// Only the key the file already held stays there: one typed in now goes to
// the store like any secret and never reaches the file in the clear.
TEST_F(SettingsStoreTest, ANewKeyInTheLegacyFieldIsNeverWrittenToTheFile) {
  AppSettings legacy = user_record();
  legacy.llm_api_key = "sk-legacy-main-123456";
  write_file(settings_path(), *app_settings_to_json(legacy));
  keyring = std::make_shared<host::MemoryKeyring>();
  auto store = make_store();
  AppSettings s = store->settings_snapshot();
  // One typed key replaces a key the file holds and the other fills a field that was empty there.
  // Neither equals what the file had, so neither may be written to it.
  s.llm_api_key = "sk-typed-now-777";
  s.notes_llm_api_key = "sk-typed-notes-888";
  ASSERT_TRUE(store->save_settings(s));
  const std::string text = read_file(settings_path());
  EXPECT_EQ(text.find("sk-typed-now-777"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-typed-notes-888"), std::string::npos) << text;
  // Once replaced, the former key has no further use and must leave the file as well.
  EXPECT_EQ(text.find("sk-legacy-main-123456"), std::string::npos) << "the replaced key stays in the file";
  // Stored under the field's own name in the settings service, not under a provider's account as
  // the migration does.
  EXPECT_EQ(keyring->get(kSecretService, "llm_api_key")->value_or(""), "sk-typed-now-777");
  EXPECT_EQ(store->settings_snapshot().llm_api_key, "sk-typed-now-777");
}

TEST_F(SettingsStoreTest, FailedCredentialReadKeepsTheStoredEntry) {
  write_file(settings_path(), user_file());
  ASSERT_TRUE(keyring->set(kSecretService, "mcp_auth_token", "keep-me"));
  // Fails only while the store loads, so the token appears blank in the record although the entry
  // exists.
  keyring->fail_with(core::Error(core::ErrorKind::Unavailable, "keyring locked"));
  auto store = make_store();
  AppSettings s = store->settings_snapshot();
  EXPECT_EQ(s.mcp_auth_token, "");
  // The keyring works again before the save, so nothing but the store's own memory of the failed
  // read protects the entry.
  keyring->fail_with(std::nullopt);
  s.hotkey = "F4";
  ASSERT_TRUE(store->save_settings(s));
  // A blank that came from a failed read means "not known", so the save must not treat it as a
  // wish to delete.
  EXPECT_EQ(keyring->get(kSecretService, "mcp_auth_token")->value_or(""), "keep-me");

  // A value the user then sets replaces it, and clearing it afterwards deletes it.
  s.mcp_auth_token = "new-token";
  ASSERT_TRUE(store->save_settings(s));
  EXPECT_EQ(keyring->get(kSecretService, "mcp_auth_token")->value_or(""), "new-token");
  // The same blank now does mean delete, because the store knows the value it had before.
  s.mcp_auth_token.clear();
  ASSERT_TRUE(store->save_settings(s));
  EXPECT_FALSE(keyring->get(kSecretService, "mcp_auth_token")->has_value());
}

TEST_F(SettingsStoreTest, CredentialStoreFailureWritesNothing) {
  write_file(settings_path(), user_file());
  auto store = make_store();
  // Loads while the keyring still answers, so that only the save meets the failure.
  store->settings_snapshot();
  keyring->fail_with(core::Error(core::ErrorKind::Unavailable, "keyring locked"));
  AppSettings s = user_record();
  s.hotkey = "F7";
  auto saved = store->save_settings(s);
  // The keyring is dealt with before the file. If the file were written first, a secret could be
  // blanked there without having been stored anywhere.
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "keyring locked");
  EXPECT_EQ(read_file(settings_path()), user_file());
  // The cache stays with the file on the old hotkey, so the failed save leaves no trace in the
  // session.
  EXPECT_EQ(store->settings_snapshot(), user_record());
}

TEST_F(SettingsStoreTest, FailedRenameKeepsCacheAndLeavesNoTemporaryFile) {
  auto store = make_store();
  store->settings_snapshot();  // loaded while the file was absent
  // The store has already loaded and counts as healthy, so the save is really tried. A filled
  // directory at the target then makes the final rename fail.
  fs::create_directory(settings_path());
  write_file(settings_path() / "inside", "x");
  auto saved = store->save_settings(user_record());
  ASSERT_FALSE(saved);
  // Looks only for the form of the message, as the error number depends on the system.
  EXPECT_NE(saved.error().message.find("(os error "), std::string::npos) << saved.error().message;
  EXPECT_EQ(store->settings_snapshot(), app_settings_default());
  // The temporary file was written before the rename failed, so the save has to remove it itself.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsStoreTest, ASaveKeepsTheFilesModeAndReplacesATemporaryLeftBehind) {
  write_file(settings_path(), user_file());
  // A save writes a new file and renames it over the old one, so the mode would be lost unless it
  // is carried over.
  fs::permissions(settings_path(), fs::perms::owner_read | fs::perms::owner_write);
  auto store = make_store();
  store->settings_snapshot();
  // A crashed run of another process with this pid may have left the next
  // temporary name behind.
  const fs::path next = settings_temp_path(settings_path());
  const std::string pid = std::to_string(::getpid()) + ".";
  // Takes the digits after the last "pid." in the name. With pid 42 and settings.tmp.42.7 that
  // gives 7, and the stale file below becomes settings.tmp.42.8, the very name the save will use.
  const auto n = std::stoull(next.filename().string().substr(next.filename().string().rfind(pid) + pid.size()));
  write_file(dir / ("settings.tmp." + pid + std::to_string(n + 1)), "stale");
  AppSettings changed = user_record();
  changed.hotkey = "Ctrl+Alt+E";
  ASSERT_TRUE(store->save_settings(changed));
  EXPECT_EQ(fs::status(settings_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The stale file has been taken over and renamed with the new content; left alone, it would be
  // listed here.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"});
  EXPECT_NE(read_file(settings_path()).find("Ctrl+Alt+E"), std::string::npos);
}

TEST_F(SettingsStoreTest, TemporaryNamesReplaceTheExtensionAndShareOneCounter) {
  const std::string pid = std::to_string(::getpid());
  // The order of these three calls fixes the numbers expected below.
  const fs::path a = settings_temp_path(dir / "settings.json");
  const fs::path b = settings_temp_path(dir / "history.json");
  const fs::path c = settings_temp_path(dir / "noext");
  // In the same folder as the target, so the rename stays within one file system.
  ASSERT_EQ(a.parent_path(), dir.path());
  const std::string prefix = "settings.tmp." + pid + ".";
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(a.filename().string().rfind(prefix, 0), 0u) << a;
  const auto n = std::stoull(a.filename().string().substr(prefix.size()));
  // The counter runs on across different files: if a got 7, b gets 8 and c gets 9. A name without
  // an extension simply has the suffix added.
  EXPECT_EQ(b.filename().string(), "history.tmp." + pid + "." + std::to_string(n + 1));
  EXPECT_EQ(c.filename().string(), "noext.tmp." + pid + "." + std::to_string(n + 2));
}

// ---- Onboarding and folder -------------------------------------------------

TEST_F(SettingsStoreTest, OnboardingSkipVariable) {
  // The saved defaults carry no completion stamp, so onboarding is due unless the variable says
  // otherwise.
  write_file(settings_path(), *app_settings_to_file_json(app_settings_default()));
  auto store = make_store();
  // Only "1" and "true" skip it, the latter also in capitals. The value is not trimmed, so " 1"
  // and "true " have no effect.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", false}, {"true", false}, {"TRUE", false}, {"True", false},
      {"2", true},  {"yes", true},   {"true ", true}, {" 1", true},
  };
  for (const auto& [value, due] : cases) {
    SCOPED_TRACE(value);
    ::setenv("QUELBY_SKIP_ONBOARDING", value, 1);
    // One store serves all the cases, so the variable has to be read on each call and not once at
    // loading.
    EXPECT_EQ(store->settings_needs_onboarding(), due);
  }
}

TEST_F(SettingsStoreTest, BlankCompletionStampStillCountsAsDone) {
  AppSettings s = user_record();
  // Only an empty stamp means unfinished. This differs from the account e-mail, where a blank
  // counts as signed out.
  s.onboarding_completed_at = " ";
  write_file(settings_path(), *app_settings_to_file_json(s));
  EXPECT_FALSE(make_store()->settings_needs_onboarding());
}

TEST(ConfigDir, EnvironmentThenRoamingFolder) {
  TempDir home;
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  // A value that is empty, blank or not valid UTF-8 falls back to the quelby folder under
  // XDG_CONFIG_HOME. Any other value is used exactly as given, with its outer spaces, as "
  // /data/q" shows.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"  ", home.path() / "quelby"},
      {"", home.path() / "quelby"},
      {" /data/q", " /data/q"},
      {"/data/q ", "/data/q "},
      {"\xFF/x", home.path() / "quelby"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    ::setenv("QUELBY_CONFIG_DIR", value.c_str(), 1);
    ASSERT_TRUE(app_config_dir().has_value());
    EXPECT_EQ(*app_config_dir(), expected);
  }
  ::unsetenv("QUELBY_CONFIG_DIR");
  // With the variable unset the path comes out as it does for a blank value.
  EXPECT_EQ(settings_file_path(), home.path() / "quelby" / "settings.json");
  // Asking for the paths must not create the folder; that is left to a save.
  EXPECT_FALSE(fs::exists(home.path() / "quelby"));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quelby::settings
