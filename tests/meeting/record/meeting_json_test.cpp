/*
 * Pins how a meeting record is read from JSON, written back, and turned into the value used for
 * syncing. Most tests go from raw text through meeting_from_json to a Meeting and back through
 * meeting_to_json, comparing with fixed texts byte for byte. Two tables of cases mark the border
 * between odd shapes that still read and faults that refuse the whole record. The sync tests start
 * from the full sample, convert it to a JSON value and back, and compare fingerprints of that
 * value.
 */
#include "meeting/record/meeting_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/siphash.h"

namespace quelby::meeting {
namespace {

// What the three-key record from minimal() becomes when saved. The comparison is exact, so the
// order of the 34 keys, the two-space indent, 0.0 for minutes against 0 for credits, and the
// absence of a final line break all belong to the format.
const char* const kMinimalSaved = R"({
  "id": "m1",
  "title": "T",
  "detected_app": null,
  "mode": "record_process_after",
  "status": "ready",
  "started_at": "2026-01-01T00:00:00Z",
  "ended_at": null,
  "duration_ms": 0,
  "cost": {
    "cloud_stt_minutes": 0.0,
    "premium_realtime_minutes": 0.0,
    "llm_credits": 0
  },
  "segments": [],
  "speaker_map": {},
  "audio_mic_path": null,
  "audio_system_path": null,
  "ai_conversation_id": null,
  "transcript_lines": [],
  "canonical_note_id": null,
  "name_source": "auto",
  "note_title_user_edited": false,
  "calendar_event_id": null,
  "calendar_event_summary": null,
  "ai_section_baselines": {},
  "suggested_title": null,
  "suggested_title_source": null,
  "naming_banner_dismissed": false,
  "meeting_language": null,
  "ai_chat_history": [],
  "ai_draft": null,
  "ai_drafts": [],
  "speaker_pass_pending": false,
  "calendar_organizer": null,
  "calendar_attendees": [],
  "calendar_event_start": null,
  "calendar_event_end": null,
  "calendar_event_description": null
})";

// Every field set, maps in sorted order so the text comes back byte for byte.
const char* const kFull = R"({
  "id": "01J8Z3Q4W5E6R7T8Y9V0A1B2C3",
  "title": "Zoom 2026-03-04",
  "detected_app": "Zoom",
  "mode": "live_realtime",
  "status": "speaker_cleanup",
  "started_at": "2026-03-04T09:00:00Z",
  "ended_at": "2026-03-04T10:00:00Z",
  "duration_ms": 3600000,
  "cost": {
    "cloud_stt_minutes": 1.5,
    "premium_realtime_minutes": 60.0,
    "llm_credits": 4294967295
  },
  "segments": [
    {
      "text": "Grüße \"quoted\"\ttab\u0001",
      "speaker": "speaker_0",
      "start_ms": 0,
      "end_ms": 18446744073709551615,
      "channel": "system",
      "assignment_state": "locked",
      "wall_clock_iso": "2026-03-04T09:00:02.500Z",
      "sequence_id": 7
    },
    {
      "text": "b",
      "speaker": "me",
      "start_ms": 5,
      "end_ms": 6,
      "channel": "mic",
      "assignment_state": null,
      "wall_clock_iso": null,
      "sequence_id": null
    }
  ],
  "speaker_map": {
    "speaker_0": "Alice",
    "speaker_1": "Bob"
  },
  "audio_mic_path": "/m/mic.wav",
  "audio_system_path": "/m/system.wav",
  "ai_conversation_id": "01J8Z3Q4W5E6R7T8Y9V0A1B2C4",
  "transcript_lines": [
    "line one",
    ""
  ],
  "canonical_note_id": "note-1",
  "name_source": "user",
  "note_title_user_edited": true,
  "calendar_event_id": "ev",
  "calendar_event_summary": "Standup",
  "ai_section_baselines": {
    "action-items": "x",
    "summary": "y"
  },
  "suggested_title": "Weekly",
  "suggested_title_source": "llm",
  "naming_banner_dismissed": true,
  "meeting_language": "de",
  "ai_chat_history": [
    {
      "role": "user",
      "content": "hi"
    }
  ],
  "ai_draft": {
    "content": "draft",
    "kind": "email"
  },
  "ai_drafts": [
    {
      "content": "d2",
      "kind": "notes"
    }
  ],
  "speaker_pass_pending": true,
  "calendar_organizer": "org@example.com",
  "calendar_attendees": [
    {
      "name": "A",
      "email": null
    }
  ],
  "calendar_event_start": -5,
  "calendar_event_end": 9223372036854775807,
  "calendar_event_description": "desc"
})";

