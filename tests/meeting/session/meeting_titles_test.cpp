// Meeting titles: the suggestion chain (stored, calendar, language model,
// fallback), its streamed preview, the cloud session refresh around the
// title request, applying a title with the note kept in step, the four
// title arms and the automatic title job.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "account/cloud_secret.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "core/http.h"
#include "fakes/llm_fake.h"
#include "host/keyring.h"
#include "llm/cloud_session.h"
#include "llm/llm_services.h"
#include "meeting/meeting_commands.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"
#include "meeting/session/meeting_titles.h"
#include "meeting/session/session_followups.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_store.h"
#include "settings/settings_state.h"
#include "meeting/session/meeting_llm_shell.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

using namespace std::chrono_literals;

// Exercises meeting titles from suggestion to applied name, with a fake language model server
// answering in place of a real one. The fixture points the settings at that server and gives it a
// fixed reply before the shell starts. Tests then save meetings, call the title functions directly
// or through the bridge commands, and compare the stored record, the linked note, the recorded
// events and the number of model requests. That request count grows through a test, so later
// expectations build on earlier calls.
class TitleShell : public test_support::MeetingLlmShell {
protected:
  void SetUp() override {
    settings->value.llm_provider = "openai";
    settings->value.llm_api_key = "sk-test";
    settings->value.llm_base_url = llm.base_url();
    // The reply is streamed in pieces of 5 characters: the 23 characters arrive as "Quart", "erly
    // ", "Budge", "t Rev" and "iew".
    llm.set_reply("Quarterly Budget Review", 5);
    start_meeting_shell();
  }

  // Without lines the meeting has no transcript. The title set here is also what a fallback
  // suggestion returns.
  Meeting saved(std::vector<std::string> lines = {}) {
    Meeting m;
    m.id = new_meeting_id();
    m.title = "Zoom 2027-01-15";
    m.started_at = "2027-01-15T08:00:00Z";
    m.transcript_lines = std::move(lines);
    EXPECT_TRUE(meetings().save(m));
    return m;
  }
  // The id must belong to a saved meeting, because the load result is dereferenced unchecked.
  Meeting stored(const std::string& id) { return *meetings().load(id); }
  // The raw text of the record, so that a comparison before and after shows a change in any field.
  std::string file_of(const std::string& id) { return *core::read_file(*meetings().folder(id) / "meeting.json"); }
  core::Result<std::string> invoke(std::string_view command, const Json& args) {
    return h().invoke(command, args.dump(), "main");
  }
  std::vector<Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }
  // Refused requests count too, which lets tests tell "asked and failed" from "not asked".
  std::size_t model_calls() const { return llm.requests().size(); }
  // One transcript line of n distinct words: words(3) gives {"w0 w1 w2"}.
  static std::vector<std::string> words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
    return {s};
  }

};

