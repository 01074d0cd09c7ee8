// The MEETING CONTEXT text: header lines, roster, transcript cut at the byte
// limit, the scratchpad from the meeting's note in a real notes.json, and
// the too-little-context checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meeting/ai/meeting_ai_context.h"
#include "meeting/record/meeting_paths.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_store.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

// Builds one segment from the fields these tests read and leaves the rest at their defaults. Times
// are in milliseconds, and the expected lines show them as whole seconds.
TranscriptSegment seg(std::string speaker, std::uint64_t start_ms, std::string text, std::string channel = "system") {
  TranscriptSegment s;
  s.speaker = std::move(speaker);
  s.start_ms = start_ms;
  s.text = std::move(text);
  s.channel = std::move(channel);
  return s;
}

// 40 words, 239 characters.
const std::string kLongText =
    "we agreed to move the launch to march because the vendor needs more time and marketing wants a "
    "clean run of the campaign with the new pricing page and the partner webinar series that starts in "
    "spring so everyone can prepare well";

// What ends a transcript cut at its limit.
const std::string kMarker = "... [transcript truncated]\n";

// The texts are padded with spaces so that the expected header also shows the trimming. Tests
// change single fields of their own copy, so a change here moves the expected text of several of
// them.
Meeting context_fixture() {
  Meeting m;
  m.id = "01HZY3N0000000000000000000";
  m.title = "  Budget review ";
  m.started_at = "2025-03-04T10:00:00Z";
  m.duration_ms = 30000;
  m.mode = MeetingMode::LiveRealtime;
  m.calendar_organizer = " Ana ";
  m.calendar_attendees = {{" Bo ", "bo@example.com"}, {"  ", " cy@example.com "}, {std::nullopt, " "}};
  m.calendar_event_description = " Q2 plan ";
  m.segments = {seg("speaker_0", 1500, kLongText), seg("speaker_1", 62000, "fine by me"),
                seg("speaker_0", 63000, "good")};
  // A blank assigned name counts as none, so speaker_1 still appears as "Speaker 2" in the roster
  // and in its line.
  m.speaker_map = {{"speaker_1", "   "}};
  return m;
}

TEST(MeetingAiContext, TheWholeTextWithCalendarRosterAndScratchpad) {
  test::TempDir dir;
  const notes::NotesFile file(dir.path() / "notes.json");
  Meeting m = context_fixture();
  // The last argument ties the note to the meeting; the fixture sets no canonical_note_id, so this
  // tie is what finds it. The scratchpad is the text between its heading and the next "##"
  // heading, trimmed, so "other" must stay out.
  auto note = notes::notes_create_note_in(file, "default", "Budget review", "# Budget\n\n## Scratchpad Notes\n\n  ask Bo about travel  \n\n## Notes\n\nother",
                                          notes::NoteSource::Meeting, {}, std::nullopt, m.id);
  ASSERT_TRUE(note) << note.error().message;
  MeetingAiContextOptions options;
  options.notes = file;
  auto context = build_meeting_ai_context(m, options);
  ASSERT_TRUE(context) << context.error().message;
  // The whole text is compared so that blank lines and the order of the parts are pinned too.
  // Seconds are cut, not rounded: 1500 ms gives [1]. A speaker who talks twice is listed once in
  // the roster.
  EXPECT_EQ(*context,
            "MEETING CONTEXT:\n"
            "Title: Budget review\n"
            "Date: 2025-03-04 \xE2\x80\x94 about 1 min, live-transcribed\n"
            "Organizer: Ana\n"
            "Invited (2): Bo, cy@example.com\n"
            "Agenda/description: Q2 plan\n"
            "\n"
            "Participants (2): Speaker 1, Speaker 2. (Names were assigned by the user \xE2\x80\x94 treat them as "
            "authoritative.)\nUse these exact speaker labels in your output; do not invent, rename, or merge "
            "speakers.\n\n"
            "[1] Speaker 1: " + kLongText + "\n"
            "[62] Speaker 2: fine by me\n"
            "[63] Speaker 1: good\n"
            "\n\nUser scratchpad notes (not spoken transcript):\nask Bo about travel");

  // A linked note that is gone falls back to the note found by the meeting id.
  m.canonical_note_id = "no-such-note";
  EXPECT_TRUE(build_meeting_ai_context(m, options)->ends_with("ask Bo about travel"));
}

