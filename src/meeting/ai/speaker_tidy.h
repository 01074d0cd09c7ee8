#pragma once
// Speaker tidy-up: the language model is asked which participant labels of
// a meeting are one real person, and the front end gets the proposal of
// merges ("meeting-speaker-merge-proposed") or why there is none
// ("meeting-speaker-merge-error"). Nothing of the meeting's speakers changes
// here; confirmed merges go through the speaker-merge command.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/events.h"
#include "core/record.h"
#include "core/result.h"
#include "meeting/ai/meeting_ai_call.h"
#include "meeting/record/meeting_record.h"

namespace quelby::meeting {

inline constexpr std::string_view kMeetingSpeakerMergeProposedEvent = "meeting-speaker-merge-proposed";
inline constexpr std::string_view kMeetingSpeakerMergeErrorEvent = "meeting-speaker-merge-error";

struct SpeakerMergeProposal {
  std::string from;
  std::string to;
  std::string reason;
  bool operator==(const SpeakerMergeProposal&) const = default;
};

struct SpeakerMergeResponse {
  std::vector<SpeakerMergeProposal> merges;
  bool confident = false;
};

inline auto record_fields(core::RecordTag<SpeakerMergeProposal>) {
  using R = SpeakerMergeProposal;
  return core::record_table<R>("SpeakerMergeProposal", core::field("from", &R::from).required(),
                               core::field("to", &R::to).required(), core::field("reason", &R::reason))
      .array_form();
}

inline auto record_fields(core::RecordTag<SpeakerMergeResponse>) {
  using R = SpeakerMergeResponse;
  return core::record_table<R>("SpeakerMergeResponse", core::field("merges", &R::merges),
                               core::field("confident", &R::confident))
      .array_form();
}

// The distinct display names of the segments not on the "mic" channel, in
// order of first appearance, without "You".
std::vector<std::string> tidy_speaker_candidates(const Meeting& meeting);

// The first JSON object of the text: from its first "{" to the brace that
// closes it, strings and escapes honoured; none without one or unclosed.
std::optional<std::string> tidy_speakers_extract_json(std::string_view text);

// The answer's object read strictly (a repeated key is refused).
core::Result<SpeakerMergeResponse> tidy_speakers_parse(std::string_view object_text);

// The proposals whose trimmed names are non-empty, different, not "You" and
// both candidates; kept as written, in order.
std::vector<SpeakerMergeProposal> tidy_speakers_filter_merges(const std::vector<SpeakerMergeProposal>& proposals,
                                                              const std::vector<std::string>& candidates);

std::string tidy_speakers_system_prompt(std::string_view preamble, const std::vector<std::string>& candidates);
std::string tidy_speakers_user_message(const std::vector<std::string>& candidates, std::string_view transcript);

void emit_meeting_speaker_merge_proposed(const commands::EventEmit& emit, std::string_view meeting_id,
                                         const std::vector<SpeakerMergeProposal>& merges, bool confident);

// The whole tidy-up of one meeting; ends with exactly one of the two events.
void tidy_speakers_job(std::string_view meeting_id, const MeetingAiRuntime& runtime);

}  // namespace quelby::meeting
