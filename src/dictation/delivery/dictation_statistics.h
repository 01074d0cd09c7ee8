#pragma once
// The end of a dictation: lifetime totals, usage insights, voice-profile and
// flame milestones, the statistics events, the OS notification and the
// success pill; and the front end's acknowledgement of a celebration.
#include <cstdint>
#include <string>

#include "dictation/dictation_options.h"
#include "settings/app_settings.h"

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

struct DictationFigures {
  std::string final_text;
  std::uint64_t speaking_ms = 0;
  std::string app_category;
  bool delivered = true;  // false: the paste failed and its error pill stays
};

// The lifetime totals after one dictation (step 1 on a settings copy).
void add_dictation_to_totals(settings::AppSettings& s, std::uint32_t words, std::uint64_t speaking_ms);
// Raises the flame tier; true when a new tier was reached.
bool raise_flame_tier(settings::AppSettings& s, std::uint8_t tier, std::uint64_t now_secs);

// Runs on the session thread after the dictation record. It keeps the
// handle: it saves through the settings store, notifies (inbox and OS),
// starts the voice profile's task, asks whether the main window has the
// focus and sets the pill.
void dictation_statistics(const host::AppHandle& app, const StatisticsOptions& options,
                          const DictationFigures& figures);

// Clears the pending celebration when it is still `tier`.
void ack_celebration(const host::AppHandle& app, std::uint8_t tier);

// ack_celebration.
void register_statistics_commands(commands::ArmRegistry& registry);

}  // namespace quelby::dictation