// A record in the array form with all 34 values.
const std::string kArray34 =
    R"(["m1","T",null,"local_only","failed","x",null,0,[0,0,0],[],{},null,null,null,[],null,"auto",false,null,null,{},null,null,false,null,[],null,[],false,null,[],null,null,null])";

// The extra text goes in just before the closing brace, so it has to begin with a comma, as in
// ,"duration_ms":1.
std::string minimal(const std::string& extra = "") {
  return R"({"id":"m1","title":"T","started_at":"2026-01-01T00:00:00Z")" + extra + "}";
}

// Parses and dumps with the ordered type, which keeps members as they stand in the text. The plain
// json type would sort the keys, and the result would no longer match the writer's order.
std::string without_white_space(const std::string& text) {
  // Good enough for kFull: its strings hold no blanks that matter here.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  return j.dump();
}

TEST(MeetingJson, MinimalRecordTakesTheDefaultsAndSavesAllKeys) {
  auto m = meeting_from_json(minimal());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->mode, MeetingMode::RecordProcessAfter);
  EXPECT_EQ(m->status, MeetingStatus::Ready);
  EXPECT_EQ(m->name_source, MeetingNameSource::Auto);
  // Keys that were absent are written out with their defaults, so a saved file names every field.
  EXPECT_EQ(meeting_to_json(*m, MeetingJsonLayout::Pretty), kMinimalSaved);
}

TEST(MeetingJson, FullRecordReadsAndWritesBackToTheSameText) {
  auto m = meeting_from_json(kFull);
  ASSERT_TRUE(m) << m.error().message;
  // The sample holds values at the edge of their types: this is the largest 32-bit count, and the
  // first segment ends at the largest 64-bit one, which a detour through a double would change.
  EXPECT_EQ(m->cost.llm_credits, 4294967295u);
  // Calendar times are signed, so moments before the epoch survive.
  EXPECT_EQ(m->calendar_event_start, -5);
  EXPECT_EQ(m->segments[0].assignment_state, SpeakerAssignmentState::Locked);
  // The sample also has a quote, a tab, a control character and umlauts. The first three must come
  // back escaped as they were, the umlauts as plain UTF-8.
  EXPECT_EQ(meeting_to_json(*m, MeetingJsonLayout::Pretty), kFull);
  // The reply form: the same members in the same order, no white space.
  EXPECT_EQ(meeting_to_json(*m, MeetingJsonLayout::Compact), without_white_space(kFull));
}

