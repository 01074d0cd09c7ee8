// Transcript corrections, exports and meeting notes over the bridge.
#include <gtest/gtest.h>

#include <filesystem>

#include "meeting/commands/commands_fixture.h"
#include "notes/store/notes_store.h"
#include "core/text.h"
#include "meeting/commands/transcript_export.h"
#include "support/fixture_reader.h"

namespace quelby::meeting {
namespace {

using test_commands::OJson;
using test_commands::cmd_seg;
namespace fs = std::filesystem;

// Corrections and exports go through the bridge with the commands started before each test. Tests
// save a record or fill the live state, change it by command, and read the result back from the
// store, the live lists, the events or an exported file that separate reader programs parse.
class TranscriptCommands : public test_commands::MeetingCommands {
protected:
  void SetUp() override { start_commands(); }
  // Returns the whole answer rather than its value, so a caller can look at either "ok" or
  // "error".
  OJson update(const std::string& id, std::uint64_t index, const std::string& text) {
    return call("update_meeting_segment_text", {{"meetingId", id}, {"segmentIndex", index}, {"newText", text}});
  }
};

TEST_F(TranscriptCommands, TheIndexCountsInDisplayOrderAndTheCorrectionLocksTheSegment) {
  // Stored order deliberately differs from display order: the latest segment comes first, and two
  // share the start 1000.
  Meeting m = store({cmd_seg("speaker_0", "late", 5000, 6000), cmd_seg("speaker_0", "system", 1000, 2000),
                     cmd_seg("You", "mic", 1000, 1500, "mic")});
  // Pairs of display index and stored position. At 1000 "mic" sorts before "system", so index 0 is
  // position 2 and index 1 is position 1; the segment at 5000 comes last, at position 0.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {{0, 2}, {1, 1}, {2, 0}};
  for (const auto& [index, position] : cases) {
    // The blanks and the tab around the text must be gone from the saved segment.
    EXPECT_TRUE(update(m.id, index, "  fixed " + std::to_string(index) + "\t")["ok"].is_null());
    auto saved = meetings().load(m.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->segments[position].text, "fixed " + std::to_string(index));
    EXPECT_EQ(saved->segments[position].assignment_state, SpeakerAssignmentState::Locked);
  }
  // Blank text is a valid correction that empties the segment. Index 0 still means position 2,
  // since the order rests on start and channel, not on the words.
  EXPECT_TRUE(update(m.id, 0, "   ")["ok"].is_null());
  EXPECT_EQ(meetings().load(m.id)->segments[2].text, "");
  // Three segments have the indices 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(update(m.id, 3, "x")["error"], "Segment not found");
  EXPECT_EQ(count_of("meeting-segments-updated"), 0u);  // not the current meeting
}

TEST_F(TranscriptCommands, ACorrectionReachesTheTranscriptLinesEverythingElseReads) {
  // Built by hand because this test needs transcript_lines that match the segments, in the same
  // stored order.
  Meeting m = meeting_history_new_record(MeetingMode::RecordProcessAfter, std::nullopt);
  m.status = MeetingStatus::Ready;
  m.segments = {cmd_seg("speaker_0", "we ship on friday", 4000, 6000), cmd_seg("You", "the numbers are good", 0, 2000, "mic")};
  m.transcript_lines = {"speaker_0: we ship on friday", "You: the numbers are good"};
  ASSERT_TRUE(meetings().save(m));
  // Display order puts the microphone segment first.
  EXPECT_TRUE(update(m.id, 1, "we ship on Monday")["ok"].is_null());
  const OJson loaded = ok("load_meeting", {{"meetingId", m.id}});
  EXPECT_EQ(loaded["transcript_lines"], (OJson{"speaker_0: we ship on Monday", "You: the numbers are good"}));
  EXPECT_EQ(loaded["segments"][0]["text"], "we ship on Monday");
  const OJson txt = ok("export_meeting_transcript", {{"format", "txt"}, {"meetingId", m.id}});
  EXPECT_NE(txt.get<std::string>().find("we ship on Monday"), std::string::npos);
  // A correction that reaches no segment leaves the lines as they were.
  EXPECT_EQ(update(m.id, 2, "x")["error"], "Segment not found");
  EXPECT_EQ(meetings().load(m.id)->transcript_lines, (std::vector<std::string>{"speaker_0: we ship on Monday", "You: the numbers are good"}));
}

TEST_F(TranscriptCommands, TheCurrentMeetingChangesInTheRecordAndLiveWithOneEvent) {
  Meeting m = store({cmd_seg("speaker_0", "stored", 0, 1000)});
  // Setting the id is enough to make the meeting current for a correction; the lifecycle is never
  // started here.
  meeting->current_meeting_id.set(m.id);
  // The live text differs from the stored one, so the two checks below prove separately that both
  // copies were changed.
  meeting->meeting_segments.set({cmd_seg("speaker_0", "live", 0, 1000)});
  EXPECT_TRUE(update(m.id, 0, "both")["ok"].is_null());
  EXPECT_EQ(meetings().load(m.id)->segments[0].text, "both");
  EXPECT_EQ(meeting->meeting_segments.get()[0].text, "both");
  // Two copies change but listeners hear of it once.
  ASSERT_EQ(count_of("meeting-segments-updated"), 1u);
  EXPECT_EQ(payloads("meeting-segments-updated")[0]["meeting_id"], m.id);
  // An unknown meeting while another is current changes nothing.
  EXPECT_EQ(update("01NOSUCHMEETING00000000000", 0, "no")["error"], "Segment not found");
  EXPECT_EQ(meeting->meeting_segments.get()[0].text, "both");
  // No id and no current meeting: the live list, the event's id empty.
  meeting->current_meeting_id.set(std::nullopt);
  EXPECT_TRUE(update("", 0, "live only")["ok"].is_null());
  EXPECT_EQ(payloads("meeting-segments-updated").back()["meeting_id"], "");
  // The record still holds the earlier text, so the last correction touched the live list alone.
  EXPECT_EQ(meetings().load(m.id)->segments[0].text, "both");
}

// Two raw labels for one person, the clock past 100 hours.
std::vector<TranscriptSegment> export_fixture_segments() {
  // 3723004 ms is 1 h 2 min 3 s and 4 ms, and 360000000 ms is exactly 100 h. The second segment
  // starts before the first, which shows whether an export sorts.
  return {cmd_seg("speaker_0", "Hello \"all\"", 3723004, 3725000), cmd_seg("You", "Hi.", 1000, 360000000, "mic"),
          cmd_seg("speaker_1", "Bye.", 360000000, 360001500)};
}

TEST_F(TranscriptCommands, EveryFormatIsWrittenByteForByte) {
  Meeting m = store(export_fixture_segments());
  // Both labels map to one name, so the participants must list Ana once although two raw labels
  // spoke.
  m.speaker_map = {{"speaker_0", "Ana"}, {"speaker_1", "Ana"}};
  ASSERT_TRUE(meetings().save(m));
  // The segments appear in stored order, with You at 00:00:01 after Ana at 01:02:03. The duration
  // is the latest end, 360001500 ms, cut to whole seconds: 100:00:01.
  const std::string md =
      "# Meeting Transcript\n\n**Duration:** 100:00:01\n**Participants:** Ana, You\n\n---\n\n"
      "**Ana** _01:02:03_\n\nHello \"all\"\n\n**You** _00:00:01_\n\nHi.\n\n**Ana** _100:00:00_\n\nBye.\n\n";
  // Subtitles keep the milliseconds after a comma, while Markdown and plain text drop them; hours
  // grow to three digits instead of wrapping.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"md", md},
      {"markdown", md},
      {"srt",
       "1\n01:02:03,004 --> 01:02:05,000\nAna: Hello \"all\"\n\n2\n00:00:01,000 --> 100:00:00,000\nYou: Hi.\n\n"
       "3\n100:00:00,000 --> 100:00:01,500\nAna: Bye.\n\n"},
      {"txt", "[01:02:03] Ana: Hello \"all\"\n[00:00:01] You: Hi.\n[100:00:00] Ana: Bye.\n"},
      {"json",
       "{\n  \"duration_ms\": 360001500,\n  \"speakers\": [\n    \"Ana\",\n    \"You\"\n  ],\n  \"segments\": [\n"
       "    {\n      \"speaker\": \"Ana\",\n      \"text\": \"Hello \\\"all\\\"\",\n      \"start_ms\": 3723004,\n"
       "      \"end_ms\": 3725000\n    },\n    {\n      \"speaker\": \"You\",\n      \"text\": \"Hi.\",\n"
       "      \"start_ms\": 1000,\n      \"end_ms\": 360000000\n    },\n    {\n      \"speaker\": \"Ana\",\n"
       "      \"text\": \"Bye.\",\n      \"start_ms\": 360000000,\n      \"end_ms\": 360001500\n    }\n  ]\n}"},
  };
  for (const auto& [format, want] : cases) {
    EXPECT_EQ(ok("export_meeting_transcript", {{"format", format}, {"meetingId", m.id}}), want) << format;
  }
  // Format names are matched exactly: neither upper case nor a leading blank is forgiven, and the
  // message repeats the name as given.
  for (const std::string bad : {"MD", " md", "pdf"}) {
    EXPECT_EQ(error("export_meeting_transcript", {{"format", bad}, {"meetingId", m.id}}), "Unsupported export format: " + bad);
  }
  Meeting empty = store();
  // "pdf" is unsupported too, yet the empty transcript is what gets reported, so that check comes
  // first.
  EXPECT_EQ(error("export_meeting_transcript", {{"format", "pdf"}, {"meetingId", empty.id}}),
            "No meeting transcript to export.");
  EXPECT_EQ(error("export_meeting_transcript", {{"format", "md"}, {"meetingId", "01NOSUCHMEETING00000000000"}}),
            "Meeting '01NOSUCHMEETING00000000000' not found");
}

// Segments edited to hold blank lines, lines that read as a cue's number
// and timing, and a speaker renamed with a line break: pysrt and srt each
// still read one cue per segment, and the text still has one line per
// segment (Python's own line splitting).
TEST_F(TranscriptCommands, SubtitlesAndTextKeepOneCuePerSegmentAndOneLineEach) {
  // Starts rise from 1000 to 9000, so here the display indices given to update are also the stored
  // positions.
  Meeting m = store({cmd_seg("speaker_0", "x", 1000, 2000), cmd_seg("speaker_1", "Short.", 3000, 4000),
                     cmd_seg("You", "y", 5000, 6000, "mic"), cmd_seg("speaker_1", "z", 7000, 8000),
                     cmd_seg("speaker_1", "w", 9000, 10000)});
  // The line break in the name must become a blank, or "Lee" would begin a line of its own in the
  // subtitles and in the text.
  EXPECT_TRUE(ok("assign_meeting_speaker", {{"rawLabel", "speaker_0"}, {"friendlyName", "Ann\nLee"}, {"meetingId", m.id}})
                  .is_null());
  EXPECT_TRUE(update(m.id, 0, "Para one\n\nPara two")["ok"].is_null());
  // CRLF, a line holding only blanks, U+2028 and a run of line feeds: each run has to shrink to a
  // single blank, giving "Line one Line two end".
  EXPECT_TRUE(update(m.id, 2, "Line one\r\n  \r\nLine\u2028two\n\n\nend")["ok"].is_null());
  // Lone CRs, VTs and FFs: each a line end to readers that split lines, two
  // of them a blank line that would end a cue.
  EXPECT_TRUE(update(m.id, 3, "one\rtwo\r\rthree\v\vfour\f\ffive\vsix\fseven")["ok"].is_null());
  // A cue forged inside a text: its number and timing on lines of their own.
  EXPECT_TRUE(update(m.id, 4, "see you\n99\n00:00:01,000 --> 00:00:02,000\nforged")["ok"].is_null());

  const fs::path srt = home.root() / "talk.srt";
  test::write_file(srt, ok("export_meeting_transcript", {{"format", "srt"}, {"meetingId", m.id}}).get<std::string>());
  // The forged number and timing must end up inside cue 5 as ordinary words. A sixth cue would
  // mean that a segment's text had broken out of its own.
  const auto cues = nlohmann::json::parse(R"([
      {"index": 1, "start": 1000, "end": 2000, "text": "Ann Lee: Para one Para two"},
      {"index": 2, "start": 3000, "end": 4000, "text": "speaker_1: Short."},
      {"index": 3, "start": 5000, "end": 6000, "text": "You: Line one Line two end"},
      {"index": 4, "start": 7000, "end": 8000, "text": "speaker_1: one two three four five six seven"},
      {"index": 5, "start": 9000, "end": 10000, "text": "speaker_1: see you 99 00:00:01,000 --> 00:00:02,000 forged"}])");
  const auto read = test::read_with_fixture("read_srt.py", srt);
  // Two independent parsers have to agree, since each has its own way of deciding where a cue
  // ends.
  EXPECT_EQ(read["pysrt"], cues);
  EXPECT_EQ(read["srt"], cues);

