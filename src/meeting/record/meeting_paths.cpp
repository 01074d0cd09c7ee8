/*
 * Turns meeting and speaker ids into folders and readable names. Apart from the root, which asks
 * the host for the roaming folder, the functions work on their arguments alone. Display names are
 * computed from raw labels on demand; collecting speaker names goes the other way, trying segments
 * until one's display name matches a merge's target.
 */
#include "meeting/record/meeting_paths.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/fs.h"
#include "core/ids.h"
#include "core/text.h"
#include "host/folders.h"

namespace quelby::meeting {

std::filesystem::path meetings_root_from_environment() {
  auto roaming = host::roaming_app_data_dir();
  if (!roaming) return "meetings";
  return *roaming / "quelby" / "meetings";
}

std::string meeting_speaker_display_name(std::string_view speaker, const SpeakerMap& speaker_map) {
  if (auto it = speaker_map.find(std::string(speaker)); it != speaker_map.end()) {
    std::string_view name = core::text::trim(it->second);
    if (!name.empty()) return std::string(name);
  }
  std::string lower = core::text::ascii_lower(speaker);
  if (lower.size() > 8 && (lower.starts_with("speaker_") || lower.starts_with("speaker "))) {
    std::string_view digits = std::string_view(lower).substr(8);
    // from_chars accepts no plus sign, so it is dropped by hand.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The number must reach the end of the id: "speaker_2b" stops early and is answered unchanged,
    // as is a number too large for 32 bits.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
      // Widened before the addition, so 4294967295 reads "Speaker 4294967296" instead of wrapping
      // to 0.
      return "Speaker " + std::to_string(static_cast<std::uint64_t>(n) + 1);
    }
  }
  return std::string(speaker);
}

core::Result<std::filesystem::path> meeting_folder_path_in(const std::filesystem::path& meetings_root,
                                                           std::string_view meeting_id) {
  if (!core::is_safe_id(meeting_id)) {
    return core::fail(core::ErrorKind::Invalid, "invalid meeting id");
  }
  return core::join_id(meetings_root, meeting_id);
}

std::vector<std::pair<std::string, std::string>> meeting_collect_speaker_names(
    std::span<const ConfirmedSpeakerMerge> merges, std::span<const TranscriptSegment> segments,
    const SpeakerMap& speaker_map) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& merge : merges) {
    for (const auto& seg : segments) {
      if (seg.channel == "mic") continue;
      if (meeting_speaker_display_name(seg.speaker, speaker_map) == merge.to) {
        // The raw label is kept, not the display name; the break lets one merge give at most one
        // pair.
        out.emplace_back(merge.from, seg.speaker);
        break;
      }
    }
  }
  return out;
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