TEST(MeetingJson, SegmentWithOnlyRequiredKeysGetsNullsOnSave) {
  auto m = meeting_from_json(
      minimal(R"(,"segments":[{"text":"t","speaker":"s","start_ms":1,"end_ms":2,"channel":"mic","extra":{"x":1}}])"));
  ASSERT_TRUE(m) << m.error().message;
  const auto text = meeting_to_json(*m, MeetingJsonLayout::Compact);
  // Optional keys the input left out are written as null instead of being omitted.
  EXPECT_NE(text.find(R"("channel":"mic","assignment_state":null,"wall_clock_iso":null,"sequence_id":null})"),
            std::string::npos);
  // Unknown keys are accepted on reading but not kept, so a load followed by a save drops them.
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

// Shapes a strict reader might refuse but this one has to accept. The loop only asks that they
// read; the lines after it check the values for the shapes where a wrong reading could go
// unnoticed.
TEST(MeetingJson, LenientShapesThatStillRead) {
  struct Case {
    const char* name;
    std::string text;
  };
  // In the array form the values stand in the order of the saved keys. Trailing ones may be left
  // out as long as the list reaches started_at, the sixth and last required value.
  const Case cases[] = {
      {"unknown keys anywhere", minimal(R"(,"future":[1,{"a":2}],"cost":{"other":true})")},
      {"null counters read 0", minimal(R"(,"cost":{"cloud_stt_minutes":null,"llm_credits":null})")},
      {"integer minutes", minimal(R"(,"cost":{"cloud_stt_minutes":3})")},
      {"ai_draft null", minimal(R"(,"ai_draft":null)")},
      {"repeated map key keeps the last", minimal(R"(,"speaker_map":{"a":"1","a":"2"})")},
      {"enumeration as object", minimal(R"(,"status":{"queued":null})")},
      {"white space after", minimal() + " \n\t "},
      {"array form", R"(["m1","T",null,"local_only","failed","2026-01-01T00:00:00Z"])"},
      {"cost as array", minimal(R"(,"cost":[1.0,2.0])")},
      {"array form with all values", kArray34},
  };
  for (const auto& c : cases) {
    auto m = meeting_from_json(c.text);
    EXPECT_TRUE(m) << c.name << ": " << (m ? "" : m.error().message);
  }
  // In a map the later entry wins, whereas a field of the record given twice is refused, as the
  // fault table shows for the title.
  EXPECT_EQ(meeting_from_json(minimal(R"(,"speaker_map":{"a":"1","a":"2"})"))->speaker_map.at("a"), "2");
  // An enumeration may also come as an object whose single key is the name and whose value is
  // null.
  EXPECT_EQ(meeting_from_json(minimal(R"(,"status":{"queued":null})"))->status, MeetingStatus::Queued);
  auto arr = meeting_from_json(R"(["m1","T",null,"local_only","failed","2026-01-01T00:00:00Z"])");
  EXPECT_EQ(arr->mode, MeetingMode::LocalOnly);
  EXPECT_EQ(arr->status, MeetingStatus::Failed);
  // A cost array is read by position: the second number is the premium minutes, and the missing
  // third leaves the credits at their default.
  EXPECT_EQ(meeting_from_json(minimal(R"(,"cost":[1.0,2.0])"))->cost.premium_realtime_minutes, 2.0);
}

TEST(MeetingJson, FaultsMakeTheRecordUnreadable) {
  // A complete, valid segment. The last case cuts off its closing brace and adds an unknown
  // assignment_state, so that value is the only thing wrong with it.
  const std::string seg_ok = R"({"text":"t","speaker":"s","start_ms":1,"end_ms":2,"channel":"mic"})";
  struct Case {
    const char* name;
    std::string text;
  };
  // Many cases sit one step past something that is accepted: 4294967296 is one above the credits
  // in the full sample, the event start is one above the largest signed 64-bit number, and the
  // surplus element is a 35th value. 1.0 and 1e3 are whole numbers but written as floats, which an
  // integer field refuses. A null is fine for a minute counter, yet not for the segment list, a
  // boolean or a required string.
  const Case cases[] = {
      {"not JSON", "{nope"},
      {"truncated", std::string(kFull).substr(0, 400)},
      {"trailing data", minimal() + " {}"},
      {"not an object", "\"m1\""},
      {"missing id", R"({"title":"T","started_at":"x"})"},
      {"missing started_at", R"({"id":"m1","title":"T"})"},
      {"title twice", R"({"id":"m1","title":"T","title":"U","started_at":"x"})"},
      {"counter twice", minimal(R"(,"cost":{"llm_credits":1,"llm_credits":2})")},
      {"key twice in a segment", minimal(R"(,"segments":[{"text":"t","text":"u","speaker":"s","start_ms":1,"end_ms":2,"channel":"mic"}])")},
      {"status of another case", minimal(R"(,"status":"Ready")")},
      {"mode with hyphens", minimal(R"(,"mode":"live-realtime")")},
      {"negative duration", minimal(R"(,"duration_ms":-1)")},
      {"fraction for an integer", minimal(R"(,"duration_ms":1.5)")},
      {"1.0 for an integer", minimal(R"(,"duration_ms":1.0)")},
      {"exponent for an integer", minimal(R"(,"duration_ms":1e3)")},
      {"credits past 32 bits", minimal(R"(,"cost":{"llm_credits":4294967296})")},
      {"credits as float", minimal(R"(,"cost":{"llm_credits":1.0})")},
      {"segments null", minimal(R"(,"segments":null)")},
      {"segment missing channel", minimal(R"(,"segments":[{"text":"t","speaker":"s","start_ms":1,"end_ms":2}])")},
      {"null for a required string", minimal(R"(,"segments":[{"text":null,"speaker":"s","start_ms":1,"end_ms":2,"channel":"mic"}])")},
      {"map value not a string", minimal(R"(,"speaker_map":{"a":1})")},
      {"null boolean", minimal(R"(,"speaker_pass_pending":null)")},
      {"event start past i64", minimal(R"(,"calendar_event_start":9223372036854775808)")},
      {"draft missing kind", minimal(R"(,"ai_draft":{"content":"c"})")},
      {"surplus array element", kArray34.substr(0, kArray34.size() - 1) + R"(,"surplus"])"},
      {"short array", R"(["m1","T"])"},
      {"assignment unknown", minimal(R"(,"segments":[)" + seg_ok.substr(0, seg_ok.size() - 1) + R"(,"assignment_state":"sure"}])")},
  };
  for (const auto& c : cases) {
    auto m = meeting_from_json(c.text);
    // Ends the test at the first text that reads after all, because the lines below ask for an
    // error that would not be there.
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, core::ErrorKind::Parse) << c.name;
    EXPECT_FALSE(m.error().message.empty()) << c.name;
  }
  // The message quotes the value it refused, so the offending word can be found in the file.
  EXPECT_NE(meeting_from_json(minimal(R"(,"status":"Ready")")).error().message.find("Ready"), std::string::npos);
}

