// The voice profile: its sample, the model's answer, the insights store's
// profile members, and whole generations against the fake model server and
// a fake cloud service.
#include "telemetry/voice_profile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <algorithm>
#include <sstream>
#include <thread>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "commands/dispatch.h"
#include "core/http.h"
#include "fakes/http_fake.h"
#include "fakes/llm_fake.h"
#include "host/async_runtime.h"
#include "host/keyring.h"
#include "llm/cloud_session.h"
#include "llm/llm_services.h"
#include "notifications/notifications_state.h"
#include "settings/history_store.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "telemetry/insights_store.h"
#include "telemetry/telemetry_commands.h"

namespace quelby::telemetry {
namespace {

using Json = nlohmann::json;

// Builds an entry from the three things the tests vary: processed text, raw text and mode. The
// timestamp is fixed so that no result depends on the clock, and a test that needs a deleted entry
// sets deleted_at itself.
settings::HistoryEntry vp_entry(std::string processed, std::string raw = "", std::string mode = "smart") {
  settings::HistoryEntry e;
  e.timestamp = "1740823200";
  e.processed_text = std::move(processed);
  e.raw_text = std::move(raw);
  e.mode = std::move(mode);
  return e;
}

// Returns n distinct words parted by single spaces, so vp_words(3) is "w0 w1 w2". The last word is
// numbered n - 1, which lets a test look for "w39" to see that all of a 40-word text came through.
std::string vp_words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
  return s;
}

TEST(VoiceProfileSample, ShortHistoriesAreJoinedWholeWithoutDeletedOrMeetingEntries) {
  auto deleted = vp_entry("gone");
  deleted.deleted_at = "2025-01-01T00:00:00Z";
  // Six entries go in and three come out. The deleted one and the meeting one are dropped, and the
  // last one, blank in both texts, must not leave a stray separator behind.
  const std::vector<settings::HistoryEntry> history = {
      vp_entry(std::string(10, 'a')), deleted,          vp_entry("meeting talk", "", "meeting"),
      vp_entry("   ", std::string(20, 'b')),  // blank processed text: the raw text counts
      vp_entry("  " + std::string(30, 'c') + "  "), vp_entry("   ", "   ")};
  const std::string sample = voice_profile_sample(history);
  EXPECT_EQ(sample, std::string(10, 'a') + "\n\n" + std::string(20, 'b') + "\n\n" + std::string(30, 'c'));
  // 10 + 2 + 20 + 2 + 30 = 64 bytes: the spaces around the third text are trimmed, and the
  // separator stands only between texts, not after the last one.
  EXPECT_EQ(sample.size(), 64u);
  // When every entry is filtered out the sample is an empty string, not an error.
  EXPECT_EQ(voice_profile_sample({deleted, vp_entry("x", "", "meeting")}), "");
}

TEST(VoiceProfileSample, LongHistoriesAreSampledEveryStepFromTheFirstWithinTheLimit) {
  std::vector<settings::HistoryEntry> history;
  // The zero-padded number keeps all entries equally long: "entry 000 " is 10 bytes and the x's
  // are 88, which makes 98, or 100 with the two newlines that follow. The whole history is then
  // about 40000 bytes, five times the limit of 8000, hence a step of five.
  for (int i = 0; i < 400; ++i) history.push_back(vp_entry(fmt::format("entry {:03} {}", i, std::string(88, 'x'))));
  const std::string sample = voice_profile_sample(history);
  EXPECT_LE(sample.size(), 8000u);
  // Unlike a short history joined whole, a sampled one keeps the separator after its last text.
  // That is why the size below is exactly 80 times 100.
  EXPECT_TRUE(sample.ends_with("\n\n"));
  EXPECT_TRUE(sample.starts_with("entry 000 "));
  EXPECT_NE(sample.find("\n\nentry 005 "), std::string::npos);
  EXPECT_EQ(sample.find("entry 001 "), std::string::npos);
  // 400 texts of 100 bytes with their separator: every fifth one, 80 in all.
  EXPECT_EQ(sample.size(), 80u * 100u);
  // A text longer than the whole limit is left out, not the end of the sample.
  EXPECT_EQ(voice_profile_sample({vp_entry(std::string(9000, 'z'))}), "");
  // The oversized text is put where sampling starts. The sample must still begin with entry 000,
  // so a text that cannot fit may neither end the sampling nor use up the first place.
  history.insert(history.begin(), vp_entry(std::string(9000, 'z')));
  const std::string with_big_first = voice_profile_sample(history);
  EXPECT_TRUE(with_big_first.starts_with("entry 000 ")) << with_big_first.substr(0, 20);
  // No other entry contains the letter z, so a single z would show that part of the oversized text
  // had been cut out and used.
  EXPECT_EQ(with_big_first.find('z'), std::string::npos);
}

TEST(VoiceProfileAnswer, FindsTheObjectTrimsAndUnquotes) {
  struct Case {
    std::string answer;
    std::string profile;
    std::string catchphrase;
  };
  // The reader takes what lies between the braces, whatever surrounds it. In the first case the
  // code fence is ignored, the profile loses its outer spaces and the catchphrase loses the
  // quotation marks the model put inside the string. A missing field, a number in place of text,
  // braces in the wrong order and an object cut short all give empty strings, and one bad field
  // does not spoil the other.
  const std::vector<Case> cases = {
      {"```json\n{\"profile\": \"  You speak plainly.  \", \"catchphrase\": \"\\\"let's go\\\"\"}\n```",
       "You speak plainly.", "let's go"},
      {"Here it is: {\"profile\": \"Warm.\", \"catchphrase\": \"\"} hope that helps", "Warm.", ""},
      {"no braces at all", "", ""},
      {"{\"catchphrase\": \"so\"}", "", "so"},
      {"{\"profile\": 42}", "", ""},
      {"{\"profile\": \"   \"}", "", ""},
      {"} backwards {", "", ""},
      {"{\"profile\": \"cut", "", ""},
  };
  for (const auto& c : cases) {
    // The reader has no error result: an unusable answer is an empty profile. The generation task
    // is what turns that into the voice_profile_empty error.
    const auto a = voice_profile_read_answer(c.answer);
    EXPECT_EQ(a.profile, c.profile) << c.answer;
    EXPECT_EQ(a.catchphrase, c.catchphrase) << c.answer;
  }
}

TEST(VoiceProfilePrompt, NamesTheLanguageOrTheUsersLanguage) {
  // Matching the end of the sentence before and the start of the one after also pins where the
  // language sentence stands. A language of blanks counts as none given.
  EXPECT_NE(voice_profile_system_prompt("  ").find(". Write in the user's language. Be specific"), std::string::npos);
  EXPECT_NE(voice_profile_system_prompt("German").find(". Write in German. Be specific"), std::string::npos);
  EXPECT_NE(voice_profile_system_prompt("").find("contexts) \u2014 synthesize"), std::string::npos);
  // A language code is named; "auto" is no language.
  EXPECT_NE(voice_profile_system_prompt("de").find(". Write in German. Be specific"), std::string::npos);
  EXPECT_NE(voice_profile_system_prompt("auto").find(". Write in the user's language. Be specific"), std::string::npos);
}

// Runs the store's profile functions against a real insights.json in a temporary folder. The tests
// rewrite that file between calls on the same Insights object, so they also rely on the store
// seeing the new content and not answering from an earlier read.
class VoiceProfileStoreTest : public ::testing::Test {
protected:
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the next call reads it. Any earlier content is replaced.
  void write(const std::string& text) { std::ofstream(dir.path() / "insights.json") << text; }
  // Declared before insights, whose callback reads this path, so the folder is made first and
  // removed last.
  test::TempDir dir;
  Insights insights{[this] { return std::optional<std::filesystem::path>(dir.path()); }};
};

TEST_F(VoiceProfileStoreTest, LabelsOfTheBusiestTimeAndTopCategory) {
  // With no file written yet both labels are empty strings.
  EXPECT_EQ(insights_peak_time_label(insights), "");
  EXPECT_EQ(insights_top_category_label(insights), "");
  // "other" has ten times the words of "browser" and still loses: it is named only when no other
  // category is there, as in the second file below. The single dictation in hour 0 makes the
  // busiest time a late night.
  write(R"({"categories":[{"key":"other","words":100,"dictations":1},{"key":"browser","words":10,"dictations":1}],
            "hours":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})");
  EXPECT_EQ(insights_top_category_label(insights), "Browser");
  EXPECT_EQ(insights_peak_time_label(insights), "Late nights");
  // Hour 9 holds 4, and hours 12 and 13 hold 3 + 1 = 4. The tie exists only because hours are
  // added up per part of the day; by single hours, 9 would win outright.
  write(R"({"categories":[{"key":"other","words":100,"dictations":1}],
            "hours":[0,0,0,0,0,0,0,0,0,4,0,0,3,1,0,0,0,0,0,0,0,0,0,0]})");
  EXPECT_EQ(insights_top_category_label(insights), "Other");
  EXPECT_EQ(insights_peak_time_label(insights), "Mornings");  // a 4-4 tie goes to the earlier bucket
}

