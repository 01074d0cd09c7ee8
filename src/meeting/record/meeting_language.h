#pragma once
#include <string>
#include <string_view>

#include "meeting/record/meeting_record.h"

namespace quelby::meeting {

// The meeting's own language (trimmed), else the meeting language setting
// (trimmed), else the dictation language as given.
std::string resolve_meeting_language_from(const Meeting& meeting, std::string_view meeting_language_setting,
                                          std::string_view language_setting);

}  // namespace quelby::meeting