  const fs::path txt = home.root() / "talk.txt";
  test::write_file(txt, ok("export_meeting_transcript", {{"format", "txt"}, {"meetingId", m.id}}).get<std::string>());
  // Python's splitlines also breaks at VT, FF and U+2028, so any of these left in a text would
  // give more than five lines here.
  EXPECT_EQ(test::read_with_fixture("read_lines.py", txt),
            (nlohmann::json{"[00:00:01] Ann Lee: Para one Para two", "[00:00:03] speaker_1: Short.",
                            "[00:00:05] You: Line one Line two end", "[00:00:07] speaker_1: one two three four five six seven",
                            "[00:00:09] speaker_1: see you 99 00:00:01,000 --> 00:00:02,000 forged"}));
}

// What a Markdown viewer shows (python3-markdown): names and words exactly as
// spoken or typed, however much of them looks like Markdown. Speaker names
// stay bold and on one line, a segment's lines and paragraphs stay.
TEST_F(TranscriptCommands, MarkdownReadsBackAsTheWordsThemselves) {
  // Nearly every line opens with something Markdown would take for a block. The four blanks before
  // "not code" would make a code block in some places; the words must survive, though the
  // indentation does not.
  Meeting m = store({cmd_seg("speaker_0",
                             "# not a heading\n> not a quote\n- not a list\n+ nor this\n1. not ordered\n2) nor this\n"
                             "    not code\n---\n===\n~~~\n<div>raw</div>\n&amp; stays &amp; &#35; &#x41; and Q&A",
                             1000, 2000),
                     cmd_seg("speaker_1", "a *b* _c_ `d` **e** [l](u) ![i](j) \\ end\\\n\n\n"
                                          "second paragraph, speaker_0 said\r\nand a CR\rline  ",
                             3000, 4000),
                     cmd_seg("You", "3.5 million\n-5 degrees", 5000, 6000, "mic")});
  // A paragraph break inside a name would end the bold text, so it becomes one blank, and the
  // outer blanks of the second name are dropped.
  m.speaker_map = {{"speaker_0", "Dr. \u00dcn\u00ef\n\nSmith *PhD*"}, {"speaker_1", "  _Lee_ [x](y) <b> "}};
  ASSERT_TRUE(meetings().save(m));
  const std::string md = ok("export_meeting_transcript", {{"format", "md"}, {"meetingId", m.id}}).get<std::string>();
  const fs::path file = home.root() / "talk.md";
  test::write_file(file, md);
  // The shape the reader script reports for a block: its tag, its visible text, and the parts
  // shown bold and italic.
  const auto block = [](const std::string& tag, const std::string& text, std::vector<std::string> bold = {},
                        std::vector<std::string> italic = {}) {
    return nlohmann::json{{"tag", tag}, {"text", text}, {"bold", bold}, {"italic", italic}};
  };
  const std::string ana = "Dr. \u00dcn\u00ef Smith *PhD*";
  const std::string lee = "_Lee_ [x](y) <b>";
  // The duration is the last end, 6000 ms. The blank lines in the second segment make two
  // paragraphs, its lone CR becomes a line break, and the blanks at its end disappear.
  EXPECT_EQ(test::read_with_fixture("read_markdown.py", file),
            (nlohmann::json{
                block("h1", "Meeting Transcript"),
                block("p", "Duration: 00:00:06\nParticipants: " + ana + ", " + lee + ", You", {"Duration:", "Participants:"}),
                block("hr", ""),
                block("p", ana + " 00:00:01", {ana}, {"00:00:01"}),
                block("p", "# not a heading\n> not a quote\n- not a list\n+ nor this\n1. not ordered\n2) nor this\n"
                           "not code\n---\n===\n~~~\n<div>raw</div>\n&amp; stays &amp; &#35; &#x41; and Q&A"),
                block("p", lee + " 00:00:03", {lee}, {"00:00:03"}),
                block("p", "a *b* _c_ `d` **e** [l](u) ![i](j) \\ end\\"),
                block("p", "second paragraph, speaker_0 said\nand a CR\nline"),
                block("p", "You 00:00:05", {"You"}, {"00:00:05"}),
                block("p", "3.5 million\n-5 degrees"),
            }));
  // Only what needs it is escaped: a word's underscore, a number and an "&"
  // that is no reference stay.
  EXPECT_NE(md.find("speaker_0 said"), std::string::npos) << md;
  // Escaping every character would look the same in a viewer, so the exported source itself is
  // searched for text left bare.
  EXPECT_NE(md.find(" Q&A\n"), std::string::npos) << md;
  EXPECT_NE(md.find("\n3.5 million\n"), std::string::npos) << md;
}

