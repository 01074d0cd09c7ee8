// What a dictation leaves behind: history entry, note, observation, events.
#include "dictation/delivery/dictation_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/http.h"
#include "dictation/dictation_state.h"
#include "dictation/event_recorder.h"
#include "fakes/http_fake.h"
#include "host/keyring.h"
#include "notes/store/notes_store.h"
#include "notes/store/text_notes.h"
#include "settings/app_settings.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::dictation {
namespace {

// The raw text, model label, source and application are fixed here, and the assertions on "um buy
// milk", "batch", "Slack" and "chat-app" rest on them. The final and formatted texts are
// parameters because comparing the two decides whether the model is said to have changed anything.
DictationOutcome outcome_of(std::string final_text, std::string formatted) {
  DictationOutcome o;
  o.raw_text = "um buy milk";
  o.formatted_text = std::move(formatted);
  o.final_text = std::move(final_text);
  o.model_label = "Whisper base";
  o.source = "batch";
  o.app_name = "Slack";
  o.app_category = "chat-app";
  return o;
}

TEST(DictationRecordEntry, TheEntryTellsWhetherTheModelChangedTheText) {
  auto s = settings::app_settings_default();
  s.language = "de";
  // The id is the whole millisecond value as text, and the timestamp is the same moment cut to
  // whole seconds: 1700000000123 gives "1700000000".
  const auto changed = dictation_history_entry(outcome_of("Buy milk", "Buy milk."), s.language, 1700000000123);
  EXPECT_EQ(changed.id, "1700000000123");
  EXPECT_EQ(changed.timestamp, "1700000000");
  // The missing full stop is the one difference between final and formatted text. It is enough to
  // set llm_used and to keep the formatted text as base_text.
  EXPECT_TRUE(changed.llm_used);
  EXPECT_EQ(changed.base_text, std::optional<std::string>("Buy milk."));
  EXPECT_EQ(changed.processed_text, "Buy milk");
  EXPECT_EQ(changed.raw_text, "um buy milk");
  EXPECT_EQ(changed.language, "de");
  EXPECT_EQ(changed.mode, "dictation");
  EXPECT_EQ(changed.source_app, std::optional<std::string>("Slack"));
  // With equal texts a base_text would only repeat processed_text, so it is left empty.
  const auto same = dictation_history_entry(outcome_of("Buy milk.", "Buy milk."), s.language, 1);
  EXPECT_FALSE(same.llm_used);
  EXPECT_EQ(same.base_text, std::nullopt);
}

TEST(DictationRecordEntry, TheObservationHoldsCountsInItsFixedOrder) {
  auto s = settings::app_settings_default();
  s.language = "en";
  s.custom_dictionary = {settings::DictionaryEntry{"a", "b"}, settings::DictionaryEntry{"c", "d"}};
  s.user_vocabulary = {"Quelby"};
  const auto options = dictation_options_from_settings(s).record;
  // Compared as one string, so the order of the keys counts as well as their values. The 7 is a
  // count of characters, as the snapshot takes 10 bytes in UTF-8. original_words is 2 because it
  // comes from the formatted text, not from the three-word raw text, and doubled or outer spaces
  // add no words.
  EXPECT_EQ(dictation_observation_json(outcome_of("Buy  milk now", " Buy milk "), options, "sess-1", "h\u00e9llo \u2014"),
            R"({"session_id":"sess-1","mode":"batch","language":"en","avail_dictionary_terms":2,)"
            R"("avail_vocab_terms":1,"avail_surrounding_chars":7,"avail_app_context":true,"app_category":"chat-app",)"
            R"("original_words":2,"final_words":3,"validator_rejected":false})");
  // The two texts differ in leading spaces alone, which does not count as a change by the model:
  // validator_rejected becomes true.
  auto no_app = outcome_of("Same.", "  Same.");
  no_app.app_name.reset();
  const auto j = nlohmann::json::parse(dictation_observation_json(no_app, options, "s", std::nullopt));
  // A missing snapshot and a missing application name are reported as 0 and false; the keys
  // themselves stay in the object.
  EXPECT_EQ(j["avail_surrounding_chars"], 0);
  EXPECT_EQ(j["avail_app_context"], false);
  EXPECT_EQ(j["validator_rejected"], true);
}

// The record step on a history folder of its own, a fake cloud service on
// 127.0.0.1 and a session store in memory.
class DictationRecordTest : public ::testing::Test {
protected:
  void SetUp() override { cloud.respond("POST", "/api/telemetry/dictation-observation", 200, "{}"); }
  void record_dictation(const settings::AppSettings& s, const DictationOutcome& outcome) {
    // The sinks are built anew for each call, so a test can change config_dir between two
    // dictations and the next one uses the new folder.
    const RecordSinks sinks{.config_dir = config_dir,
                            .cloud = std::make_shared<account::CloudApi>(
                                account::CloudApi{*core::HttpClient::create(), cloud.base_url()}),
                            .secrets = secrets,
                            .snapshot_wait = std::chrono::milliseconds(2500),
                            .emit = events.sink()};
    // The qualified name is needed because the plain one would find this member function. Lookup
    // before :: considers namespaces and types but not variables, so the member called dictation
    // does not get in the way.
    dictation::record_dictation(*dictation, sinks, dictation_options_from_settings(s).record, outcome);
  }
  std::vector<std::string> payloads_of(std::string_view name) { return events.payloads(name); }
  // Meets the account side of the upload conditions: an account, telemetry switched on and a
  // secret stored under the same account name. The session id is the remaining condition and is
  // left to the test.
  settings::AppSettings signed_in() {
    auto s = settings::app_settings_default();
    s.cloud_user_email = "ann@example.com";
    s.dictation_telemetry_mode = "standard";
    EXPECT_TRUE(secrets->set("ann@example.com", "secret-token-123"));
    return s;
  }
  // Reads the file back from dir, not from config_dir, so it still shows the real history after a
  // test has pointed config_dir at a blocked path.
  std::vector<std::string> stored_texts() {
    std::vector<std::string> out;
    for (const auto& e : settings::history_store_load(dir.path())) out.push_back(e.processed_text);
    return out;
  }

