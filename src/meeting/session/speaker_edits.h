#pragma once
// Pure helpers the meeting commands and the meeting AI call on a loaded
// record: confirmed speaker merges applied to the segments, the audio file
// of one channel for replay, the segments' display order, a draft stored in
// place, and the live speaker map's upsert.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting/meeting_types.h"
#include "meeting/record/meeting_record.h"

namespace quelby::meeting {

// Non-microphone segments shown as a merge's `from` take the raw label of
// its `to` and become locked; the number of segments that changed.
std::size_t meeting_merge_speakers_collect(std::span<const ConfirmedSpeakerMerge> merges,
                                           std::vector<TranscriptSegment>& segments, const SpeakerMap& speaker_map);

// The recorded path when a file is there, else the folder's default file
// when one is there, else none.
std::optional<std::filesystem::path> prepare_meeting_replay_paths(const std::filesystem::path& meeting_folder,
                                                                  const std::optional<std::string>& recorded_path,
                                                                  std::string_view default_file_name);

// Positions in display order: by start_ms, then channel bytes, else list order.
std::vector<std::size_t> meeting_segments_sorted_indices(std::span<const TranscriptSegment> segments);

// A blank draft is dropped; else it replaces the first draft of its kind,
// or is appended.
void meeting_upsert_draft(std::vector<MeetingDraft>& drafts, MeetingDraft draft);

using SpeakerPairs = std::vector<std::pair<std::string, std::string>>;
// Replaces the name of the pair with `label`, else appends the pair.
void speaker_pairs_upsert(SpeakerPairs& pairs, std::string_view label, std::string_view name);

}  // namespace quelby::meeting