TEST_F(VoiceProfileStoreTest, StoringKeepsAGivenShareTokenOrMakesOneAndRaisesTheSyncedVersion) {
  // The last three values are the time of generation, the word count at that time and the version.
  VoiceProfile p{"You speak plainly.", "", "Mornings", "Code", 1740823200, 2500, 1};
  // Storing returns the share token. None exists yet, so one is made, with 32 lowercase
  // hexadecimal digits.
  const std::string made = insights_store_profile(insights, p).value();
  EXPECT_EQ(made.size(), 32u);
  EXPECT_TRUE(std::all_of(made.begin(), made.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << made;
  EXPECT_EQ(insights_get_profile(insights), p);
  EXPECT_EQ(insights.synced_version(), 1);
  p.version = 3;
  // A second store must return the same token, since a new one would part the profile from what
  // was shared under the old one.
  EXPECT_EQ(insights_store_profile(insights, p).value(), made);
  EXPECT_EQ(insights.synced_version(), 3);
  // An empty token in the file counts as none, so the next store makes a new one. The synced
  // version is already 5, and storing version 2 leaves it there: it can rise, as from 1 to 3
  // above, but not fall.
  write(R"({"profile":null,"share_token":"","synced_version":5})");
  p.version = 2;
  const std::string fresh = insights_store_profile(insights, p).value();
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(insights.synced_version(), 5);
}

// Writes to settings.json land in memory.
class VoiceProfileFiles final : public settings::SettingsFiles {
public:
  // The store finds no settings file here, so what a test later reads from it comes from the
  // values it saved during that test.
  core::Result<bool> exists(const std::filesystem::path&) override { return false; }
  core::Result<std::string> read(const std::filesystem::path&) override {
    return core::fail(core::ErrorKind::NotFound, "no file");
  }
  // Reports success and drops the text, so save_settings succeeds while nothing reaches the disk.
  core::Status write_atomic(const std::filesystem::path&, std::string_view) override { return {}; }
};

class VoiceProfileGenerationTest : public test::RecordingShell {
protected:
  void SetUp() override {
    settings::SettingsStoreOptions o;
    o.keyring = keyring;
    o.files = std::make_shared<VoiceProfileFiles>();
    // Sleeping does nothing, so any pause the store takes costs the tests no time.
    o.sleep = [](std::chrono::milliseconds) {};
    store = std::make_shared<settings::SettingsStore>(std::move(o));
    auto s = store->settings_snapshot();
    s.voice_profile_enabled = true;
    // This count comes back as words_at_gen in the generated profile. It is set apart from the
    // history, which holds only a few dozen words in these tests.
    s.lifetime_words = 2400;
    s.llm_provider = "openai";
    s.llm_api_key = "sk-test";
    s.llm_model = "gpt-4o-mini";
    s.llm_base_url = llm.base_url();
    s.language = "German";
    ASSERT_TRUE(store->save_settings(s));
    // The saved settings and the working copy are separate objects, both handed to the shell, so
    // they are made equal here. A test that changes the provider has to change both again.
    working->value = s;
    cloud.on("PUT", "/api/me/voice-profile", test::Route::answer(test::FakeResponse::json("{}")));
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    start([&](host::ShellBuilder& b) {
      b.manage(store);
      b.manage(working);
      b.manage(insights);
      b.manage(notes);
      b.manage(secrets);
      b.manage(std::make_shared<account::CloudApi>(account::CloudApi{*http, cloud.base_url()}));
      // Every provider's address leads to the fake model server. The null pointer stands where a
      // cloud session would go; the "openai" provider set above works with its key alone.
      b.manage(std::make_shared<llm::LlmServices>(
          llm::LlmServices{llm::LlmClient{*http, llm::ProviderEndpoints::all_at(llm.base_url())}, nullptr, {}}));
      // The command table is needed only for calls by name through invoke. Most tests call the
      // task function directly and pass it by.
      commands::ArmRegistry arms;
      register_telemetry_commands(arms);
      dispatcher = commands::Dispatcher::create(std::move(arms));
      b.invoke_handler(dispatcher->handler());
    });
  }
  // Saves a history of one entry with this many words; 40 is the fewest the task accepts. A failed
  // ASSERT in this helper ends the helper, not the test that called it.
  void history(int words) {
    ASSERT_TRUE(settings::history_store_save(dir.path(), {vp_entry(vp_words(words))}));
  }
  // Being signed in takes two things: the e-mail in the settings and a token stored under that
  // same e-mail. Clearing the e-mail alone is enough to sign out.
  void sign_in(const std::string& email) {
    auto s = store->settings_snapshot();
    s.cloud_user_email = email;
    ASSERT_TRUE(store->save_settings(s));
    ASSERT_TRUE(secrets->set(email, "session-token"));
  }
  // Picks requests by path alone, whatever their method, so a download of the profile would be
  // counted too.
  std::vector<test::CapturedRequest> uploads() {
    std::vector<test::CapturedRequest> out;
    for (auto& r : cloud.requests())
      if (r.path == "/api/me/voice-profile") out.push_back(r);
    return out;
  }
  // Returns the payloads of all events with this name since the shell was started, in recorded
  // order. Counts therefore add up over a test and are not reset between calls.
  std::vector<Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }
  std::size_t model_calls() { return llm.requests().size(); }

  // Members are initialised in order of declaration. The folder comes first because config_dir
  // reads its path at once, and the keyring stands before the secret store built on it.
  test::TempDir dir;
  // The settings store makes its configuration folder before a save, even
  // when its files are kept in memory.
  test::ScopedEnvVar config_dir{"QUELBY_CONFIG_DIR", dir.path().string()};
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<settings::SettingsState> working = std::make_shared<settings::SettingsState>();
  std::shared_ptr<Insights> insights =
      std::make_shared<Insights>([this] { return std::optional<std::filesystem::path>(dir.path()); });
  std::shared_ptr<notifications::NotificationsState> notes = std::make_shared<notifications::NotificationsState>(
      notifications::InboxOptions{.config_dir = [this] { return std::optional<std::filesystem::path>(dir.path()); },
                                  .now_ms = {}});
  std::shared_ptr<account::CloudSecretStore> secrets = std::make_shared<account::CloudSecretStore>(keyring);
  test::FakeLlmServer llm;
  test::FakeHttpServer cloud;
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(VoiceProfileGenerationTest, AGenerationStoresUploadsNotifiesAndAnnouncesTheProfile) {
  history(40);
  sign_in("me@example.com");
  llm.set_reply(R"({"profile": " You get to the point. ", "catchphrase": "\"ship it\""})");
  // The arguments after the shell are the version to generate, whether to force it, and whether to
  // put a notification in the inbox.
  const auto r = voice_profile_generate_task(h(), 1, false, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->profile, "You get to the point.");
  EXPECT_EQ(r->catchphrase, "ship it");
  EXPECT_EQ(r->words_at_gen, 2400u);
  EXPECT_EQ(r->version, 1);
  // The time comes from the real clock, so only a lower bound can be checked.
  EXPECT_GT(r->generated_at, 1700000000u);
  // The model got the prompt in the settings' language and the sample.
  const auto asked = Json::parse(llm.last_request().body);
  EXPECT_NE(asked.dump().find("Write in German."), std::string::npos);
  // w39 is the last of the 40 words, so the sample reached the model to its end.
  EXPECT_NE(asked.dump().find("w39"), std::string::npos);

  EXPECT_EQ(insights_get_profile(*insights), *r);
  EXPECT_EQ(insights->synced_version(), 1);
  const auto up = uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].header("Authorization"), "Bearer session-token");
  const auto body = Json::parse(up[0].body);
  // The JSON library iterates an object's keys in alphabetical order, so the expected list is
  // sorted and says nothing about the order in which they were sent. Comparing the full list also
  // fails on any additional field.
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"catchphrase", "peak_app", "peak_time", "profile", "share_token", "version",
                                            "words_at_gen"}));
  EXPECT_EQ(body["share_token"].get<std::string>().size(), 32u);
  EXPECT_EQ(up[0].body.find("generated_at"), std::string::npos);
  auto items = notes->inbox.load().items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "Your Voice Profile is ready");
  EXPECT_EQ(items[0].category, "product");
  EXPECT_EQ(items[0].action_kind, "open-insights");
  EXPECT_EQ(items[0].action_label, "See your profile");
  EXPECT_EQ(payloads("notification-received").size(), 1u);
  // Comparing whole lists checks two things at once: the event was sent exactly once, and it
  // carries the same profile the task returned.
  EXPECT_EQ(payloads("voice-profile-ready"), std::vector<Json>{Json::parse(voice_profile_to_json(*r))});

  // A higher version is "leveled up"; without notify nothing reaches the inbox.
  ASSERT_TRUE(voice_profile_generate_task(h(), 3, false, true));
  items = notes->inbox.load().items;
  ASSERT_EQ(items.size(), 2u);
  // The new item is accepted in either place, so the test does not depend on how the inbox orders
  // two items made almost at the same moment.
  EXPECT_TRUE(items[0].title == "Your Voice Profile just leveled up" ||
              items[1].title == "Your Voice Profile just leveled up");
  // Version 3 has just been stored, so force is needed to run it again.
  ASSERT_TRUE(voice_profile_generate_task(h(), 3, true, false));
  EXPECT_EQ(notes->inbox.load().items.size(), 2u);
}

