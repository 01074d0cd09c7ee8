#pragma once
// The speaker arms: naming a raw speaker label, moving one live segment to
// another speaker, and merging speakers that diarization split apart, in
// the meeting in progress and in the stored record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/events.h"
#include "core/result.h"
#include "meeting/meeting_types.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::meeting {

struct MeetingState;

inline constexpr std::string_view kSpeakerNameEmptyError = "Speaker name must not be empty";

// A blank name is refused: it would turn every segment of the label into a
// nameless one and lose the label.
core::Status assign_meeting_speaker(MeetingState& state, const commands::EventEmit& emit, std::string_view raw_label,
                                    std::string_view friendly_name, const std::optional<std::string>& meeting_id);
void reassign_meeting_segment(MeetingState& state, const commands::EventEmit& emit, std::uint64_t segment_index,
                              std::string_view new_speaker, std::string_view new_channel);
// The number of segments relabelled, stored and live together.
core::Result<std::size_t> meeting_merge_speakers(MeetingState& state, const commands::EventEmit& emit,
                                                 std::string_view meeting_id,
                                                 const std::vector<ConfirmedSpeakerMerge>& merges);

void register_meeting_speaker_commands(commands::ArmRegistry& registry);

}  // namespace quelby::meeting
