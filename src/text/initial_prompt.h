#pragma once
// The initial prompt of the local Whisper recogniser: the context its decoder
// reads as preceding text, which biases spelling, vocabulary and language.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/text_options.h"

namespace quelby::text {

// Whether the user's vocabulary goes in, and under which name it is logged.
enum class DictionaryPart { Dictionary, DictionaryCustom, None };

// Meeting callers steer by the meeting language when they have no language
// of their own; every other caller by the dictation language.
enum class PromptCaller { Dictation, Meeting };

// Characters (scalar values) above which the prompt is logged as over budget.
inline constexpr std::size_t kWhisperPromptBudget = 800;

// The one-sentence steering line for a language code (compared lower-cased,
// as a whole), or nothing.
std::optional<std::string_view> whisper_steering_sentence(std::string_view code);

struct SteeringSentence {
  std::string_view code;
  std::string_view sentence;
};
// Every code with its sentence (several codes share one).
std::span<const SteeringSentence> whisper_steering_sentences();

// The prompt's parts joined by line feeds, or nothing when no part has text.
// `language` is the caller's own choice (a detected language, "auto", ...).
std::optional<std::string> build_whisper_initial_prompt(const PromptOptions& options,
                                                        DictionaryPart dictionary_part,
                                                        std::optional<std::string_view> app_context,
                                                        std::optional<std::string_view> surrounding_text,
                                                        std::optional<std::string_view> language,
                                                        PromptCaller caller);

}  // namespace quelby::text