TEST(MeetingAiContext, DateAndLengthLines) {
  struct Case {
    std::string started_at;
    std::uint64_t duration_ms;
    MeetingMode mode;
    std::string date_line;
  };
  // Minutes are whole ones, with 1 as the least: 30000 ms gives 1, 119999 ms still 1, 120000 ms
  // gives 2. A duration of 0 drops the length together with the words on how the meeting was
  // recorded. A start text shorter than 10 bytes is shown as it is.
  const std::vector<Case> cases = {
      {"2025-03-04T10:00:00Z", 30000, MeetingMode::RecordProcessAfter, "Date: 2025-03-04 \xE2\x80\x94 about 1 min, recorded"},
      {"2025-03-04T10:00:00Z", 119999, MeetingMode::LocalOnly, "Date: 2025-03-04 \xE2\x80\x94 about 1 min, recorded"},
      {"2025-03-04T10:00:00Z", 120000, MeetingMode::LiveRealtime,
       "Date: 2025-03-04 \xE2\x80\x94 about 2 min, live-transcribed"},
      {"2025-03-04", 0, MeetingMode::LiveRealtime, "Date: 2025-03-04"},
      {"2025-3-4", 0, MeetingMode::LiveRealtime, "Date: 2025-3-4"},
      // Byte 10 inside a character: the whole text.
      {"2025-03-0\xC3\xA9x", 0, MeetingMode::LiveRealtime, "Date: 2025-03-0\xC3\xA9x"},
  };
  for (const auto& c : cases) {
    Meeting m = context_fixture();
    m.started_at = c.started_at;
    m.duration_ms = c.duration_ms;
    m.mode = c.mode;
    m.calendar_organizer.reset();
    auto context = build_meeting_ai_context(m);
    ASSERT_TRUE(context) << c.started_at;
    const std::string expected = "MEETING CONTEXT:\nTitle: Budget review\n" + c.date_line + "\n";
    // Only the beginning is compared, because the invitations, roster and transcript follow the
    // date line.
    EXPECT_EQ(context->substr(0, expected.size()), expected) << c.started_at;
  }
  // Prompts take the date only when byte 10 starts a character.
  EXPECT_EQ(meeting_ai_prompt_date("2025-03-04T10:00:00Z"), "2025-03-04");
  EXPECT_EQ(meeting_ai_prompt_date("2025-03-04"), "2025-03-04");
  EXPECT_EQ(meeting_ai_prompt_date("2025-3-4"), "");
  EXPECT_EQ(meeting_ai_prompt_date("2025-03-0\xC3\xA9x"), "");
}

TEST(MeetingAiContext, TheTranscriptStopsAtTheLimitWithTheMarker) {
  Meeting m = context_fixture();
  m.segments.clear();
  for (int i = 0; i < 400; ++i)
    m.segments.push_back(seg(i < 399 ? "speaker_0" : "speaker_7", static_cast<std::uint64_t>(i) * 1000,
                             "a line of about forty bytes of talk here"));
  std::vector<std::string> roster;
  const std::string t = meeting_ai_segment_transcript(m, 12000, &roster);
  EXPECT_TRUE(t.ends_with(kMarker));
  // The marker is added after the cut, so the result may be longer than the limit by the marker's
  // length.
  EXPECT_LE(t.size(), 12000 + kMarker.size());
  // Lines are dropped whole, so the text may end short of the limit, but by less than one line. A
  // much shorter result would mean that the walk stopped too early.
  EXPECT_GT(t.size(), 12000u - 80);
  EXPECT_EQ(roster, std::vector<std::string>{"Speaker 1"});  // the walk stopped before speaker_7

  // The line that no longer fits still names its speaker in the roster.
  m.segments = {seg("speaker_0", 0, std::string(11950, 'x')), seg("speaker_1", 1000, std::string(200, 'y'))};
  roster.clear();
  const std::string cut = meeting_ai_segment_transcript(m, 12000, &roster);
  EXPECT_EQ(roster, (std::vector<std::string>{"Speaker 1", "Speaker 2"}));
  EXPECT_EQ(cut.find('y'), std::string::npos);

  // UTF-8 bytes: 12,000 for a local model, 120,000 for a hosted one.
  EXPECT_EQ(meeting_ai_transcript_limit("local_embedded"), 12000u);
  EXPECT_EQ(meeting_ai_transcript_limit("self-hosted"), 12000u);
  EXPECT_EQ(meeting_ai_transcript_limit("llama"), 12000u);
  EXPECT_EQ(meeting_ai_transcript_limit("cloud"), 120000u);
  // A provider name that is not known gets the larger limit, so a new local provider has to be
  // added to the local ones to get the small limit.
  EXPECT_EQ(meeting_ai_transcript_limit("something-new"), 120000u);
}

