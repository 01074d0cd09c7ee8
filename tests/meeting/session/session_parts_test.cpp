// The session's smaller parts: the start's arguments, the session's life,
// the event payloads, the calendar match and the finish's choices.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "meeting/meeting.h"
#include "audio/audio_state.h"
#include "meeting/capture/system_capture.h"
#include "meeting/session/calendar_match.h"
#include "meeting/session/live_sessions.h"
#include "meeting/session/meeting_finalize.h"
#include "meeting/session/meeting_processor.h"
#include "meeting/session/meeting_shell.h"
#include "meeting/session/processor_finish.h"
#include "meeting/session/session_start.h"
#include "meeting/session/system_audio_start.h"
#include "meeting/session/transcript_events.h"
#include "settings/app_settings.h"

namespace quelby::meeting {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The provider is kept only for the modes that process after recording, and only in its exact
// spelling: "Cloud" and "ask" give none. "local_only" is turned into record_process_after with the
// provider "local", whatever the provider setting says. An unknown mode passes through as it is.
TEST(MeetingStartArgs, TheSettingsGiveModeProviderAndTrimmedLanguage) {
  const struct {
    const char* mode;
    const char* pref;
    const char* language;
    const char* want_mode;
    std::optional<std::string> want_pref;
    std::optional<std::string> want_language;
  } cases[] = {
      {"", "cloud", "", "", std::nullopt, std::nullopt},
      {"record_process_after", "cloud", " de ", "record_process_after", "cloud", "de"},
      {"record_process_after", "Cloud", "auto", "record_process_after", std::nullopt, std::nullopt},
      {"record_process_after", "ask", " auto ", "record_process_after", std::nullopt, std::nullopt},
      {"local_only", "cloud", "fr", "record_process_after", "local", "fr"},
      {"live_realtime", "local", "", "live_realtime", std::nullopt, std::nullopt},
      {"something else", "local", "", "something else", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row starts from fresh defaults, so no value set by an earlier row can reach it.
    settings::AppSettings s = settings::app_settings_default();
    s.default_meeting_mode = c.mode;
    s.default_meeting_processing_pref = c.pref;
    s.meeting_language = c.language;
    const MeetingStartArgs args = parse_meeting_mode(s);
    EXPECT_EQ(args.mode, c.want_mode) << c.mode;
    EXPECT_EQ(args.processing_pref, c.want_pref) << c.mode << "/" << c.pref;
    EXPECT_EQ(args.language_override, c.want_language) << c.language;
    EXPECT_FALSE(args.remember_language);
  }
  // The text form still knows local_only, although the settings' path above rewrites it. Matching
  // is by exact case, and anything unknown becomes RecordProcessAfter.
  EXPECT_EQ(meeting_mode_from_text("local_only"), MeetingMode::LocalOnly);
  EXPECT_EQ(meeting_mode_from_text("live_realtime"), MeetingMode::LiveRealtime);
  for (const char* other : {"", "record_process_after", "LIVE_REALTIME", "x"})
    EXPECT_EQ(meeting_mode_from_text(other), MeetingMode::RecordProcessAfter) << other;
}

// The order is the language given for this meeting, then the meeting setting, then the general
// one. "auto" counts as not set, also with spaces around it, so the search goes on to the next; if
// nothing is left, the record has no language.
TEST(MeetingStartArgs, TheRecordsLanguageIsTrimmedAndNeverAuto) {
  settings::AppSettings s = settings::app_settings_default();
  s.meeting_language = " auto ";
  s.language = " en ";
  EXPECT_EQ(meeting_record_language(std::nullopt, s), "en");
  s.language = "auto";
  EXPECT_EQ(meeting_record_language(std::nullopt, s), std::nullopt);
  s.meeting_language = " pt-BR";
  EXPECT_EQ(meeting_record_language(std::nullopt, s), "pt-BR");
  // The given language wins even though the meeting setting still holds " pt-BR".
  EXPECT_EQ(meeting_record_language("it", s), "it");
}

// Walks one lifecycle object through a whole meeting, so each step depends on the state the one
// before left behind.
TEST(MeetingLifecycle, OneStartWinsAndLosersSeeItsIdOnlyOnceStored) {
  MeetingLifecycle life;
  EXPECT_EQ(life.begin_start().outcome, MeetingStartClaim::Outcome::Won);
  EXPECT_TRUE(life.active());
  // The winner has not stored an id yet, so a second start learns only that one is under way.
  // After set_meeting_id it gets Running together with the id.
  EXPECT_EQ(life.begin_start().outcome, MeetingStartClaim::Outcome::Starting);
  life.set_meeting_id("m1");
  const auto loser = life.begin_start();
  EXPECT_EQ(loser.outcome, MeetingStartClaim::Outcome::Running);
  EXPECT_EQ(loser.meeting_id, "m1");
  // A stop during the start is kept for it.
  std::string id;
  // The start is not complete, so the stop does not take effect yet and the meeting stays active.
  // Once started() has been called, a second begin_stop goes through and hands out the id.
  EXPECT_EQ(life.begin_stop(id), MeetingStopOutcome::Deferred);
  EXPECT_TRUE(life.active());
  EXPECT_TRUE(life.started());
  EXPECT_EQ(life.begin_stop(id), MeetingStopOutcome::Stopping);
  EXPECT_EQ(id, "m1");
  EXPECT_FALSE(life.active());
  EXPECT_EQ(life.begin_stop(id), MeetingStopOutcome::NotRunning);
  // Stopping: the next start waits for the last one to be saved.
  EXPECT_EQ(life.begin_start().outcome, MeetingStartClaim::Outcome::Finishing);
  EXPECT_FALSE(life.active());
  // Nothing has been flushed yet, so the wait runs out after 10 ms and returns false.
  EXPECT_FALSE(life.wait_flushed(std::chrono::milliseconds(10)));
  // The flush is reported from another thread, so the wait below has to be woken or find it
  // already done; either order passes.
  std::jthread processor([&] {
    life.processor_flushed();
    life.processor_done();
  });
  EXPECT_TRUE(life.wait_flushed(std::chrono::seconds(10)));
  processor.join();
  // The processor being done does not free the session. It stays in Stopping until finalize_done,
  // which also clears the id.
  EXPECT_EQ(life.phase(), MeetingPhase::Stopping);
  life.finalize_done();
  EXPECT_EQ(life.phase(), MeetingPhase::Idle);
  EXPECT_EQ(life.meeting_id(), std::nullopt);
  // A failed start leaves nothing behind.
  EXPECT_EQ(life.begin_start().outcome, MeetingStartClaim::Outcome::Won);
  // A failed start goes straight back to Idle, without the stop, flush and finalise steps.
  life.start_failed();
  EXPECT_FALSE(life.active());
  EXPECT_EQ(life.phase(), MeetingPhase::Idle);
}

TEST(MeetingTranscriptEvents, TheUpdateKeepsItsKeyOrderAndTheSegmentSortsItsKeys) {
  MeetingTranscriptUpdate u;
  u.text = "Hello \"there\"";
  u.source = "mic";
  u.sequence_id = 7;
  u.audio_start_ms = 1000;
  u.audio_end_ms = 2500;
  u.wall_clock_iso = "2026-12-17T10:00:02Z";
  u.confidence = 0.5;
  // The whole string is compared, because a parsed object would not show the order of the keys.
  EXPECT_EQ(*meeting_transcript_update_json(u),
            R"({"text":"Hello \"there\"","source":"mic","sequence_id":7,"audio_start_ms":1000,"audio_end_ms":2500,)"
            R"("wall_clock_iso":"2026-12-17T10:00:02Z","is_partial":false,"confidence":0.5})");
  // JSON has no form for NaN or infinity, so both are written as null, the same as a missing
  // confidence.
  for (double odd : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    u.confidence = odd;
    EXPECT_TRUE(meeting_transcript_update_json(u)->ends_with(R"("confidence":null})"));
  }
  u.confidence.reset();
  EXPECT_TRUE(meeting_transcript_update_json(u)->ends_with(R"("confidence":null})"));
  // These bytes are not valid UTF-8. The result is then empty rather than a damaged payload, so a
  // caller must check it before using it.
  u.text = "\xff\xfe";
  EXPECT_FALSE(meeting_transcript_update_json(u));

  TranscriptSegment s;
  s.text = "Hi";
  s.speaker = "speaker_0";
  s.start_ms = 10;
  s.end_ms = 20;
  s.channel = "system";
  s.sequence_id = 3;
  const std::string segment = *meeting_segment_json("m1", s);
  const Json parsed = Json::parse(segment);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << segment;
  EXPECT_EQ(parsed["meeting_id"], "m1");
  EXPECT_EQ(parsed["sequence_id"], 3);
  // None of the values set above contains a space, so any space found would come from the layout:
  // the payload must be compact.
  EXPECT_EQ(segment.find(' '), std::string::npos);
}

// An expected count other than 0 wins over the attendees. With 0, one attendee is taken off for
// the user and the rest is capped at 8: 5 attendees give 4, 40 give 8, and a single one leaves
// nobody, so no prior.
TEST(MeetingFinish, TheCountPriorIsTheSettingElseTheOtherAttendees) {
  const struct {
    std::uint8_t expected;
    std::size_t attendees;
    std::optional<std::uint8_t> want;
  } cases[] = {{0, 0, std::nullopt}, {0, 1, std::nullopt}, {0, 2, 1}, {0, 5, 4},
               {0, 9, 8},           {0, 40, 8},           {3, 0, 3}, {3, 40, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(recluster_count_prior(c.expected, c.attendees), c.want) << int(c.expected) << "/" << c.attendees;
}

// Without saved audio nothing starts. LocalOnly needs no provider to choose Local, while
// RecordProcessAfter needs the exact word "cloud" or "local". LiveRealtime starts nothing even
// with a provider and saved audio.
TEST(MeetingFinalize, WhatStartsAfterTheStopFollowsModeProviderAndSavedAudio) {
  const struct {
    MeetingMode mode;
    std::optional<std::string> provider;
    bool saved;
    AutoAction want;
  } cases[] = {
      {MeetingMode::RecordProcessAfter, "cloud", true, AutoAction::Cloud},
      {MeetingMode::RecordProcessAfter, "local", true, AutoAction::Local},
      {MeetingMode::RecordProcessAfter, std::nullopt, true, AutoAction::None},
      {MeetingMode::RecordProcessAfter, "Cloud", true, AutoAction::None},
      {MeetingMode::RecordProcessAfter, "cloud", false, AutoAction::None},
      {MeetingMode::LocalOnly, std::nullopt, true, AutoAction::Local},
      {MeetingMode::LocalOnly, std::nullopt, false, AutoAction::None},
      {MeetingMode::LiveRealtime, "cloud", true, AutoAction::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finalize_auto_action(c.mode, c.provider, c.saved), c.want)
        << meeting_mode_name(c.mode) << "/" << c.provider.value_or("none") << "/" << c.saved;
  }
}

TEST(MeetingProcessor, TheChunkLossPayloadKeepsItsKeyOrder) {
  EXPECT_EQ(chunk_loss_json({5, 7, 0, "meeting"}), R"({"queued":5,"completed":7,"lost":0,"source":"meeting"})");
  MeetingState state;
  EXPECT_EQ(drain_chunk_accountant(state, {}), std::nullopt);  // none: nothing to drain
  state.chunk_accountant_slot.set(ChunkAccountant{"meeting"});
  // This is a copy, but its counters are held through pointers, so what is stored here is what the
  // drain reads, and the draining flag it sets shows here too.
  auto accountant = *state.chunk_accountant_slot.get();
  accountant.queued->store(3);
  accountant.completed->store(1);
  state.runtime->sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
  std::int64_t ticks = 0;
  // Each look at the clock moves it on by 100 ms, and the sleep above returns at once. The drain
  // can thus reach its time limit without real waiting, though one chunk never completes the
  // count.
  state.runtime->now = [&] { return Instant(std::chrono::milliseconds(100 * ticks++)); };
  const auto loss = drain_chunk_accountant(state, {});
  ASSERT_TRUE(loss);
  // 3 queued less 1 completed leaves 2 lost.
  EXPECT_EQ(loss->lost, 2u);
  EXPECT_TRUE(accountant.draining->load());
}

// Each value is its own position in the stream, so a comparison shows which samples were kept and
// not just how many. A float holds whole numbers exactly up to 16777216, far above the 480000 used
// here.
std::vector<float> counted(std::size_t from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = float(from + i);
  return v;
}

TEST(MeetingProcessor, ItsTakesGiveBackWhatTheyTookButWhatALiveReaderMayLagBehind) {
  auto state = std::make_shared<MeetingState>();
  audio::CaptureState recorder;
  recorder.sample_rate->store(16000);
  recorder.buffer->set(counted(0, 160000));  // 10 s
  NativeSystemCapture native;
  native.sample_rate = 48000;  // taken through its converter; only the list is looked at here
  native.resampler = std::make_shared<audio::ResamplerCache>();
  native.samples->set(counted(0, 480000));
  // The session gets its own copy of native, but the sample list is shared through a pointer, so
  // the take is visible in native.samples below.
  state->meeting_capture.set(DualChannelSession{native, 0});
  // Made before the first take, so this reader is still at the start when the processor removes
  // samples.
  const SampleSource live_mic = mic_live_audio_source(state, recorder);

  // The processor's takes keep the last 2 s (at each list's rate) for the live readers.
  EXPECT_EQ(meeting_take_mic_samples(*state, recorder, false, false, 2000ms).size(), 160000u);
  (void)meeting_take_system_samples(*state, false, 2000ms);
  // 2 s at 16000 are 32000 samples, so the list now begins at 160000 - 32000 = 128000.
  EXPECT_EQ(recorder.buffer->get(), counted(128000, 32000));
  // The same 2 s at 48000 are 96000 samples, starting at 480000 - 96000 = 384000.
  EXPECT_EQ(native.samples->get(), counted(384000, 96000));
  // A live reader further behind gets what is still held, from there on.
  EXPECT_EQ(live_mic(), counted(128000, 32000));
  {
    // The value is changed in place here, so the list's mutex has to be held by hand.
    std::lock_guard lock(recorder.buffer->mutex);
    recorder.buffer->value.insert(recorder.buffer->value.end(), 16000, 1.0f);
  }
  // New samples reach each reader once; without a live reader nothing is kept.
  EXPECT_EQ(live_mic(), std::vector<float>(16000, 1.0f));
  // The list holds 48000 samples at this point, but 32000 of them were already given to the
  // processor, so only the 16000 new ones come back. With no time to keep, the list is emptied.
  EXPECT_EQ(meeting_take_mic_samples(*state, recorder, false).size(), 16000u);
  EXPECT_TRUE(recorder.buffer->get().empty());
  // The end is counted from the start of the stream, not from what is still held: 160000 + 16000,
  // although the list is empty. This lets readers keep their place across removals.
  EXPECT_EQ(audio::sample_list_end(*recorder.buffer), 176000u);
  EXPECT_TRUE(live_mic().empty());
}

calendar::CalendarEvent standup(std::int64_t start) {
  calendar::CalendarEvent e;
  e.id = "ev1";
  // The spaces around the summary and description are there for the trimming. The record drops
  // them, while the event payload keeps the summary as it came.
  e.summary = "  Weekly sync ";
  e.start = start;
  e.end = start + 1800;
  e.organizer = "lead@example.com";
  e.attendees = {{"a@example.com", "Ann", false, "accepted"}, {"b@example.com", std::nullopt, true, "accepted"}};
  e.conference_link = "https://meet.example.com/abc";
  // The é takes two bytes in UTF-8. A cut that falls among the x's before it gives the same count
  // in bytes as in characters, which the size check below relies on.
  e.description = "  " + std::string(1500, 'x') + "é  ";
  return e;
}

TEST(MeetingCalendarMatch, TheEventsContextGoesIntoTheRecordOnce) {
  Meeting m;
  const auto e = standup(1000);
  EXPECT_TRUE(apply_calendar_event(m, e));
  EXPECT_EQ(m.calendar_event_id, "ev1");
  EXPECT_EQ(m.calendar_event_summary, "Weekly sync");
  ASSERT_TRUE(m.calendar_event_description);
  EXPECT_EQ(m.calendar_event_description->size(), kCalendarDescriptionChars);  // trimmed first, then cut
  EXPECT_EQ(m.calendar_attendees.size(), 2u);
  // Applying the same event again reports no change, so a caller can tell whether the record has
  // something new in it.
  EXPECT_FALSE(apply_calendar_event(m, e));
  const std::string payload = meeting_calendar_match_json(e);
  EXPECT_TRUE(payload.starts_with(R"({"event_id":"ev1","summary":"  Weekly sync ","attendees":[)")) << payload;
  EXPECT_TRUE(payload.ends_with(R"("conference_link":"https://meet.example.com/abc","organizer":"lead@example.com"})"))
      << payload;
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class CalendarMatchShell : public test_session::MeetingShell {};

TEST_F(CalendarMatchShell, AnImminentEventIsMatchedAtTheStart) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The event starts two minutes from now. It has to be in the cache before the meeting starts,
  // since the match is made during the start.
  calendar->event_cache().replace({standup(now + 120)});
  start_meeting_shell({}, false);
  const std::string id = start_meeting();
  ASSERT_EQ(payloads(kMeetingCalendarMatchEvent).size(), 1u);
  EXPECT_EQ(payloads(kMeetingCalendarMatchEvent)[0]["event_id"], "ev1");
  EXPECT_EQ(meeting->meeting_calendar_attendees.get().size(), 2u);
  // The match is already in the stored record while the meeting runs, not only after the stop.
  auto stored = meetings().load(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->calendar_event_id, "ev1");
  pass(std::chrono::seconds(1));
  EXPECT_EQ(stop_and_wait(id).calendar_event_summary, "Weekly sync");
  // An event long past is none.
  calendar->event_cache().replace({standup(now - 3600)});
  // Clears what the first meeting sent, so that the check for no match below speaks only of the
  // second. That event began an hour ago and lasted 1800 s, so it ended half an hour before this
  // start.
  clear();
  const std::string next = start_meeting();
  EXPECT_TRUE(payloads(kMeetingCalendarMatchEvent).empty());
  EXPECT_TRUE(meeting->meeting_calendar_attendees.get().empty());  // the last meeting's are gone
  (void)stop_and_wait(next);
}

// Endpoint and Process go by their own names, but InputDevice does not, so the word cannot be
// derived from the enumerator.
TEST(MeetingSystemAudio, TheBackendsEventWordNamesAnInputDeviceCpal) {
  EXPECT_EQ(system_audio_backend_event_word(SystemAudioBackend::InputDevice), "Cpal");
  EXPECT_EQ(system_audio_backend_event_word(SystemAudioBackend::Endpoint), "Endpoint");
  EXPECT_EQ(system_audio_backend_event_word(SystemAudioBackend::Process), "Process");
}

}  // namespace
}  // namespace quelby::meeting
