#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "meeting/meeting_types.h"

namespace quelby::meeting {

// The roaming application-data folder / "quelby" / "meetings".
core::Result<std::filesystem::path> meetings_root_dir();

// The map's entry for the id when it is not blank (trimmed), else the default
// label: "speaker_<n>" or "speaker <n>" (any ASCII case, optional "+") reads
// "Speaker <n+1>"; any other id is answered unchanged.
std::string meeting_speaker_display_name(std::string_view speaker, const SpeakerMap& speaker_map);

}  // namespace quelby::meeting
