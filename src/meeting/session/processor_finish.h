#pragma once
// The meeting processor's last step, on its thread: the helper and the
// system capture released, the speaker work that needs the whole session
// started (reclustering, or the speaker pass deferred for the user), the
// one-on-one label, the session flags reset, the transcript delivered and
// the pill at rest. Opens the finalisation's wait once what it reads is
// written. The record itself is finalisation's.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quelby::meeting {

struct MeetingProcessorContext;

// The speaker count reclustering assumes: the setting when set, else the
// other participants of a matched event (n − 1, at most 8) for n ≥ 2.
std::optional<std::uint8_t> recluster_count_prior(std::uint8_t expected_speakers, std::size_t attendees);

void meeting_processor_finish(const MeetingProcessorContext& context);

}  // namespace quelby::meeting
