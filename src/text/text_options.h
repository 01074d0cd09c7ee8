#pragma once
// What the prompt and clean-up functions read of the settings, as small
// option records with the settings' own defaults. Callers build them once
// with `text_options_from_settings`; the functions below never see the
// whole settings record.
#include <string>
#include <vector>

#include "settings/settings_lists.h"

namespace quelby::settings {
struct AppSettings;
}

namespace quelby::text {

// The Whisper initial prompt's inputs (build_whisper_initial_prompt).
struct PromptOptions {
  // Their replacements and the vocabulary join the prompt's vocabulary part.
  std::vector<settings::DictionaryEntry> custom_dictionary;
  std::vector<std::string> user_vocabulary;
  std::string language = "en";    // the dictation language
  std::string meeting_language;   // steers meeting callers that bring no language
  std::string user_prompt;        // the user's own prompt text
  bool operator==(const PromptOptions&) const = default;
};

// Smart formatting and the final guards (smart_format_transcript,
// finalize_dictation_text). `enabled` off leaves the text as it is.
struct FormattingOptions {
  bool enabled = true;
  bool messenger_strip_period = true;
  bool named_punctuation = true;
  bool list_detection = true;
  bool backtrack = true;
  bool paragraphs = true;
  std::vector<settings::Snippet> snippets;
  bool operator==(const FormattingOptions&) const = default;
};

struct TextOptions {
  PromptOptions prompt;
  FormattingOptions formatting;
  bool operator==(const TextOptions&) const = default;
};

TextOptions text_options_from_settings(const settings::AppSettings& settings);

}  // namespace quelby::text
