#include "text/text_options.h"

#include "settings/app_settings.h"

namespace quelby::text {

TextOptions text_options_from_settings(const settings::AppSettings& s) {
  TextOptions o;
  o.prompt.custom_dictionary = s.custom_dictionary;
  o.prompt.user_vocabulary = s.user_vocabulary;
  o.prompt.language = s.language;
  o.prompt.meeting_language = s.meeting_language;
  o.prompt.user_prompt = s.whisper_initial_prompt;
  o.formatting.enabled = s.smart_formatting_enabled;
  o.formatting.messenger_strip_period = s.smart_formatting_messenger_strip_period;
  o.formatting.named_punctuation = s.smart_formatting_named_punctuation;
  o.formatting.list_detection = s.smart_formatting_list_detection;
  o.formatting.backtrack = s.smart_formatting_backtrack;
  o.formatting.paragraphs = s.smart_formatting_paragraphs;
  o.formatting.snippets = s.snippets;
  return o;
}

}  // namespace quelby::text
