#pragma once
// The first, rule-based pass over a raw transcript: the user's filler words,
// white space, stuttered short words, the user's dictionary, a closing
// courtesy phrase the recogniser appended, sentence capitals and the final
// full stop. A pure function: it reads no settings of its own and never fails.
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_lists.h"

namespace quelby::text {

// Ill-formed UTF-8 in `text` is read as U+FFFD.
std::string postprocess_clean_transcript(std::string_view text, const std::vector<std::string>& filler_words,
                                         const std::vector<settings::DictionaryEntry>& custom_dictionary);

}  // namespace quelby::text