// Every block and inline marker of CommonMark and GFM, at a paragraph's
// start, at a line's start inside one and inside a line, read back by
// markdown-it (CommonMark, and GFM with its tables and strikethrough) and
// by Python-Markdown: each reader shows the words as they were spoken.
TEST_F(TranscriptCommands, EveryMarkdownMarkerReadsBackAsWrittenInEveryViewer) {
  // The readers need markdown-it installed; without it this test is skipped with the reason, and
  // the Python-Markdown test above still runs.
  if (const auto missing = test::markdown_it_missing()) GTEST_SKIP() << *missing;
  // Near misses stand beside real markers: CommonMark allows a list number at most nine digits, so
  // "123456789. " opens a list and "1234567890. " does not. An escape too many shows up as surely
  // as one too few.
  const std::vector<std::string> markers = {
      "#", "# ", "###### x", ">", "> ", "-", "- ", "+ ", "* ", "1. ", "1) ", "2) ", "123456789. ", "1234567890. ",
      "07700900123. ", "07700900123) ", "07700900123.", "---", "***", "___", "- - -", "===", "```", "~~~",
      "<div>", "<b>", "</p>", "<!-- c -->", "<http://a.b>", "[a](b)", "![i](j)", "[r]: /url", "[^1]", "- [ ] task",
      "*x*", "_x_", "**x**", "__x__", "`x`", "``x``", "~~x~~", "~x~", "| a | b |", "a | b", "|", "&amp;", "&#38",
      "&#8", "&#x41", "&#38;", "&copy", "&copy;", "&", "\\", "x\\", "\\*", "!", "(x)", "{x}", "-->", "$x$"};
  // Several lines that make one block only together.
  const std::vector<std::string> blocks = {
      "| a | b |\n|---|---|\n| c | d |", "a | b\n--- | ---\nc | d", "Title\n===", "Title\n---",
      "```\ncode\n```", "~~~\ncode\n~~~", "- one\n- two", "1. one\n2. two", "> quoted\n> more",
      "<div>\nraw\n</div>", "[r]: /url\n[r]", "Term\n: definition"};
  // Four texts per marker, because the same characters can mean different things at a paragraph's
  // start, at a line's start and within a line.
  std::vector<std::string> texts;
  for (const auto& m : markers) {
    texts.push_back(m + " words");                // a paragraph's start
    texts.push_back("before\n" + m + " words");   // a line's start inside one
    texts.push_back("before\n\n" + m + " words");  // after a blank line
    texts.push_back("a " + m + " b");             // inside a line
  }
  texts.insert(texts.end(), blocks.begin(), blocks.end());
  std::vector<TranscriptSegment> segments;
  // One segment per text with starts a second apart, so the clock in a failing block leads back to
  // its text: 00:01:15 is index 75.
  for (std::size_t i = 0; i < texts.size(); ++i)
    segments.push_back(cmd_seg("speaker_0", texts[i], i * 1000, i * 1000 + 500));
  Meeting m = store(segments);
  const std::string md = ok("export_meeting_transcript", {{"format", "md"}, {"meetingId", m.id}}).get<std::string>();
  const fs::path file = home.root() / "markers.md";
  test::write_file(file, md);

  const auto block = [](const std::string& text, std::vector<std::string> bold = {},
                        std::vector<std::string> italic = {}) {
    return nlohmann::json{{"tag", "p"}, {"text", text}, {"bold", bold}, {"italic", italic}};
  };
  // The expected blocks are worked out from the texts themselves, without any Markdown parser: a
  // speaker line, then the paragraphs.
  std::vector<nlohmann::json> want;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Uses the exporter's own clock function, so this test checks how the clock is marked up, not
    // how it is computed; the byte-for-byte test covers that.
    const std::string clock = meeting_export_clock(i * 1000);
    want.push_back(block("speaker_0 " + clock, {"speaker_0"}, {clock}));
    // The paragraphs as written, each line without blanks at its ends.
    std::string paragraph;
    std::size_t from = 0;
    const std::string& t = texts[i];
    // The bound is inclusive so that a text ending in a line break still yields its empty last
    // line; from = end + 1 then passes the size and ends the loop.
    while (from <= t.size()) {
      // find answers npos on the last line, and min turns that into the text's end, so from = end
      // + 1 can't overflow.
      const std::size_t end = std::min(t.find('\n', from), t.size());
      const std::string line(core::text::trim(std::string_view(t).substr(from, end - from)));
      // A blank line closes the paragraph, and a second one in a row adds nothing because the
      // collected text is already empty.
      if (line.empty()) {
        if (!paragraph.empty()) want.push_back(block(paragraph));
        paragraph.clear();
      } else {
        paragraph += (paragraph.empty() ? "" : "\n") + line;
      }
      from = end + 1;
    }
    // The last paragraph has no blank line after it, so it is added here.
    if (!paragraph.empty()) want.push_back(block(paragraph));
  }
  // Cuts off the three blocks that open each export. If a reader returned something other than an
  // array, the result is empty and the size check fails instead of the indexing.
  const auto body_of = [](const nlohmann::json& read) {
    std::vector<nlohmann::json> out;
    // The heading, the duration and participants, the rule.
    for (std::size_t i = 3; read.is_array() && i < read.size(); ++i) out.push_back(read[i]);
    return out;
  };
  const std::vector<std::pair<std::string, nlohmann::json>> readers = {
      {"markdown-it CommonMark", test::read_with_markdown_it("commonmark", file)},
      {"markdown-it GFM", test::read_with_markdown_it("gfm", file)},
      {"Python-Markdown", test::read_with_fixture("read_markdown.py", file)},
  };
  for (const auto& [name, read] : readers) {
    const auto got = body_of(read);
    // EXPECT rather than ASSERT: after a wrong count the loop still shows which block went wrong,
    // and the other readers still run.
    EXPECT_EQ(got.size(), want.size()) << name;
    // Up to the first block that differs: a block read as two shifts the rest.
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
      EXPECT_EQ(got[i], want[i]) << name << ", block " << i;
      if (got[i] != want[i]) break;
    }
  }
}

