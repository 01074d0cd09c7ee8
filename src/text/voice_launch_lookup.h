#pragma once
// Which voice-launch entry a spoken name means: names compared lower-cased
// with all white space removed, an exact match before a name the phrase
// contains before a name that contains the phrase.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_lists.h"

namespace quelby::text {

std::string voice_launch_normalize(std::string_view text);

// The best entry for the phrase, or none. On equal scores the longer
// normalised name wins, then the earlier entry.
std::optional<settings::VoiceLaunchEntry> voice_launch_find_entry(std::string_view phrase,
                                                                  const std::vector<settings::VoiceLaunchEntry>& entries);

}  // namespace quelby::text
