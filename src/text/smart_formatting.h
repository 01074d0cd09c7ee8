#pragma once
// Turns a cleaned dictation into the text that is typed or handed to the
// language model: the user's snippets, spoken layout commands ("new line"),
// symbol names, self-corrections ("five actually six"), paragraphs and
// numbered lists. Every feature has its own setting; the language-dependent
// ones work for the seven languages with word tables.
#include <string>
#include <string_view>

#include "text/text_options.h"

namespace quelby::text {

// `language` is the dictation language setting ("en", "de-AT", "auto", ...).
// `enhancement_follows`: a language model will rework the result, so
// paragraphs and lists are left to it. Ill-formed UTF-8 is read as U+FFFD.
std::string smart_format_transcript(std::string_view text, const FormattingOptions& options,
                                    std::string_view language, bool enhancement_follows);

// The first lower-case letter after each run of line feeds (and the spaces or
// tabs after them) becomes upper-case.
std::string capitalize_after_newlines(std::string_view text);

enum class WordShape { Digits, Capitalized, Lowercase, Other };
WordShape word_shape(std::string_view token);

}  // namespace quelby::text