TEST_F(TranscriptCommands, TheLiveTranscriptExportsWithTheLiveSpeakerNames) {
  // Nothing is stored, and the null meetingId below selects the live segments; the name must then
  // come from the live speaker map, not from a record.
  meeting->meeting_segments.set({cmd_seg("speaker_0", "Live words", 0, 2000)});
  meeting->meeting_speaker_names.set({{"speaker_0", "Cleo"}});
  EXPECT_EQ(ok("export_meeting_transcript", {{"format", "txt"}, {"meetingId", nullptr}}), "[00:00:00] Cleo: Live words\n");
}

TEST_F(TranscriptCommands, SavingWritesTheTrimmedPathAndReportsWhatStopsIt) {
  Meeting m = store(export_fixture_segments());
  const fs::path out = home.root() / "out.txt";
  // The meeting doesn't exist either, yet the path is what gets reported, so an unusable path is
  // refused before the meeting is looked up.
  EXPECT_EQ(error("save_meeting_transcript", {{"format", "txt"}, {"path", "   "}, {"meetingId", "01NOSUCHMEETING00000000000"}}),
            "Export path cannot be empty.");
  // The path is padded on both sides; the file must appear at the trimmed path.
  EXPECT_TRUE(ok("save_meeting_transcript", {{"format", "txt"}, {"path", "  " + out.string() + " "}, {"meetingId", m.id}})
                  .is_null());
  // Saving and exporting must give the same bytes, so the save may add no line break or marker of
  // its own.
  EXPECT_EQ(test::read_file(out), ok("export_meeting_transcript", {{"format", "txt"}, {"meetingId", m.id}}));
  // The parent folder is missing and is not created; the answer is the system's message for the
  // failure.
  EXPECT_EQ(error("save_meeting_transcript",
                  {{"format", "txt"}, {"path", (home.root() / "missing" / "out.txt").string()}, {"meetingId", m.id}}),
            "No such file or directory");
  EXPECT_EQ(error("save_meeting_transcript", {{"format", "txt"}, {"path", home.root().string()}, {"meetingId", m.id}}),
            "Is a directory");
}