TEST_F(VoiceProfileGenerationTest, TheCommandWaitsForTheModelWithoutHoldingAnAsyncWorker) {
  history(40);
  llm.set_reply(R"({"profile": "Short and plain.", "catchphrase": "done"})");
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  bool answer = false;
  // The callback keeps the model's answer back until the test allows it. Waiting on the condition
  // variable releases the mutex, which is what lets the test thread lock it and read asked.
  llm.on_request([&] {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answer; });
  });
  // The launch policy matters: a deferred call would not start before get(), and the wait for
  // asked below would run out.
  auto generating =
      std::async(std::launch::async, [&] { return h().invoke("voice_profile_generate", R"({"force":true})", "main"); });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return asked;
  }));
  // While the model is asked, every worker of the shell's pool (four by
  // default) can still be had at once.
  constexpr std::ptrdiff_t kWorkers = 4;
  // Each task blocks until all four have arrived. If the command held one of the four workers,
  // only three tasks could run, and met would stay 0. Latch and counter are shared pointers so
  // that tasks still waiting keep them alive if the test ends early.
  auto together = std::make_shared<std::latch>(kWorkers);
  auto met = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_TRUE(h().runtime().spawn([together, met] {
      together->arrive_and_wait();
      ++*met;
    }));
  }
  // The outcome is kept and checked only after the model has been released. Leaving the test at
  // this point would keep the callback waiting, and the destructor of the future would wait with
  // it.
  const bool all_met = test::eventually([&] { return met->load() == kWorkers; }, std::chrono::seconds(5));
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the change cannot slip in between the callback's check of the flag
    // and its wait, which would lose the wake-up.
    answer = true;
  }
  cv.notify_all();
  EXPECT_TRUE(all_met);
  const auto reply = generating.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(Json::parse(*reply)["profile"], "Short and plain.");
  // Waits once more, so that tasks which could meet only after the command had finished are done
  // before the shell is taken down.
  EXPECT_TRUE(test::eventually([&] { return met->load() == kWorkers; }));
}

