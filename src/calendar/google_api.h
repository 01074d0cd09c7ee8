#pragma once
// What the calendar integration reads from Google: the Calendar API v3 and
// OAuth 2.0 token answers, read strictly (a repeated key, a missing required
// key or a value of the wrong type fails the whole body; unknown keys are
// skipped), the addresses it talks to, and the URL encoding of Google URLs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_strict.h"
#include "core/record.h"
#include "core/result.h"

namespace quelby::calendar {

struct CalendarListEntry {
  std::string id;
};
inline auto record_fields(core::RecordTag<CalendarListEntry>) {
  return core::record_table<CalendarListEntry>("CalendarListEntry",
                                               core::field("id", &CalendarListEntry::id).required());
}

struct CalendarList {
  std::optional<std::vector<CalendarListEntry>> items;
};
inline auto record_fields(core::RecordTag<CalendarList>) {
  return core::record_table<CalendarList>("CalendarList", core::field("items", &CalendarList::items));
}

struct EventTime {
  std::optional<std::string> date_time;
  std::optional<std::string> date;
};
inline auto record_fields(core::RecordTag<EventTime>) {
  return core::record_table<EventTime>("EventTime", core::field("dateTime", &EventTime::date_time),
                                       core::field("date", &EventTime::date));
}

struct EventPerson {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
};
inline auto record_fields(core::RecordTag<EventPerson>) {
  return core::record_table<EventPerson>("EventPerson", core::field("email", &EventPerson::email),
                                         core::field("displayName", &EventPerson::display_name));
}

struct RawAttendee {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<bool> organizer;
  std::optional<std::string> response_status;
};
inline auto record_fields(core::RecordTag<RawAttendee>) {
  return core::record_table<RawAttendee>("RawAttendee", core::field("email", &RawAttendee::email),
                                         core::field("displayName", &RawAttendee::display_name),
                                         core::field("organizer", &RawAttendee::organizer),
                                         core::field("responseStatus", &RawAttendee::response_status));
}

struct EntryPoint {
  std::optional<std::string> entry_point_type;
  std::optional<std::string> uri;
};
inline auto record_fields(core::RecordTag<EntryPoint>) {
  return core::record_table<EntryPoint>("EntryPoint", core::field("entryPointType", &EntryPoint::entry_point_type),
                                        core::field("uri", &EntryPoint::uri));
}

struct ConferenceData {
  std::optional<std::vector<EntryPoint>> entry_points;
};
inline auto record_fields(core::RecordTag<ConferenceData>) {
  return core::record_table<ConferenceData>("ConferenceData",
                                            core::field("entryPoints", &ConferenceData::entry_points));
}

struct RawEvent {
  std::optional<std::string> id;
  std::optional<std::string> summary;
  std::optional<EventTime> start;
  std::optional<EventTime> end;
  std::optional<EventPerson> organizer;
  std::optional<std::vector<RawAttendee>> attendees;
  std::optional<std::string> hangout_link;
  std::optional<ConferenceData> conference_data;
  std::optional<std::string> description;
};
inline auto record_fields(core::RecordTag<RawEvent>) {
  return core::record_table<RawEvent>(
      "RawEvent", core::field("id", &RawEvent::id), core::field("summary", &RawEvent::summary),
      core::field("start", &RawEvent::start), core::field("end", &RawEvent::end),
      core::field("organizer", &RawEvent::organizer), core::field("attendees", &RawEvent::attendees),
      core::field("hangoutLink", &RawEvent::hangout_link), core::field("conferenceData", &RawEvent::conference_data),
      core::field("description", &RawEvent::description));
}

struct EventList {
  std::optional<std::vector<RawEvent>> items;
};
inline auto record_fields(core::RecordTag<EventList>) {
  return core::record_table<EventList>("EventList", core::field("items", &EventList::items));
}

// The token endpoint's answer to a code exchange or a refresh.
struct TokenResponse {
  std::string access_token;
  std::int64_t expires_in = 0;
  std::optional<std::string> refresh_token;
};
inline auto record_fields(core::RecordTag<TokenResponse>) {
  return core::record_table<TokenResponse>("TokenResponse",
                                           core::field("access_token", &TokenResponse::access_token).required(),
                                           core::field("expires_in", &TokenResponse::expires_in).required(),
                                           core::field("refresh_token", &TokenResponse::refresh_token));
}
using RefreshResponse = TokenResponse;

struct UserInfo {
  std::optional<std::string> email;
};
inline auto record_fields(core::RecordTag<UserInfo>) {
  return core::record_table<UserInfo>("UserInfo", core::field("email", &UserInfo::email));
}

struct GoogleErrorBody {
  std::optional<std::string> error;
};
inline auto record_fields(core::RecordTag<GoogleErrorBody>) {
  return core::record_table<GoogleErrorBody>("GoogleErrorBody", core::field("error", &GoogleErrorBody::error));
}

// A whole body read as one record; the JSON reader's or the record's message.
template <class T>
core::Result<T> read_google_body(std::string_view body) {
  auto parsed = core::parse_strict(body);
  if (!parsed) return core::fail(std::move(parsed.error()));
  return core::read_record<T>(*parsed);
}

// Every byte outside A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hex digits.
std::string percent_encode_component(std::string_view text);

// Where Google is reached. Each is a full URL without a trailing "/".
struct GoogleEndpoints {
  std::string authorize = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token = "https://oauth2.googleapis.com/token";
  std::string revoke = "https://oauth2.googleapis.com/revoke";
  std::string userinfo = "https://www.googleapis.com/oauth2/v2/userinfo";
  std::string calendar_api = "https://www.googleapis.com/calendar/v3";
};

inline constexpr std::string_view kGoogleAccountsUrlEnv = "QUELBY_GOOGLE_ACCOUNTS_URL";
inline constexpr std::string_view kGoogleOauthUrlEnv = "QUELBY_GOOGLE_OAUTH_URL";
inline constexpr std::string_view kGoogleApiUrlEnv = "QUELBY_GOOGLE_API_URL";

// The built-in addresses, with the hosts replaced where the environment
// names one: QUELBY_GOOGLE_ACCOUNTS_URL (authorization page),
// QUELBY_GOOGLE_OAUTH_URL (token and revocation), QUELBY_GOOGLE_API_URL
// (user info and Calendar API). Blank values count as unset.
GoogleEndpoints google_endpoints_from_environment();
// The same with every host at `base` (tests: one fake for all of them).
GoogleEndpoints google_endpoints_at(std::string_view base);

}  // namespace quelby::calendar
