// The transcript line event as the front end receives it: the payload text
// recorded by the shell, byte for byte.
#include "meeting/session/transcript_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/recording_shell.h"

namespace quelby::meeting {
namespace {

// Sends four transcript updates through the recording shell and compares the stored payload text
// with the expected JSON. One update object is changed step by step between the calls, so later
// payloads carry over the fields that were not touched. Delivery may lag behind the calls, so the
// test waits for the events before it reads payloads by index.
class TranscriptUpdateEvent : public test::RecordingShell {
protected:
  void SetUp() override { start(); }
};

TEST_F(TranscriptUpdateEvent, ThePayloadIsSentAsItWasWritten) {
  MeetingTranscriptUpdate u;
  // Mixes what JSON must escape (quote, backslash, control characters) with what stays raw here:
  // the two bytes of é, the slash and 0x7f.
  u.text = "Caf\xc3\xa9 \"quoted\" a/b\\c\n\t\x01\x7f";
  u.source = "system";
  // The largest 64-bit value must keep all its digits; a detour through double would round it.
  u.sequence_id = std::numeric_limits<std::uint64_t>::max();
  u.audio_start_ms = 0;
  u.audio_end_ms = 3500;
  u.wall_clock_iso = "2026-12-17T10:00:02.125Z";
  u.is_partial = true;
  u.confidence = 0.1;
  ASSERT_TRUE(emit_meeting_transcript_update(commands::app_emit(h()), u));
  u.text.clear();
  u.is_partial = false;
  // JSON has no NaN, so the expected payload holds null.
  u.confidence = std::nan("");
  ASSERT_TRUE(emit_meeting_transcript_update(commands::app_emit(h()), u));
  u.confidence = 1.0;
  ASSERT_TRUE(emit_meeting_transcript_update(commands::app_emit(h()), u));
  // A text that is no UTF-8 sends nothing.
  u.source = "mic\xff";
  EXPECT_FALSE(emit_meeting_transcript_update(commands::app_emit(h()), u));

  // Four calls but three events, as the refused one leaves no trace.
  ASSERT_TRUE(test::eventually([&] { return events().size() == 3; }));
  EXPECT_EQ(events()[0].first, kMeetingTranscriptUpdateEvent);
  EXPECT_EQ(raw_payload(0),
            "{\"text\":\"Caf\xc3\xa9 \\\"quoted\\\" a/b\\\\c\\n\\t\\u0001\x7f\",\"source\":\"system\","
            "\"sequence_id\":18446744073709551615,\"audio_start_ms\":0,\"audio_end_ms\":3500,"
            "\"wall_clock_iso\":\"2026-12-17T10:00:02.125Z\",\"is_partial\":true,\"confidence\":0.1}");
  EXPECT_EQ(raw_payload(1),
            R"({"text":"","source":"system","sequence_id":18446744073709551615,"audio_start_ms":0,"audio_end_ms":3500,)"
            R"("wall_clock_iso":"2026-12-17T10:00:02.125Z","is_partial":false,"confidence":null})");
  // A whole number keeps its decimal: 1.0, not 1.
  EXPECT_TRUE(raw_payload(2).ends_with(R"("is_partial":false,"confidence":1.0})")) << raw_payload(2);
  EXPECT_EQ(events().size(), 3u);
}

}  // namespace
}  // namespace quelby::meeting