TEST_F(VoiceProfileGenerationTest, TheChecksBeforeTheModelIsAsked) {
  history(39);
  llm.set_reply(R"({"profile": "Warm."})");
  auto r = voice_profile_generate_task(h(), 1, false, true);
  ASSERT_FALSE(r);
  // 39 words are one too few; the same call with 40 words passes below.
  EXPECT_EQ(r.error().message, "voice_profile_insufficient_text");
  history(40);
  ASSERT_TRUE(voice_profile_generate_task(h(), 1, false, false));
  const auto calls = model_calls();
  // Version 1 exists: the stored profile comes back without a model call.
  r = voice_profile_generate_task(h(), 1, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->profile, "Warm.");
  EXPECT_EQ(model_calls(), calls);
  // Due by the version but nothing stored: busy.
  std::ofstream(dir.path() / "insights.json") << R"({"synced_version":2})";
  // Version 2 is not above the synced version 2, so no generation starts, and there is no stored
  // profile to hand back either.
  r = voice_profile_generate_task(h(), 2, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "voice_profile_busy");
  // Switched off: nothing else happens.
  auto s = store->settings_snapshot();
  s.voice_profile_enabled = false;
  ASSERT_TRUE(store->save_settings(s));
  // Force skips the version check but not the switch in the settings.
  r = voice_profile_generate_task(h(), 3, true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "voice_profile_disabled");
  EXPECT_EQ(model_calls(), calls);
}

