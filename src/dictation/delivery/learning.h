#pragma once
// What the program learns from the user's words: vocabulary suggestions
// mined from dictations, and dictionary entries from the corrections the
// user makes in the target field after a paste.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/dictation_options.h"
#include "settings/app_settings.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::settings {
struct SettingsState;
class SettingsStore;
}  // namespace quelby::settings

namespace quelby::dictation {

struct DictationState;

// Where learned words go: the working settings, the store that saves them
// and the events that announce a save.
struct LearningSink {
  std::shared_ptr<settings::SettingsState> settings;  // none: nothing is learned
  std::shared_ptr<settings::SettingsStore> store;     // none: kept in memory, logged as a failed save
  EventSink emit;
};
// The settings state and store the shell manages, and its emit.
LearningSink learning_sink(const host::AppHandle& app);

inline constexpr std::size_t kWordSuggestionCap = 100;

// Above the cap: sorted (corrected first, then count, then lower-cased word
// in byte order) and cut to the cap. At or below it the order stays.
void apply_suggestion_cap(std::vector<settings::WordSuggestion>& list);

// The five best candidates of one text, display forms in rank order.
std::vector<std::string> mine_candidates(std::string_view text, const settings::AppSettings& settings);
// Merges the candidates of `text` into word_suggestions; true when changed.
bool merge_mined_suggestions(settings::AppSettings& settings, std::string_view text);

// settings::update: merge into the working copy and save; then emit
// "settings-changed". Nothing when auto_learn_dictionary is off.
void mine_word_suggestions(const LearningSink& sink, std::string_view text);

using Correction = settings::DictionaryEntry;

// One-word corrections between the earlier and the edited text.
std::vector<Correction> extract_corrections(std::string_view earlier, std::string_view edited,
                                            const std::vector<settings::DictionaryEntry>& custom_dictionary);

// Adds the corrections' targets to word_suggestions as "corrected" (the
// user's vocabulary and dismissed words excepted).
void merge_corrected_suggestions(settings::AppSettings& settings, const std::vector<Correction>& corrections);

// The callback of a correction watch.
void learn_from_correction(const LearningSink& sink, std::string_view baseline, std::string_view current);

// Starts the correction watch of one paste (replacing the one in
// `dictation`), as the working settings' switches allow.
void watch_for_corrections(const LearningSink& sink, DictationState& dictation, const std::string& pasted_text,
                           std::optional<std::uint64_t> target_pid);

}  // namespace quelby::dictation