TEST(MeetingAiContext, StoredLinesAreJoinedWithoutRosterAndCutAtTheLimitToo) {
  Meeting m = context_fixture();
  m.segments.clear();
  // Without segments the stored lines are the transcript. They already carry their speaker names,
  // so they are joined by newlines as they stand, with no times and no newline at the end.
  m.transcript_lines = {"Ana: " + kLongText, "Bo: yes"};
  auto context = build_meeting_ai_context(m);
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->ends_with("\n\nAna: " + kLongText + "\nBo: yes")) << *context;
  EXPECT_EQ(context->find("Participants"), std::string::npos);

  // A local model never gets more than its limit from stored lines either.
  m.transcript_lines.assign(1000, kLongText);
  MeetingAiContextOptions local;
  local.transcript_limit = 12000;
  context = build_meeting_ai_context(m, local);
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->ends_with(kMarker));
  // The limit covers the transcript alone; the 400 bytes leave room for the header and the marker.
  EXPECT_LT(context->size(), 12000u + 400);
}

TEST(MeetingAiContext, TooLittleContextAndTheEmptyMeeting) {
  struct Case {
    std::string transcript;
    std::optional<std::string> scratchpad;
    bool passes;
  };
  // `sixes` words of 6 letters, then words of 5, 30 in all, one space apart.
  const auto words30 = [](int sixes) {
    std::string out;
    for (int i = 0; i < 30; ++i) out += std::string(i ? " " : "") + std::string(i < sixes ? 6 : 5, 'w');
    return out;
  };
  const std::string w30 = words30(21);                // 200 characters
  const std::string c199 = words30(20);               // 199 characters
  // Cutting the last word with its space takes 6 characters away and the six letters glued to the
  // word before put them back, so only the word count falls below its limit.
  const std::string w29 = w30.substr(0, w30.rfind(' ')) + "wwwwww";  // 29 words, 200 characters
  // Both limits must be met, 30 words and 200 characters, counted over transcript and scratchpad
  // together. In the last case the two-byte letter makes 200 bytes out of 199 characters, so a
  // count of bytes would wrongly pass it.
  const std::vector<Case> cases = {
      {w30, std::nullopt, true},
      {"  " + w30 + "\n", std::nullopt, true},
      {c199, std::nullopt, false},
      {w29, std::nullopt, false},
      {w29, "more", true},  // scratchpad words count too
      {c199, "x", true},
      {"", w30, true},
      {"\xC3\xA9" + c199.substr(1), std::nullopt, false},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(bool(meeting_ai_check_enough_context(c.transcript, c.scratchpad)), c.passes) << c.transcript.size();
  auto refused = meeting_ai_check_enough_context("too short", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "Not enough meeting context was captured to generate a meaningful summary (2 words, 9 characters)."));

  // No segments, no stored lines and no scratchpad: this is an error of its own, not the
  // too-little-context refusal.
  Meeting m = context_fixture();
  m.segments.clear();
  auto empty = build_meeting_ai_context(m);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, kMeetingTranscriptEmptyError);

  // A scratchpad alone: its paragraph right after the header.
  EXPECT_EQ(meeting_ai_append_scratchpad("", w30), "User scratchpad notes (not spoken transcript):\n" + w30);
  // A blank transcript counts as none, so the blank lines that otherwise set the scratchpad apart
  // are left out, yet its own whitespace is kept.
  EXPECT_EQ(meeting_ai_append_scratchpad("  \n", w30), "  \nUser scratchpad notes (not spoken transcript):\n" + w30);
}

TEST(MeetingAiContext, SpeakerNamesAndLines) {
  // Labels count from 0 and names from 1, so speaker_3 becomes "Speaker 4" when its assigned name
  // is blank. The prefix matches in either case, and a label without a number after it is returned
  // unchanged.
  const SpeakerMap map = {{"speaker_2", "  Alex "}, {"speaker_3", "  "}};
  EXPECT_EQ(meeting_speaker_display_name("speaker_2", map), "Alex");
  EXPECT_EQ(meeting_speaker_display_name("speaker_3", map), "Speaker 4");
  EXPECT_EQ(meeting_speaker_display_name("SPEAKER_4", map), "Speaker 5");
  // The largest 32-bit number plus one: the sum must be made in a wider type, or it would wrap to
  // "Speaker 0".
  EXPECT_EQ(meeting_speaker_display_name("speaker_4294967295", map), "Speaker 4294967296");
  EXPECT_EQ(meeting_speaker_display_name("speaker_", map), "speaker_");
  EXPECT_EQ(meeting_speaker_display_name("speaker_x", map), "speaker_x");
  // 61999 ms is cut to 61 seconds, and the double space inside the text is kept.
  EXPECT_EQ(meeting_ai_transcript_line("Alex", seg("speaker_2", 61999, "hi  there")), "[61] Alex: hi  there\n");
  EXPECT_EQ(meeting_ai_language_preamble("auto"), "");
  EXPECT_TRUE(meeting_ai_language_preamble("de").starts_with("Output language: German. "));
}

}  // namespace
}  // namespace quelby::meeting
