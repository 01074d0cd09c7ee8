/*
 * Chooses a meeting's language by falling through from the meeting's own value to the more general
 * settings.
 */
#include "meeting/record/meeting_language.h"

#include "core/text.h"

namespace quelby::meeting {

std::string resolve_meeting_language_from(const Meeting& meeting, std::string_view meeting_language_setting,
                                          std::string_view language_setting) {
  if (meeting.meeting_language) {
    const std::string_view own = core::text::trim(*meeting.meeting_language);
    // A value of spaces alone counts as unset and falls through to the setting.
    if (!own.empty()) return std::string(own);
  }
  const std::string_view setting = core::text::trim(meeting_language_setting);
  if (!setting.empty()) return std::string(setting);
  return std::string(language_setting);
}

}  // namespace quelby::meeting
