/*
 * Applies small edits and lookups to meeting data that is already in memory. The functions don't
 * call one another and hold no state: they change the container the caller passes in or return a
 * new value, so saving and locking are left to the caller. Only the replay lookup touches the
 * disk, and only to ask whether a path exists.
 */
#include "meeting/session/speaker_edits.h"

#include <algorithm>
#include <numeric>
#include <system_error>

#include "core/text.h"
#include "meeting/record/meeting_paths.h"

namespace quelby::meeting {

namespace {

bool replay_file_exists(const std::filesystem::path& path) {
  // The `error_code` overloads keep an unreadable or malformed path from throwing; it counts as
  // absent and the caller moves on to its next choice.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(path, ec) && !ec;
}

}  // namespace

std::size_t meeting_merge_speakers_collect(std::span<const ConfirmedSpeakerMerge> merges,
                                           std::vector<TranscriptSegment>& segments, const SpeakerMap& speaker_map) {
  // Pairs are resolved once, before any label changes, and each segment is visited once. With A to
  // B and B to C, a segment shown as A ends at B's label, not C's.
  const auto pairs = meeting_collect_speaker_names(merges, segments, speaker_map);
  if (pairs.empty()) return 0;
  std::size_t changed = 0;
  for (auto& segment : segments) {
    if (segment.channel == "mic") continue;
    const std::string shown = meeting_speaker_display_name(segment.speaker, speaker_map);
    const auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == shown; });
    // A segment that already has the target label is neither counted nor locked.
    if (pair == pairs.end() || segment.speaker == pair->second) continue;
    segment.speaker = pair->second;
    segment.assignment_state = SpeakerAssignmentState::Locked;
    ++changed;
  }
  return changed;
}

std::optional<std::filesystem::path> prepare_meeting_replay_paths(const std::filesystem::path& meeting_folder,
                                                                  const std::optional<std::string>& recorded_path,
                                                                  std::string_view default_file_name) {
  if (recorded_path && replay_file_exists(*recorded_path)) return std::filesystem::path(*recorded_path);
  auto fallback = meeting_folder / std::string(default_file_name);
  if (replay_file_exists(fallback)) return fallback;
  return std::nullopt;
}

std::vector<std::size_t> meeting_segments_sorted_indices(std::span<const TranscriptSegment> segments) {
  std::vector<std::size_t> order(segments.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = segments[a];
    const auto& y = segments[b];
    // Starts of 500 "system", 500 "mic" and 200 "mic" give the order 2, 1, 0.
    if (x.start_ms != y.start_ms) return x.start_ms < y.start_ms;
    return x.channel < y.channel;  // std::string compares bytes as unsigned char
  });
  return order;
}

void meeting_upsert_draft(std::vector<MeetingDraft>& drafts, MeetingDraft draft) {
  // Returning here also keeps an earlier draft of that kind from being overwritten by nothing.
  if (core::text::trim(draft.content).empty()) return;
  auto same = std::find_if(drafts.begin(), drafts.end(), [&](const MeetingDraft& d) { return d.kind == draft.kind; });
  if (same != drafts.end()) {
    *same = std::move(draft);
  } else {
    drafts.push_back(std::move(draft));
  }
}

void speaker_pairs_upsert(SpeakerPairs& pairs, std::string_view label, std::string_view name) {
  auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == label; });
  if (it != pairs.end()) {
    it->second = std::string(name);
  } else {
    pairs.emplace_back(std::string(label), std::string(name));
  }
}

}  // namespace quelby::meeting
