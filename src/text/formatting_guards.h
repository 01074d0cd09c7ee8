#pragma once
// Repairs typographic habits a language model adds to dictated text right
// before it is pasted: em dashes the user did not dictate, a paragraph cut
// into one-sentence lines, and the full stop at the end of a chat message.
#include <string>
#include <string_view>

#include "text/text_options.h"

namespace quelby::text {

// `formatted_text` is what the model was given, `final_text` what is about to
// be typed; `app_category` names the target application's kind ("chat-app",
// "email-client", ...). Ill-formed UTF-8 is read as U+FFFD.
std::string finalize_dictation_text(std::string_view formatted_text, std::string_view final_text,
                                    const FormattingOptions& options, std::string_view app_category);

}  // namespace quelby::text
