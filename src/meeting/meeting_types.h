#pragma once
// The meeting records as far as the shell's helpers read them.
#include <map>
#include <string>

namespace quelby::meeting {

// Raw speaker label to the display name the user gave it.
using SpeakerMap = std::map<std::string, std::string>;

struct TranscriptSegment {
  std::string speaker;  // raw speaker label, e.g. "speaker_0"
  std::string channel;  // "mic" for the user's microphone
};

// A confirmed merge of the speaker shown as `from` into the one shown as `to`.
struct ConfirmedSpeakerMerge {
  std::string from;
  std::string to;
};

}  // namespace quelby::meeting