// JSON has no way to write NaN or infinity. Writing null keeps the file valid, and since a null
// counter reads as 0, the record can still be loaded; the odd value itself is lost.
TEST(MeetingJson, NonFiniteCountersAreWrittenAsNullAndReadBackAsZero) {
  Meeting m;
  m.id = "m";
  m.title = "t";
  m.started_at = "s";
  m.cost.cloud_stt_minutes = std::numeric_limits<double>::quiet_NaN();
  m.cost.premium_realtime_minutes = std::numeric_limits<double>::infinity();
  const auto text = meeting_to_json(m, MeetingJsonLayout::Compact);
  EXPECT_NE(text.find(R"("cost":{"cloud_stt_minutes":null,"premium_realtime_minutes":null,"llm_credits":0})"),
            std::string::npos);
  auto back = meeting_from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->cost.cloud_stt_minutes, 0.0);
}

TEST(MeetingJson, TwentyMegabyteRecordReads) {
  // 20 times 2 to the 20th, or 20971520 bytes, in a single string, so neither the total size nor
  // the length of one line may run into a limit.
  std::string big(20u << 20, 'x');
  auto m = meeting_from_json(minimal(R"(,"transcript_lines":[")" + big + R"("])"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->transcript_lines.at(0).size(), big.size());
}

// Segments sort by start time first: the one at 5 leads although its sequence number is 9. At an
// equal start, those without a number come before numbered ones, and the numbered ones follow in
// rising order.
TEST(MeetingJson, SegmentOrder) {
  auto seg = [](std::uint64_t start, std::optional<std::uint64_t> seq, std::string text) {
    TranscriptSegment s;
    s.start_ms = start;
    s.sequence_id = seq;
    s.text = std::move(text);
    return s;
  };
  std::vector<TranscriptSegment> list = {seg(10, 2, "c"), seg(10, std::nullopt, "a"), seg(10, 1, "b"),
                                         seg(5, 9, "first"), seg(10, 2, "d"), seg(10, std::nullopt, "a2")};
  // The sort has to be stable. "a" and "a2" are equal to the comparison, as are "c" and "d", and
  // such pairs must keep the order in which they were added.
  std::stable_sort(list.begin(), list.end(), transcript_segment_precedes);
  std::string order;
  for (const auto& s : list) order += s.text + " ";
  EXPECT_EQ(order, "first a a2 b c d ");
}

// Parses the full sample anew on each call, so a test can change its copy without affecting
// another.
Meeting sample_meeting() {
  auto m = meeting_from_json(kFull);
  EXPECT_TRUE(m);
  return *m;
}

TEST(MeetingSyncValue, AudioPathsStayLocalAndTheFiledIdWins) {
  auto value = meeting_to_sync_value(sample_meeting());
  ASSERT_TRUE(value);
  // The paths become null while their keys stay, so the value still has all 34 members. A path on
  // one machine means nothing on another.
  EXPECT_TRUE((*value)["audio_mic_path"].is_null());
  EXPECT_TRUE((*value)["audio_system_path"].is_null());
  EXPECT_EQ(value->size(), 34u);
  // The value sorts its keys, unlike the file form, which begins with "id". The fingerprint
  // depends on this fixed order.
  EXPECT_TRUE(value->dump().starts_with(R"({"ai_chat_history":)"));  // keys in byte order

  // The id under which the value was filed is passed in separately and replaces the one inside.
  auto back = meeting_from_sync_value("FILED", *value);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->id, "FILED");  // a differing id cannot reach another folder
  EXPECT_FALSE(back->audio_mic_path);
  EXPECT_EQ(back->title, "Zoom 2026-03-04");

  (*value)["id"] = "";
  // An empty id inside is replaced just like a differing one.
  EXPECT_EQ(meeting_from_sync_value("FILED", *value)->id, "FILED");
  value->erase("id");
  EXPECT_FALSE(meeting_from_sync_value("FILED", *value));  // missing id is an error, not a replacement
  (*value)["id"] = "x";
  (*value)["status"] = "done";
  // The id is back in place here, so the unknown status alone causes the refusal.
  EXPECT_FALSE(meeting_from_sync_value("FILED", *value));
}