TEST_F(VoiceProfileGenerationTest, UnusableAnswersAndFailedCallsStoreNothing) {
  history(60);
  llm.set_reply("I'd rather not.");
  auto r = voice_profile_generate_task(h(), 1, false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "voice_profile_empty");
  // The settings hold the key "sk-test", so the server now refuses the call itself, where before
  // it had answered with useless text.
  llm.require_key("another-key");
  // Version 1 is still due because the first failure did not raise the synced version. Otherwise
  // this call would end before reaching the model.
  r = voice_profile_generate_task(h(), 1, false, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Failed"), std::string::npos) << r.error().message;
  EXPECT_EQ(insights_get_profile(*insights), std::nullopt);
  EXPECT_EQ(insights->synced_version(), 0);
  EXPECT_TRUE(payloads("voice-profile-ready").empty());
  EXPECT_TRUE(notes->inbox.load().items.empty());
}

TEST_F(VoiceProfileGenerationTest, ARejectedUploadIsLoggedAndAnExpiredSessionDropsTheCachedToken) {
  test::LogCapture logs;
  history(45);
  sign_in("me@example.com");
  llm.set_reply(R"({"profile": "Warm."})");
  cloud.on("PUT", "/api/me/voice-profile", test::Route::answer(test::FakeResponse::json("{}", 500)));
  // The task succeeds although the upload failed: the profile is already stored, and the failure
  // shows only in the log.
  ASSERT_TRUE(voice_profile_generate_task(h(), 1, false, false));
  EXPECT_EQ(logs.count("[voice-profile] push returned 500"), 1u);
  EXPECT_TRUE(payloads("cloud-session-expired").empty());

  cloud.on("PUT", "/api/me/voice-profile", test::Route::answer(test::FakeResponse::json("{}", 401)));
  // Forced, because version 1 was stored in spite of its rejected upload. A 401 differs from the
  // 500 before it in also sending the session event.
  ASSERT_TRUE(voice_profile_generate_task(h(), 1, true, false));
  EXPECT_EQ(logs.count("[voice-profile] push returned 401"), 1u);
  EXPECT_EQ(payloads("cloud-session-expired").size(), 1u);

  // Signed out: stored and announced, nothing sent.
  const auto sent = uploads().size();
  auto s = store->settings_snapshot();
  s.cloud_user_email = "";
  ASSERT_TRUE(store->save_settings(s));
  ASSERT_TRUE(voice_profile_generate_task(h(), 2, false, false));
  EXPECT_EQ(uploads().size(), sent);
  // One event for each successful run: the one with 500, the one with 401 and the one signed out.
  EXPECT_EQ(payloads("voice-profile-ready").size(), 3u);
}


TEST_F(VoiceProfileGenerationTest, GetAnswersTheStoredProfileOrPullsANewerOneOnce) {
  // Nothing stored, signed out: null without a request.
  auto none = voice_profile_get(h());
  EXPECT_FALSE(none);
  EXPECT_EQ(cloud.request_count(), 0u);
  sign_in("me@example.com");
  // A profile whose text is blank is not taken.
  cloud.on("GET", "/api/me/voice-profile", test::Route::answer(test::FakeResponse::json(R"({"profile":"   ","version":4})")));
  // This answer carried version 4. The synced version checked at the end is 2, so a refused
  // profile leaves its version behind as well.
  EXPECT_FALSE(voice_profile_get(h()));
  // 401: the cached token goes and the front end hears of it.
  cloud.on("GET", "/api/me/voice-profile", test::Route::answer(test::FakeResponse::json("{}", 401)));
  EXPECT_FALSE(voice_profile_get(h()));
  EXPECT_EQ(payloads("cloud-session-expired").size(), 1u);
  // A readable profile is adopted with its share token.
  cloud.on("GET", "/api/me/voice-profile",
           test::Route::answer(test::FakeResponse::json(
               R"({"profile":"From the cloud.","version":2,"share_token":"cloud-share","words_at_gen":12000})")));
  auto pulled = voice_profile_get(h());
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->profile, "From the cloud.");
  EXPECT_EQ(pulled->version, 2);
  // The token from the cloud is kept as it is, where storing a profile without one would have made
  // a new token.
  EXPECT_EQ(insights->snapshot().share_token, "cloud-share");
  EXPECT_EQ(insights->synced_version(), 2);
  // Stored now: answered without asking again.
  const auto asked = cloud.request_count();
  EXPECT_EQ(voice_profile_get(h()), pulled);
  EXPECT_EQ(cloud.request_count(), asked);
}

