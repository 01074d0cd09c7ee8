#pragma once
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "meeting/meeting_types.h"

namespace quelby::meeting {

// The roaming application-data folder / "quelby" / "meetings"; "meetings"
// in the current folder when the roaming folder is unknown.
// QUELBY_CONFIG_DIR does not move it. Read once, when the store is made.
std::filesystem::path meetings_root_from_environment();

// The map's entry for the id when it is not blank (trimmed), else the default
// label: "speaker_<n>" or "speaker <n>" (any ASCII case, optional "+") reads
// "Speaker <n+1>"; any other id is answered unchanged.
std::string meeting_speaker_display_name(std::string_view speaker, const SpeakerMap& speaker_map);

// The meetings folder with the id as one more component, or Invalid for an
// id that is not a single safe component (MeetingStore::folder).
core::Result<std::filesystem::path> meeting_folder_path_in(const std::filesystem::path& meetings_root,
                                                           std::string_view meeting_id);

// For each merge in order: (merge.from, speaker of the first non-"mic" segment
// whose display name equals merge.to); merges without such a segment give nothing.
std::vector<std::pair<std::string, std::string>> meeting_collect_speaker_names(
    std::span<const ConfirmedSpeakerMerge> merges, std::span<const TranscriptSegment> segments,
    const SpeakerMap& speaker_map);

// The live speaker names: (raw label, display name), a later pair for a
// label replacing an earlier one.
using SpeakerPairs = std::vector<std::pair<std::string, std::string>>;
// Replaces the name of the pair with `label`, else appends the pair.
void speaker_pairs_upsert(SpeakerPairs& pairs, std::string_view label, std::string_view name);

}  // namespace quelby::meeting