TEST(MeetingSyncValue, FingerprintIsOfTheSortedCompactText) {
  // The keys are given as b, a to show that the hash is taken over the sorted text and not over
  // the order of the input.
  nlohmann::json v = nlohmann::json::parse(R"({"b":1,"a":[true,null,1.0]})");
  // The hash uses two zero keys and covers the compact text followed by one 0xff byte. 1.0 must
  // stay 1.0 in that text, since writing it as 1 would change the result.
  EXPECT_EQ(meeting_sync_fingerprint(v), core::siphash13(0, 0, std::string("{\"a\":[true,null,1.0],\"b\":1}\xff")));
  // Text that cannot be written hashes as the empty text.
  nlohmann::json bad = std::string("\xff\xfe");
  // These bytes are not valid UTF-8, so nothing can be written and only the closing 0xff byte is
  // hashed.
  EXPECT_EQ(meeting_sync_fingerprint(bad), core::siphash13(0, 0, "\xff"));

  Meeting a = sample_meeting();
  // The copy differs only in what must not count: the audio paths, which are blanked for syncing,
  // and the order in which the speakers were added.
  Meeting b = a;
  b.audio_mic_path = "/elsewhere";
  b.audio_system_path.reset();
  b.speaker_map.clear();
  b.speaker_map.emplace("speaker_1", "Bob");
  b.speaker_map.emplace("speaker_0", "Alice");
  const auto fa = meeting_sync_fingerprint(*meeting_to_sync_value(a));
  EXPECT_EQ(fa, meeting_sync_fingerprint(*meeting_to_sync_value(b)));
  // A single millisecond in one segment is enough to change the fingerprint.
  b.segments[1].end_ms += 1;
  EXPECT_NE(fa, meeting_sync_fingerprint(*meeting_to_sync_value(b)));
  // Through the file form and back, the fingerprint holds.
  auto again = meeting_from_json(meeting_to_json(a, MeetingJsonLayout::Pretty));
  // Otherwise a record that was merely saved and loaded again would look changed.
  EXPECT_EQ(fa, meeting_sync_fingerprint(*meeting_to_sync_value(*again)));
}

// The conversion has to fail here. Passing such a record on would give it the fingerprint of the
// empty text, the same for any other record that cannot be written.
TEST(MeetingSyncValue, RecordThatCannotBeWrittenIsRefusedNotEmptied) {
  Meeting m = sample_meeting();
  m.title = "\xc3";  // a cut UTF-8 sequence
  EXPECT_FALSE(meeting_to_sync_value(m));
}

}  // namespace
}  // namespace quelby::meeting