TEST_F(TitleShell, TheSuggestionChainStoredThenCalendarThenModelThenFallback) {
  // A blank stored proposal falls through to the calendar summary, which is stored.
  Meeting m = saved(words(20));
  // The source stays "llm" while the title is only spaces, so the check on "calendar" below proves
  // that both were replaced.
  m.suggested_title = "   ";
  m.suggested_title_source = "llm";
  m.calendar_event_summary = "  Weekly sync ";
  ASSERT_TRUE(meetings().save(m));
  auto s = suggest_meeting_title_llm(meeting_title_model(h()), meetings(), m.id);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->title, "Weekly sync");
  EXPECT_EQ(s->source, "calendar");
  EXPECT_EQ(stored(m.id).suggested_title_source, "calendar");
  // The 20 words would have been enough for the model, so a count of 0 shows that the calendar
  // summary came first.
  EXPECT_EQ(model_calls(), 0u);

  // A stored proposal comes back trimmed with its source; nothing is saved or asked.
  m = stored(m.id);
  m.suggested_title = "  Budget talk ";
  m.suggested_title_source = "llm";
  // A different summary now competes with the stored proposal, and the stored one must win.
  m.calendar_event_summary = "Changed since";
  ASSERT_TRUE(meetings().save(m));
  // Taken after the save above, so any difference later comes from the suggestion call.
  const std::string before = file_of(m.id);
  s = suggest_meeting_title_llm(meeting_title_model(h()), meetings(), m.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Budget talk");
  EXPECT_EQ(s->source, "llm");
  EXPECT_EQ(file_of(m.id), before);

  // 7 words never reach the model; 8 do, and the streamed pieces are shown.
  const Meeting seven = saved(words(7));
  s = suggest_meeting_title_llm(meeting_title_model(h()), meetings(), seven.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, "fallback");
  EXPECT_EQ(s->title, "Zoom 2027-01-15");
  EXPECT_EQ(model_calls(), 0u);
  // A fallback is returned but not stored, so it does not stand in the way of a real proposal on a
  // later call.
  EXPECT_FALSE(stored(seven.id).suggested_title);
  const Meeting eight = saved(words(8));
  s = suggest_meeting_title_llm(meeting_title_model(h()), meetings(), eight.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Quarterly Budget Review");
  EXPECT_EQ(s->source, "llm");
  EXPECT_EQ(model_calls(), 1u);
  EXPECT_EQ(stored(eight.id).suggested_title, "Quarterly Budget Review");
  const auto previews = payloads(kMeetingTitleStreamEvent);
  ASSERT_GE(previews.size(), 2u);
  EXPECT_EQ(previews.front()["meeting_id"], eight.id);
  // Previews are cumulative: the first holds the first 5-character piece and the last holds the
  // whole title.
  EXPECT_EQ(previews.front()["partial"], "Quart");
  EXPECT_EQ(previews.back()["partial"], "Quarterly Budget Review");

  // Switched off: the current title, the record unchanged.
  settings->value.llm_enabled = false;
  // 30 words are well above the minimum of 8, so the switch is what keeps the model out.
  const Meeting off = saved(words(30));
  const std::string off_before = file_of(off.id);
  s = suggest_meeting_title_llm(meeting_title_model(h()), meetings(), off.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, "fallback");
  EXPECT_EQ(file_of(off.id), off_before);
  // Still the single request made for the eight-word meeting.
  EXPECT_EQ(model_calls(), 1u);

  // An unknown meeting fails with the loader's text.
  s = suggest_meeting_title_llm(meeting_title_model(h()), meetings(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Meeting '01ARZ3NDEKTSV4RRFFQ69G5FAV' not found");
}

TEST_F(TitleShell, AModelErrorOrMissingKeyFallsBackAndTheLocalEmbeddedModelNeedsNoKey) {
  const Meeting m = saved(words(12));
  // The server now expects a key other than the configured "sk-test", so the request is made and
  // refused.
  llm.require_key("another-key");
  auto s = suggest_meeting_title_llm(meeting_title_model(h()), meetings(), m.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, "fallback");
  EXPECT_EQ(model_calls(), 1u);

  settings->value.llm_api_key = "";
  // The same meeting can be used again because the earlier fallback stored no proposal.
  s = suggest_meeting_title_llm(meeting_title_model(h()), meetings(), m.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, "fallback");
  EXPECT_EQ(model_calls(), 1u);  // no key: not asked

  // The key is still empty here. The result is ignored, as the point is that a second request goes
  // out.
  settings->value.llm_provider = "local_embedded";
  (void)suggest_meeting_title_llm(meeting_title_model(h()), meetings(), m.id);
  EXPECT_EQ(model_calls(), 2u);
}

TEST_F(TitleShell, ARunawayStreamedTitleKeepsThePreviewBounded) {
  // 1 << 20 is 1,048,576 characters, sent in 256 pieces of 4096, with no space or line end where a
  // title could stop.
  llm.set_reply(std::string(1 << 20, 'x'), 4096);
  const Meeting m = saved(words(10));
  (void)suggest_meeting_title_llm(meeting_title_model(h()), meetings(), m.id);
  const auto previews = payloads(kMeetingTitleStreamEvent);
  // Without a preview the loop below would pass without checking anything.
  ASSERT_FALSE(previews.empty());
  for (const auto& p : previews) EXPECT_LE(p["partial"].get<std::string>().size(), kMeetingTitlePreviewLimit);
}

TEST_F(TitleShell, StoringAProposalKeepsAnEditMadeSinceTheLoad) {
  const Meeting m = saved(words(10));
  Meeting edited = stored(m.id);
  edited.title = "Renamed meanwhile";
  edited.naming_banner_dismissed = true;
  ASSERT_TRUE(meetings().save(edited));
  // The call gets an id and no record, so the title and the dismissed banner can survive only if
  // it works from what is stored now, not from the older copy in `m`.
  auto s = meeting_store_suggested_title(meetings(), m.id, "Proposal", "llm");
  ASSERT_TRUE(s);
  const Meeting now = stored(m.id);
  EXPECT_EQ(now.title, "Renamed meanwhile");
  EXPECT_TRUE(now.naming_banner_dismissed);
  EXPECT_EQ(now.suggested_title, "Proposal");
  EXPECT_EQ(now.suggested_title_source, "llm");
}

TEST_F(TitleShell, AnExpiredCloudSessionIsRenewedOnceAndASecondExpiryDeletesTheToken) {
  settings->value.llm_provider = "cloud";
  settings->value.cloud_user_email = "me@example.com";
  ASSERT_TRUE(secrets->set("me@example.com", "old-token"));
  // The server refuses "old-token" and accepts the token that the thread below stores.
  llm.require_key("fresh-token");
  const Meeting m = saved(words(10));
  MeetingTitleOptions quick;
  // Allows 2 s for the new token with a check every 10 ms, which keeps the test short.
  quick.refresh_wait = 2000ms;
  quick.refresh_poll = 10ms;

  // The front end stores a new token meanwhile: one more call, with it.
  std::jthread renew([&] {
    // The suggestion call waits for the token on the test's own thread, so the renewal needs a
    // second one. Waiting for the event first makes sure that the old token has already been
    // refused.
    ASSERT_TRUE(test::eventually([&] { return !payloads("cloud-session-expired").empty(); }));
    (void)keyring->set(account::kCloudKeyringService, "me@example.com", "fresh-token");
  });
  auto s = suggest_meeting_title_llm(meeting_title_model(h()), meetings(), m.id, quick);
  // Joined here and not at the end of the scope, so the thread cannot write to the keyring after
  // "old-token" is put back below.
  renew.join();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, "llm");
  // One refused request with the old token and one with the new.
  EXPECT_EQ(model_calls(), 2u);

  // Expired twice: the stored token goes and the suggestion falls back.
  ASSERT_TRUE(secrets->set("me@example.com", "old-token"));
  // "fresh-token" is refused as well now, so the renewal below leads to a second expiry.
  llm.require_key("third-token");
  // A new meeting is needed, because the first one has a stored proposal that would be returned
  // without asking the model.
  const Meeting next = saved(words(10));
  // The expiry event of the first half would otherwise satisfy the thread's wait at once, and the
  // token could change before the first request.
  clear();
  std::jthread renew_again([&] {
    ASSERT_TRUE(test::eventually([&] { return !payloads("cloud-session-expired").empty(); }));
    (void)keyring->set(account::kCloudKeyringService, "me@example.com", "fresh-token");
  });
  s = suggest_meeting_title_llm(meeting_title_model(h()), meetings(), next.id, quick);
  renew_again.join();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, "fallback");
  EXPECT_FALSE(secrets->read_fresh("me@example.com"));
}

TEST_F(TitleShell, ApplyingATitleKeepsTheNoteInStepUntilTheUserRetitlesIt) {
  const notes::NotesFile file = notes::notes_file();
  // The note starts with the same title as the meeting from saved(), which is the state in which
  // it follows the meeting.
  auto note = notes::notes_create_note(file, "default", "Zoom 2027-01-15", "", notes::NoteSource::Meeting, {});
  ASSERT_TRUE(note) << note.error().message;
  Meeting m = saved();
  // This link is how applying a title finds the note to rename.
  m.canonical_note_id = note->id;
  ASSERT_TRUE(meetings().save(m));

  auto applied = meeting_apply_title(meetings(), m.id, "  Budget review  ", MeetingNameSource::Llm);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->title, "Budget review");
  EXPECT_EQ(applied->name_source, MeetingNameSource::Llm);
  EXPECT_EQ(notes::notes_get_live_note(file, note->id)->title, "Budget review");

  // A user edit makes the note's title differ from the meeting's "Budget review".
  ASSERT_TRUE(notes::notes_update_note(file, note->id, "My own title", std::nullopt, std::nullopt,
                                       notes::RevisionSource::user_edit()));
  // The meeting takes the new title, while the note keeps the user's and the record is marked so
  // that this lasts.
  applied = meeting_apply_title(meetings(), m.id, "Another", MeetingNameSource::User);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->note_title_user_edited);
  EXPECT_TRUE(stored(m.id).note_title_user_edited);
  EXPECT_EQ(notes::notes_get_live_note(file, note->id)->title, "My own title");

  auto blank = meeting_apply_title(meetings(), m.id, "   ", MeetingNameSource::User);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "Meeting title must not be empty");
  // The refused blank title left the previous one in place.
  EXPECT_EQ(stored(m.id).title, "Another");
}

