#include "text/voice_launch_lookup.h"

#include "core/text.h"

namespace quelby::text {

std::string voice_launch_normalize(std::string_view text) {
  const std::string lower = core::text::to_lower_or_same(text);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t start = pos;
    if (!core::text::is_space(core::text::next_char(lower, pos))) out.append(lower, start, pos - start);
  }
  return out;
}

std::optional<settings::VoiceLaunchEntry> voice_launch_find_entry(std::string_view phrase,
                                                                  const std::vector<settings::VoiceLaunchEntry>& entries) {
  const std::string q = voice_launch_normalize(phrase);
  if (q.empty()) return std::nullopt;
  const settings::VoiceLaunchEntry* best = nullptr;
  int best_score = 0;
  std::size_t best_length = 0;
  // The whole list is walked: a later exact match beats an earlier partial one.
  for (const auto& entry : entries) {
    const std::string n = voice_launch_normalize(entry.name);
    if (n.empty()) continue;
    int score = 0;
    if (n == q) score = 3;
    else if (q.find(n) != std::string::npos) score = 2;
    else if (n.find(q) != std::string::npos) score = 1;
    if (score == 0) continue;
    if (!best || score > best_score || (score == best_score && n.size() > best_length)) {
      best = &entry;
      best_score = score;
      best_length = n.size();
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace quelby::text