TEST(VoiceProfileCloudRecord, NeedsTheProfileAndRefusesRepeatsAndWrongKinds) {
  auto only = voice_profile_from_response(R"({"profile":"Hi."})");
  ASSERT_TRUE(only);
  // Only the profile text is required. Fields left out become empty strings and zeros, and a share
  // token left out is reported as absent.
  EXPECT_EQ(only->profile, (VoiceProfile{"Hi.", "", "", "", 0, 0, 0}));
  EXPECT_FALSE(only->share_token);
  // One bad field refuses the whole record. The repeated key needs a check of its own, since an
  // ordinary JSON parse would quietly keep one of the two values, and 256 is one more than eight
  // bits can hold.
  for (const char* bad : {R"({"catchphrase":"x"})", R"({"profile":"a","profile":"b"})", R"({"profile":"a","version":256})",
                          R"({"profile":"a","generated_at":-1})", R"({"profile":7})", "not json"}) {
    EXPECT_FALSE(voice_profile_from_response(bad)) << bad;
  }
  EXPECT_EQ(voice_profile_from_response(R"({"profile":"a","share_token":null})")->share_token, std::nullopt);
}

}  // namespace
}  // namespace quelby::telemetry

namespace quelby::telemetry {
namespace {

// The cloud provider: an expired session is renewed once through the front end.
TEST_F(VoiceProfileGenerationTest, AnExpiredCloudSessionIsRenewedOnceThroughTheFrontEnd) {
  history(45);
  sign_in("me@example.com");
  auto s = store->settings_snapshot();
  s.llm_provider = "cloud";
  ASSERT_TRUE(store->save_settings(s));
  working->value = s;
  llm.set_reply(R"({"profile": "Renewed."})");
  // The model server now accepts only "fresh-token", while sign_in stored "session-token", so the
  // first call is bound to be refused.
  llm.require_key("fresh-token");
  // SetUp has already started a shell whose model services have no cloud session. It is dropped
  // and a new one started on the same stores, this time with a session that reads the account's
  // token.
  app_.reset();
  auto http = core::HttpClient::create();
  ASSERT_TRUE(http);
  start([&](host::ShellBuilder& b) {
    b.manage(store).manage(working).manage(insights).manage(notes).manage(secrets);
    // The shell gets the same keyring object the test writes to later, so a token set there is
    // visible to the running task.
    b.manage(std::shared_ptr<host::Keyring>(keyring));
    b.manage(std::make_shared<account::CloudApi>(account::CloudApi{*http, cloud.base_url()}));
    b.manage(std::make_shared<llm::LlmServices>(llm::LlmServices{
        llm::LlmClient{*http, llm::ProviderEndpoints::all_at(llm.base_url())}, llm::account_cloud_session(secrets), {}}));
  });
  // The first value limits how long the task waits for a new token, the second is the pause
  // between looks. 300 ms keeps the run that must fail short.
  const VoiceProfileOptions quick{std::chrono::milliseconds(300), std::chrono::milliseconds(10)};
  // The store keeps giving the same token: one event, no second call.
  const auto calls = model_calls();
  auto r = voice_profile_generate_task(h(), 1, false, false, quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(payloads("cloud-session-expired").size(), 1u);
  EXPECT_EQ(model_calls(), calls + 1);
  // A new token arrives once the front end hears of the second expiry: the
  // call is made once more with it.
  std::jthread renew([&] {
    // The failed run left one event, so a count of two means that the second run has been refused
    // and is now waiting. Only then is the new token stored.
    if (test::eventually([&] { return payloads("cloud-session-expired").size() == 2; })) {
      (void)keyring->set(account::kCloudKeyringService, "me@example.com", "fresh-token");
    }
  });
  // The longer limit gives the other thread time to notice the event and store the token. No force
  // is needed, as the failed run stored nothing.
  r = voice_profile_generate_task(h(), 1, false, false, {test::kWaitLimit, std::chrono::milliseconds(10)});
  renew.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->profile, "Renewed.");
  // Still two: the repeated call went through with the new token and sent no further event.
  EXPECT_EQ(payloads("cloud-session-expired").size(), 2u);
}

}  // namespace
}  // namespace quelby::telemetry