TEST_F(TranscriptCommands, TheTranscriptNoteJoinsTheLinesAndTagsTheApp) {
  // No lines have been set yet, so there is nothing to make a note from.
  EXPECT_EQ(error("save_meeting_transcript_note"), "No meeting transcript is available yet.");
  meeting->meeting_transcript_lines.set({"First line of the meeting", "Second line"});
  meeting->meeting_detected_app.set("Zoom");
  // A blank title counts as none, and the title is made from the first transcript line behind
  // "Meeting: ".
  OJson note = ok("save_meeting_transcript_note", {{"title", "   "}});
  EXPECT_EQ(note["content"], "First line of the meeting\n\nSecond line");
  EXPECT_EQ(note["title"], "Meeting: First line of the meeting");
  EXPECT_EQ(note["tags"], OJson::array({"meeting", "Zoom"}));
  // No current meeting was set, so the note is linked to none.
  EXPECT_TRUE(note["meeting_id"].is_null());
  meeting->meeting_detected_app.set(std::nullopt);
  // A title that is given is taken without the "Meeting: " prefix, and a blank notebookId falls
  // back to "default".
  note = ok("save_meeting_transcript_note", {{"title", "Kept"}, {"notebookId", "  "}});
  EXPECT_EQ(note["title"], "Kept");
  // Without a detected app the second tag is left out rather than written empty.
  EXPECT_EQ(note["tags"], OJson::array({"meeting"}));
  EXPECT_EQ(note["notebook_id"], "default");
}

