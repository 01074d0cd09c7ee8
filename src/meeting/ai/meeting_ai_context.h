#pragma once
// How every meeting-AI feature describes a stored meeting to the language
// model: the MEETING CONTEXT text (calendar facts, a speaker-labelled
// transcript cut at a byte limit, the roster and the user's scratchpad
// notes), the checks that refuse a meeting holding too little, the
// output-language preamble and the meeting date used in prompts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "meeting/record/meeting_record.h"
#include "notes/store/notes_store.h"

namespace quelby::meeting {

inline constexpr std::size_t kMeetingAiHostedTranscriptLimit = 120000;
inline constexpr std::size_t kMeetingAiLocalTranscriptLimit = 12000;
inline constexpr std::string_view kMeetingAiTruncationMarker = "... [transcript truncated]\n";
inline constexpr std::string_view kMeetingTranscriptEmptyError =
    "Meeting transcript is empty \xE2\x80\x94 process the recording first";

struct MeetingAiContextOptions {
  std::size_t transcript_limit = kMeetingAiHostedTranscriptLimit;  // UTF-8 bytes
  // Where the meeting's note (and its scratchpad section) is looked up;
  // unset: no scratchpad.
  std::optional<notes::NotesFile> notes;
};

// 12,000 bytes for the local and self-hosted providers, else 120,000.
std::size_t meeting_ai_transcript_limit(std::string_view provider);

// "[{seconds}] {name}: {text}\n".
std::string meeting_ai_transcript_line(std::string_view display_name, const TranscriptSegment& segment);

// The segments' lines (display names through the meeting's speaker map), in
// stored order, while they fit in `limit` bytes; the first line that does
// not is replaced by the truncation marker and ends the walk. `roster`, when
// given, receives the distinct names met, the last speaker's included.
std::string meeting_ai_segment_transcript(const Meeting& meeting, std::size_t limit,
                                          std::vector<std::string>* roster = nullptr);

// At least 200 characters and 30 words in the trimmed transcript and
// scratchpad together.
core::Status meeting_ai_check_enough_context(std::string_view transcript,
                                             const std::optional<std::string>& scratchpad);

// The transcript, then (with a scratchpad) a blank line when the transcript
// is not blank, then the scratchpad paragraph.
std::string meeting_ai_append_scratchpad(std::string transcript, const std::optional<std::string>& scratchpad);

// The trimmed "scratchpad" section of the meeting's note: its linked note
// when live, else the note found by the meeting's id; none when blank.
std::optional<std::string> meeting_ai_scratchpad(const Meeting& meeting, const notes::NotesFile& notes);

core::Result<std::string> build_meeting_ai_context(const Meeting& meeting, const MeetingAiContextOptions& options = {});

// "Output language: {L}. ..." and a blank line, or empty for a code without
// an English name (automatic detection).
std::string meeting_ai_language_preamble(std::string_view language_code);

// The first 10 bytes of `started_at` when it has them and byte 10 starts a
// character (or there is none); otherwise nothing.
std::optional<std::string_view> meeting_ai_date_prefix(std::string_view started_at);
// The date prompts use: that prefix, or empty.
std::string meeting_ai_prompt_date(std::string_view started_at);

}  // namespace quelby::meeting
