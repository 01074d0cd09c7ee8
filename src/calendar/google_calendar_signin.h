#pragma once
// Connecting Google Calendar: the OAuth 2.0 authorization-code flow with
// PKCE (S256) and a one-shot loopback listener on 127.0.0.1. Each start
// binds its own listener and runs two threads: the listener, which takes
// exactly one /callback within the attempt's time limit, and the flow,
// which exchanges the code, stores the tokens, starts the sync and ends the
// attempt with exactly one "google-calendar-auth-complete".
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "calendar/calendar_services.h"
#include "core/http_server.h"
#include "core/result.h"
#include "host/shell.h"

namespace quelby::calendar {

class CalendarSyncState;

inline constexpr std::string_view kAuthCompleteEvent = "google-calendar-auth-complete";
inline constexpr std::string_view kTokenInvalidEvent = "google-calendar-token-invalid";
// The two read-only scopes, separated by one space.
inline constexpr std::string_view kCalendarScopes =
    "https://www.googleapis.com/auth/calendar.events.readonly "
    "https://www.googleapis.com/auth/calendar.calendarlist.readonly";

struct PkcePair {
  std::string verifier;
  std::string challenge;
};
// 32 random bytes each; Unavailable when the system's source cannot be read.
core::Result<PkcePair> google_calendar_pkce_pair();
// The challenge of a verifier: unpadded base64url of its SHA-256.
std::string pkce_challenge(std::string_view verifier);

std::string google_calendar_authorization_url(const GoogleEndpoints& endpoints, std::string_view client_id,
                                              std::string_view redirect_uri, std::string_view challenge,
                                              std::string_view state);

// The decoded callback query: "+" a space, %XX a byte, a bad "%" literal;
// a repeated key keeps its later value.
std::map<std::string, std::string> callback_query(std::string_view target);

// The page the browser is shown; the message goes in as text.
std::string google_calendar_result_page(bool ok, std::string_view message);

// One request to the listener: the answer, and whether the attempt ends
// with it (with the code or the failure text).
struct CallbackOutcome {
  core::ServerResponse response;
  bool ends = false;
  bool ok = false;
  std::string value;  // the code, or the failure text
};
CallbackOutcome google_calendar_callback_outcome(const core::ServerRequest& request, std::string_view expected_state);

// Emits "google-calendar-token-invalid" (payload null); a failure is ignored.
void google_calendar_emit_token_invalid(const host::AppHandle& app);

// The start command's body, with the trimmed credentials: answers the
// authorization URL once the listener is bound and both threads run.
core::Result<std::string> google_calendar_start_auth(const host::AppHandle& app, CalendarSyncState& state,
                                                     std::shared_ptr<const CalendarServices> services,
                                                     std::string client_id, std::string client_secret);

// The disconnect command's body: the loop stopped, the cache cleared, the
// grant revoked and the entry deleted ("Disconnect failed: " + the store's
// error).
core::Status google_calendar_disconnect(CalendarSyncState& state, const CalendarServices& services);

}  // namespace quelby::calendar