  test::TempDir dir;
  // Must stay below dir, since members are initialised in the order of their declaration and this
  // one copies dir's path.
  std::filesystem::path config_dir = dir.path();
  test::FakeHttpServer cloud;
  std::shared_ptr<account::CloudSecretStore> secrets =
      std::make_shared<account::CloudSecretStore>(std::make_shared<host::MemoryKeyring>());
  std::shared_ptr<DictationState> dictation = std::make_shared<DictationState>();
  test_events::EventRecorder events;
};

TEST_F(DictationRecordTest, TheHistoryKeepsTheNewestUpToItsLimit) {
  std::vector<settings::HistoryEntry> old;
  for (const char* t : {"one", "two", "three"}) {
    settings::HistoryEntry e;
    e.id = t;
    e.timestamp = "1";
    e.processed_text = t;
    old.push_back(e);
  }
  ASSERT_TRUE(settings::history_store_save(dir.path(), old));
  auto s = settings::app_settings_default();
  s.history_limit = 3;
  record_dictation(s, outcome_of("four", "four"));
  // Entries are stored oldest first. Three old ones and the new one make four, one above the limit
  // of 3, so "one" is dropped from the front.
  EXPECT_EQ(stored_texts(), (std::vector<std::string>{"two", "three", "four"}));
  const auto updated = payloads_of("transcription-history-updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(updated[0])["processed_text"], "four");
  // The payload is a JSON string, which is why the expected value carries its own quotes.
  EXPECT_EQ(payloads_of("transcription-done"), std::vector<std::string>{"\"four\""});

  // A limit of 0 keeps nothing: the new entry is not stored and the three entries from before go
  // as well.
  s.history_limit = 0;
  record_dictation(s, outcome_of("five", "five"));
  EXPECT_TRUE(stored_texts().empty());
}

TEST_F(DictationRecordTest, HistoryOffOrUnwritableStillEndsWithTheDoneEvent) {
  test::LogCapture logs;
  auto off = settings::app_settings_default();
  off.save_history = false;
  record_dictation(off, outcome_of("not kept", "not kept"));
  // With history off the file is not even created, which is stronger than finding it empty.
  EXPECT_FALSE(std::filesystem::exists(settings::history_file_path(dir.path())));

  // A configuration "folder" that is a file cannot hold history.json.
  test::write_file(dir / "blocked", "x");
  config_dir = dir / "blocked";
  record_dictation(settings::app_settings_default(), outcome_of("lost?", "lost?"));
  EXPECT_TRUE(payloads_of("transcription-history-updated").empty());
  // Both dictations are listed in order, so neither the switched-off history nor the failed save
  // held back the last event.
  EXPECT_EQ(payloads_of("transcription-done"), (std::vector<std::string>{"\"not kept\"", "\"lost?\""}));
  // One line, from the blocked folder. The dictation with history off did not try to save and so
  // has no failure to log.
  EXPECT_EQ(logs.count("[Quelby] Failed to save transcription history: "), 1u);
}

// A failed paste's notice points to History only when the entry is there;
// otherwise it says why it is not and holds the text itself.
TEST_F(DictationRecordTest, AFailedPastesNoticePointsToHistoryOnlyWhenTheEntryIsThere) {
  test::LogCapture logs;
  test::write_file(dir / "blocked", "x");
  struct Case {
    const char* name;
    bool history_on;
    bool blocked;  // the history file cannot be written (a full disk)
    bool on_clipboard;
    bool points_to_history;
    // A piece of the notice that belongs to this mix of history and clipboard state, so a notice
    // with the wrong explanation fails even when its opening is right.
    std::string says;
  };
  const std::vector<Case> cases = {
      {"saved, text on the clipboard", true, false, true, true, "it may still be on the clipboard"},
      {"saved, clipboard kept", true, false, false, true, "Your clipboard was left as it was."},
      {"save failed, text on the clipboard", true, true, true, false, "could not be saved to History either ("},
      {"save failed, clipboard kept", true, true, false, false, "Your clipboard was left as it was: copy the text"},
      {"history off", false, false, false, false, "History is off, so it is not kept there"},
  };
  // Holds a line break on purpose: a notice that carried just the first line, or joined the two,
  // would fail the ends_with check below.
  const std::string text = "Call the plumber at 9, then\nbook the van.";
  for (const auto& c : cases) {
    // Emptied for each case, because the checks below expect exactly one error and one done event
    // per dictation.
    events.clear();
    config_dir = c.blocked ? dir / "blocked" : dir.path();
    auto s = settings::app_settings_default();
    s.save_history = c.history_on;
    auto outcome = outcome_of(text, text);
    outcome.paste_failure = PasteFailure{"the window refused the paste", c.on_clipboard};
    record_dictation(s, outcome);
    const auto errors = payloads_of("transcription-error");
    ASSERT_EQ(errors.size(), 1u) << c.name;
    // Parsing turns the JSON string back into plain text, so the escaped line breaks are real ones
    // again when the end of the notice is compared.
    const std::string notice = nlohmann::json::parse(errors[0]).get<std::string>();
    EXPECT_TRUE(notice.starts_with("Auto-paste failed; transcription was not inserted")) << c.name << ": " << notice;
    EXPECT_NE(notice.find(c.says), std::string::npos) << c.name << ": " << notice;
    EXPECT_NE(notice.find("Details: the window refused the paste"), std::string::npos) << c.name << ": " << notice;
    // Compared with the flag instead of merely expected, so the hint must be present when the
    // entry was saved and absent when it was not.
    EXPECT_EQ(notice.find("recoverable from History") != std::string::npos, c.points_to_history) << c.name;
    EXPECT_EQ(notice.find("Copy latest") != std::string::npos, c.points_to_history) << c.name;
    // Where History does not hold it, the words are in the notice, whole.
    EXPECT_EQ(notice.ends_with("\n\n" + text), !c.points_to_history) << c.name << ": " << notice;
    if (c.points_to_history) {
      EXPECT_EQ(stored_texts().back(), text) << c.name;
    }
    EXPECT_EQ(payloads_of("transcription-done").size(), 1u) << c.name;
  }
}

TEST_F(DictationRecordTest, HistoryAppendsAndDeletesRunningTogetherLoseNothing) {
  ASSERT_TRUE(settings::history_store_save(dir.path(), {}));
  constexpr int kEach = 20;
  // A jthread joins in its destructor, so when an ASSERT below returns early the writer still
  // finishes before the fixture it uses is destroyed.
  std::jthread writer([&] {
    for (int i = 0; i < kEach; ++i) record_dictation(settings::app_settings_default(), outcome_of("d" + std::to_string(i), "x"));
  });
  // Each dictation below is deleted again by id while the writer appends.
  for (int i = 0; i < kEach; ++i) {
    settings::HistoryEntry e;
    e.id = "tmp" + std::to_string(i);
    // The limit of 1000 is far above the at most 40 entries this test makes, so this append does
    // not trim away one of the writer's entries.
    ASSERT_TRUE(append_history_entry(dir.path(), e, 1000));
    // The callback edits the list that the update hands to it and removes nothing but its own id.
    // If an append could slip in between the update's read and its write, that entry would be
    // lost.
    ASSERT_TRUE(settings::history_store_update(dir.path(), [&](std::vector<settings::HistoryEntry>& entries) {
      std::erase_if(entries, [&](const settings::HistoryEntry& x) { return x.id == e.id; });
      return core::ok();
    }));
  }
  // The count is final only after the join. A lost append would leave fewer than 20 entries, and a
  // lost delete would leave a "tmp" entry over.
  writer.join();
  EXPECT_EQ(stored_texts().size(), static_cast<std::size_t>(kEach));
}

TEST_F(DictationRecordTest, TheObservationGoesToTheCloudWithTheSessionSecret) {
  dictation->dictation_session_id.set("session-42");
  {
    // The snapshot value is written under its own mutex, the lock that belongs to it. Its text
    // "abc" is what makes avail_surrounding_chars 3 further down.
    std::lock_guard lock(dictation->surrounding_snapshot.mutex);
    dictation->surrounding_snapshot.value = SnapshotStash{SnapshotStash::Kind::Resolved, nullptr, "abc"};
  }
  record_dictation(signed_in(), outcome_of("Buy milk", "Buy milk."));
  // Checked without waiting: the request must have reached the server by the time record_dictation
  // returns.
  ASSERT_EQ(cloud.request_count(), 1u);
  const auto req = cloud.requests()[0];
  EXPECT_EQ(req.path, "/api/telemetry/dictation-observation");
  EXPECT_EQ(req.header("Authorization"), "Bearer secret-token-123");
  const auto body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body["session_id"], "session-42");
  EXPECT_EQ(body["avail_surrounding_chars"], 3);
  // Looks at the raw body because the parsed object above no longer shows in which order the keys
  // were sent.
  EXPECT_TRUE(req.body.starts_with(R"({"session_id":"session-42","mode":"batch")")) << req.body;
  // The session id is used up by the record step, so the next dictation cannot be reported under
  // it.
  EXPECT_FALSE(dictation->dictation_session_id.get());
}

TEST_F(DictationRecordTest, NoUploadWithoutAccountSecretSessionOrWithTelemetryOff) {
  struct Case {
    const char* name;
    std::string email;
    std::optional<std::string> secret;
    std::string mode;
    bool session;
  };
  const std::vector<Case> cases = {
      {"telemetry off", "ann@example.com", "tok", "off", true},
      {"blank account", "   ", "tok", "standard", true},
      {"no secret", "ann@example.com", std::nullopt, "standard", true},
      {"empty secret", "ann@example.com", "", "standard", true},
      {"no session id", "ann@example.com", "tok", "standard", false},
  };
  // Every row lacks exactly one condition, so each condition is shown to stop the upload by
  // itself. The rows share an account name, so the secret is removed first; otherwise the "no
  // secret" row would find the one stored by a row before it.
  for (const auto& c : cases) {
    (void)secrets->remove(c.email);
    if (c.secret) {
      ASSERT_TRUE(secrets->set(c.email, *c.secret));
    }
    auto s = settings::app_settings_default();
    s.cloud_user_email = c.email;
    s.dictation_telemetry_mode = c.mode;
    if (c.session) dictation->dictation_session_id.set("sess");
    record_dictation(s, outcome_of("t", "t"));
    EXPECT_EQ(cloud.request_count(), 0u) << c.name;
    // The id is cleared even when nothing was sent. If it stayed, the "no session id" row would
    // inherit the id of the row before it.
    EXPECT_FALSE(dictation->dictation_session_id.get()) << c.name;
  }
}

TEST_F(DictationRecordTest, ARefusedObservationIsOnlyLoggedAtDebug) {
  test::LogCapture logs;
  // SetUp has already registered a 200 answer for this path, so it is taken away before the 503 is
  // put in its place.
  cloud.clear_routes();
  cloud.respond("POST", "/api/telemetry/dictation-observation", 503, "busy");
  dictation->dictation_session_id.set("sess");
  record_dictation(signed_in(), outcome_of("t", "t"));
  EXPECT_EQ(logs.count("[dictation-telemetry] observation POST skipped/failed: observation POST returned 503"), 1u);
  EXPECT_TRUE(payloads_of("transcription-error").empty());
  EXPECT_EQ(payloads_of("transcription-done").size(), 1u);
}

TEST_F(DictationRecordTest, TheDictationBecomesANoteWhenAutoSaveIsOn) {
  test::LogCapture logs;
  const notes::NotesFile file(dir / "notes.json");
  auto s = settings::app_settings_default();
  s.notes_enabled = true;
  // notes_enabled alone makes no note; one of the two auto-save switches has to be on too.
  s.notes_auto_save = false;
  s.notes_auto_save_dictation = false;
  record_dictation(s, outcome_of("no note", "no note"));
  EXPECT_TRUE(file.load().notes.empty());

  // The general auto-save switch stays off, which shows that the one for dictations is enough
  // without it.
  s.notes_auto_save_dictation = true;
  record_dictation(s, outcome_of("Call Bob.\nAbout the roof.", "Call Bob"));
  const auto store = file.load();
  ASSERT_EQ(store.notes.size(), 1u);
  const auto& note = store.notes[0];
  EXPECT_EQ(note.notebook_id, "default");
  // The title comes from the first line of the final text, full stop included, and not from the
  // formatted text "Call Bob".
  EXPECT_EQ(note.title, "Dictation: Call Bob.");
  EXPECT_EQ(note.content, "Call Bob.\nAbout the roof.");
  EXPECT_EQ(note.source, notes::NoteSource::Dictation);
  EXPECT_EQ(note.tags, std::vector<std::string>{"dictation"});
  EXPECT_EQ(note.raw_transcription, std::optional<std::string>("um buy milk"));

  // A notebook that does not exist: logged, and the history entry is still there.
  s.notes_default_notebook = "gone";
  // The note fails but the dictation does not: the failure is logged, history gains "again", and
  // the notes file keeps its single note.
  record_dictation(s, outcome_of("again", "again"));
  EXPECT_EQ(logs.count("[Quelby] Failed to auto-save dictation note: Notebook not found: gone"), 1u);
  EXPECT_EQ(stored_texts().back(), "again");
  EXPECT_EQ(file.load().notes.size(), 1u);
}

TEST(DictationNoteTitle, TheTitleIsTheLabelAndTheFirstWrittenLine) {
  // Blank lines at the start are skipped and the spaces around the first written line are trimmed.
  EXPECT_EQ(notes::text_note_title(notes::NoteSource::Dictation, "\n  \n  Buy milk  \nmore"), "Dictation: Buy milk");
  // Without any written line the label stands alone, with no colon after it.
  EXPECT_EQ(notes::text_note_title(notes::NoteSource::Dictation, "   "), "Dictation");
  const auto long_title = notes::text_note_title(notes::NoteSource::Dictation, std::string(100, 'x'));
  // The line is cut to 64 characters before the dots are added; the label in front does not count
  // towards that length.
  EXPECT_EQ(long_title, "Dictation: " + std::string(64, 'x') + "...");
}

}  // namespace
}  // namespace quelby::dictation
