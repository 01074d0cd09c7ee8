#pragma once
// Where the Google Calendar connection keeps its OAuth tokens: the OS
// credential store, service "quelby-google-calendar", entry "oauth-tokens".
#include <string_view>

#include "core/result.h"

namespace quelby::host {
class Keyring;
}

namespace quelby::calendar {

inline constexpr std::string_view kCalendarKeyringService = "quelby-google-calendar";
inline constexpr std::string_view kCalendarTokensEntry = "oauth-tokens";

// Disconnects Google Calendar: forgets the stored tokens. Nothing stored is
// not an error. (No token is ever sent to Google yet, so there is nothing to
// revoke there.)
core::Status google_calendar_revoke_and_forget(host::Keyring& keyring);

}  // namespace quelby::calendar