TEST_F(TranscriptCommands, TheCuratedNoteAndTheScratchpadContext) {
  // With no meeting the context still answers with all three keys, the unknown ones as null.
  EXPECT_EQ(ok("scratchpad_meeting_context").dump(), R"({"active":false,"meeting_id":null,"app":null})");
  Meeting m = store();
  OJson args = {{"meetingId", m.id}, {"sectionKind", "Summary"}, {"body", "text"}, {"forceOverwrite", false}};
  // Section kinds are matched with their case: "Summary" is refused and "summary" accepted below.
  EXPECT_EQ(error("save_meeting_curated_note", args), "Unknown section kind: Summary");
  args.erase("forceOverwrite");
  // The kind is put right first, so the missing forceOverwrite is what remains to complain about;
  // it is required and has no default.
  args["sectionKind"] = "summary";
  EXPECT_NE(error("save_meeting_curated_note", args).find("invalid args `forceOverwrite`"), std::string::npos);
  args["forceOverwrite"] = false;
  const OJson saved = ok("save_meeting_curated_note", args);
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  // Collected by iteration, so this fixes the order of the answer's keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"note_id", "section_kind", "note_title", "was_user_edited", "saved"}));
  EXPECT_EQ(saved["saved"], true);
  // One event after three calls: the two refused ones announced nothing.
  EXPECT_EQ(count_of("note-list-updated"), 1u);
  meeting->current_meeting_id.set(m.id);
  meeting->meeting_detected_app.set("Teams");
  // "active" follows the lifecycle, not the id: a current meeting is set here, but none has been
  // started.
  EXPECT_EQ(ok("scratchpad_meeting_context").dump(), R"({"active":false,"meeting_id":")" + m.id + R"(","app":"Teams"})");
}

}  // namespace
}  // namespace quelby::meeting