TEST_F(TitleShell, AFailedNoteRetitleStillSucceedsWithTheMeetingSaved) {
  const notes::NotesFile file = notes::notes_file();
  // The note and its link have to exist before notes.json is broken below.
  auto note = notes::notes_create_note(file, "default", "Zoom 2027-01-15", "", notes::NoteSource::Meeting, {});
  ASSERT_TRUE(note);
  Meeting m = saved();
  m.canonical_note_id = note->id;
  ASSERT_TRUE(meetings().save(m));
  // notes.json can no longer be read: readers keep the last store read, saves fail.
  const auto path = dir_.path() / "config" / "notes.json";
  std::filesystem::remove(path);
  // A link that points to itself cannot be opened, as resolving it never ends. This fails for root
  // too, unlike a change of permissions.
  std::filesystem::create_symlink(path, path);
  // Confirms that the note is still found, so the failure below comes from saving the new title
  // and not from a missing note.
  ASSERT_TRUE(notes::notes_get_live_note(file, note->id));
  test::LogCapture logs;
  auto applied = meeting_apply_title(meetings(), m.id, "Budget review", MeetingNameSource::User);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(stored(m.id).title, "Budget review");
  EXPECT_EQ(logs.count("[meeting-title] note retitle failed"), 1u);
}

TEST_F(TitleShell, TheTitleArmsOverTheBridge) {
  const notes::NotesFile file = notes::notes_file();
  auto note = notes::notes_create_note(file, "default", "Zoom 2027-01-15", "", notes::NoteSource::Meeting, {});
  ASSERT_TRUE(note);
  Meeting m = saved(words(10));
  m.canonical_note_id = note->id;
  ASSERT_TRUE(meetings().save(m));

  auto r = invoke("suggest_meeting_title", {{"meetingId", m.id}});
  ASSERT_TRUE(r) << r.error().message;
  // Comparing the whole string also fixes the key order and rules out extra fields.
  EXPECT_EQ(*r, R"({"title":"Quarterly Budget Review","source":"llm"})");
  // A suggestion made through the bridge stores its proposal without announcing a list update.
  EXPECT_TRUE(payloads("meeting-list-updated").empty());

  // A source in capitals is auto; a blank title fails without an event.
  r = invoke("apply_meeting_title", {{"meetingId", m.id}, {"title", "Budget"}, {"source", "LLM"}});
  ASSERT_TRUE(r) << r.error().message;
  // The source is matched by exact case: "LLM" is not "llm", so it counts as auto instead of
  // failing.
  EXPECT_EQ(stored(m.id).name_source, MeetingNameSource::Auto);
  EXPECT_EQ(payloads("meeting-list-updated").size(), 1u);
  r = invoke("apply_meeting_title", {{"meetingId", m.id}, {"title", "   "}, {"source", "user"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Meeting title must not be empty");
  // Still the one event from the successful call before.
  EXPECT_EQ(payloads("meeting-list-updated").size(), 1u);
  EXPECT_FALSE(invoke("apply_meeting_title", {{"meetingId", m.id}, {"title", "x"}}));  // source missing

  // Dismissing twice leaves the file as the first dismissal wrote it.
  ASSERT_TRUE(invoke("dismiss_meeting_naming_banner", {{"meetingId", m.id}}));
  EXPECT_TRUE(stored(m.id).naming_banner_dismissed);
  const auto stamp = std::filesystem::last_write_time(*meetings().folder(m.id) / "meeting.json");
  std::this_thread::sleep_for(20ms);  // lets a second write show in the file time
  ASSERT_TRUE(invoke("dismiss_meeting_naming_banner", {{"meetingId", m.id}}));
  EXPECT_EQ(std::filesystem::last_write_time(*meetings().folder(m.id) / "meeting.json"), stamp);

  // The note follows again once the mark is cleared.
  ASSERT_TRUE(invoke("mark_meeting_note_user_edited", {{"meetingId", m.id}, {"value", true}}));
  ASSERT_TRUE(invoke("apply_meeting_title", {{"meetingId", m.id}, {"title", "Held"}, {"source", "user"}}));
  // "Budget" is the title from the first apply. With the mark set, the meeting became "Held" and
  // the note stayed behind.
  EXPECT_EQ(notes::notes_get_live_note(file, note->id)->title, "Budget");
  ASSERT_TRUE(invoke("mark_meeting_note_user_edited", {{"meetingId", m.id}, {"value", false}}));
  EXPECT_FALSE(stored(m.id).note_title_user_edited);
  // Gives the note the meeting's current title, "Held". The two had drifted apart while the mark
  // was set, and a differing title would look like the user's own.
  ASSERT_TRUE(notes::notes_update_note(file, note->id, "Held", std::nullopt, std::nullopt,
                                       notes::RevisionSource::user_edit()));
  ASSERT_TRUE(invoke("apply_meeting_title", {{"meetingId", m.id}, {"title", "Final"}, {"source", "user"}}));
  EXPECT_EQ(notes::notes_get_live_note(file, note->id)->title, "Final");

  for (const char* command : {"dismiss_meeting_naming_banner", "suggest_meeting_title"}) {
    r = invoke(command, {{"meetingId", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}});
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error().message, "Meeting '01ARZ3NDEKTSV4RRFFQ69G5FAV' not found") << command;
  }
}

TEST_F(TitleShell, TheAutoTitleJobAnnouncesItsProposalWithoutApplyingIt) {
  const Meeting m = saved(words(10));
  meeting_auto_title_job(h(), meeting, m.id);
  // One copy of the events, so the positions counted from the end below refer to the same list.
  const auto all = events();
  ASSERT_GE(all.size(), 2u);
  // Streamed previews come first, so the check counts from the end: the proposal is next to last
  // and the list update last.
  EXPECT_EQ(all[all.size() - 2].first, kMeetingTitleSuggestedEvent);
  EXPECT_EQ(all[all.size() - 2].second,
            (Json{{"meeting_id", m.id}, {"title", "Quarterly Budget Review"}, {"source", "llm"}}));
  EXPECT_EQ(all.back().first, "meeting-list-updated");
  // The proposal is only offered: the title and its source stay as saved() left them.
  EXPECT_EQ(stored(m.id).title, "Zoom 2027-01-15");
  EXPECT_EQ(stored(m.id).name_source, MeetingNameSource::Auto);

  // An unknown meeting: logged, nothing announced.
  clear();
  // Runs after clear(), so the proposal announced for the first meeting cannot be mistaken for one
  // made here.
  meeting_auto_title_job(h(), meeting, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_TRUE(payloads(kMeetingTitleSuggestedEvent).empty());
}

}  // namespace
}  // namespace quelby::meeting
