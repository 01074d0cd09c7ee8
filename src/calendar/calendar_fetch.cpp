/*
 * Reads the next day of Google Calendar events in one pass and returns them as a single list
 * ordered by start. google_calendar_fetch_events loads the stored tokens, trades an expired access
 * token for a new one through refresh_access_token, lists the calendars and then asks each one for
 * its events. Raw events go through calendar_event_from_raw, which relies on
 * google_calendar_parse_event_time for the times. A failure up to and including the calendar list
 * ends the call, while one calendar's failure is logged and the others still count. Nothing is
 * kept here between calls; renewed tokens go to the token store.
 */
#include "calendar/calendar_fetch.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/url.h"
#include "notes/store/notes_time.h"

namespace quelby::calendar {
namespace {

using core::Result;

// A signed decimal field of exactly `width` bytes: digits, or a sign then digits.
std::optional<std::int64_t> fixed_field(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  const std::string_view f = text.substr(at, width);
  std::size_t i = 0;
  bool negative = false;
  // The sign uses up one of the `width` bytes: "-5" in a two-byte field gives -5, and a lone sign
  // in a one-byte field has no digit left to read.
  if (f[0] == '+' || f[0] == '-') {
    negative = f[0] == '-';
    i = 1;
    if (width == 1) return std::nullopt;
  }
  std::int64_t v = 0;
  for (; i < width; ++i) {
    const auto c = static_cast<unsigned char>(f[i]);
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Howard Hinnant's days_from_civil, month and day used as they are.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool ascii_only(std::string_view s) {
  // Without the cast, a byte such as 0xC3 would be negative where char is signed and would pass as
  // below 0x80.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

core::HttpRequest api_get(const std::string& url, const std::string& access_token, const std::stop_token& stop) {
  core::HttpRequest r;
  r.url = url;
  r.headers.add("Authorization", "Bearer " + access_token);
  r.cancel = stop;
  return r;
}

// The refreshed access token (stored), or the refresh's failure.
Result<std::string> refresh_access_token(const CalendarServices& services, std::string_view client_id,
                                         std::string_view client_secret, const std::stop_token& stop) {
  core::log::info(kCalendarLog, "[google-calendar] Access token expired, refreshing\u2026");
  std::uint64_t forgets = 0;
  // `forgets` is filled in along with the tokens and handed back to store_unless_forgotten below,
  // tying the later write to this read across the network request.
  auto stored = services.tokens ? services.tokens->load(forgets) : std::nullopt;
  if (!stored) return core::fail(core::ErrorKind::NotFound, "No stored tokens to refresh");
  core::HttpRequest r;
  r.method = "POST";
  r.url = services.endpoints.token;
  r.headers.add("Content-Type", "application/x-www-form-urlencoded");
  r.body = core::form_serialize({{"client_id", std::string(client_id)},
                                 {"client_secret", std::string(client_secret)},
                                 {"refresh_token", stored->refresh_token},
                                 {"grant_type", "refresh_token"}});
  r.cancel = stop;
  auto answer = services.http->send(r);
  if (!answer) return core::fail(core::ErrorKind::Network, "Failed to refresh token");
  if (!answer->success()) {
    const auto err = google_oauth_rejection(*answer, "refresh", services.breadcrumb);
    // The rejection's own text becomes the message, because calendar_error_is_token_invalid has
    // nothing but the text to judge by.
    return core::fail(core::ErrorKind::Http, err.message());
  }
  auto parsed = read_google_body<RefreshResponse>(answer->body);
  if (!parsed) return core::fail(core::ErrorKind::Parse, "Failed to parse refresh response");
  OAuthTokens fresh;
  fresh.access_token = parsed->access_token;
  // An answer without a refresh token leaves the stored one in use; dropping it would make the
  // next refresh impossible.
  fresh.refresh_token = parsed->refresh_token.value_or(stored->refresh_token);
  std::int64_t expires_at = 0;
  // The token counts as expired 60 seconds early, so it does not run out in the middle of a fetch:
  // at 1000 with expires_in 3600, the stored time is 4540. A sum too large for 64 bits becomes the
  // largest value.
  if (__builtin_add_overflow(calendar_now(services), parsed->expires_in - 60, &expires_at)) {
    expires_at = INT64_MAX;
  }
  fresh.expires_at = expires_at;
  fresh.email = stored->email;
  if (auto s = services.tokens->store_unless_forgotten(fresh, forgets); !s) return core::fail(std::move(s.error()));
  return fresh.access_token;
}

}  // namespace

std::optional<std::int64_t> google_calendar_parse_event_time(std::string_view text) {
  const std::string_view t = core::text::trim(text);
  // "2024-05-01T10:00:00" is exactly 19 bytes, so a bare date stops here. The separators between
  // the fields are not compared, only required to be ASCII.
  if (t.size() < 19 || !ascii_only(t.substr(0, 19))) return std::nullopt;
  const auto year = fixed_field(t, 0, 4);
  const auto month = fixed_field(t, 5, 2);
  const auto day = fixed_field(t, 8, 2);
  const auto hour = fixed_field(t, 11, 2);
  const auto minute = fixed_field(t, 14, 2);
  const auto second = fixed_field(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::int64_t secs =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  std::size_t at = 19;
  // A fraction of a second is skipped so that an offset behind it still counts.
  if (at < t.size() && t[at] == '.') {
    ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
  }
  // With "Z", no suffix or any other character here, the fields are taken as UTC.
  if (at >= t.size() || (t[at] != '+' && t[at] != '-')) return secs;
  const bool plus = t[at] == '+';
  std::string rest;
  // Dropping the colons lets "+02:00" and "+0200" be read alike.
  for (char c : t.substr(at + 1)) {
    if (c != ':') rest += c;
  }
  if (rest.size() < 4) return secs;
  const auto oh = fixed_field(rest, 0, 2);
  const auto om = fixed_field(rest, 2, 2);
  if (!oh || !om) return std::nullopt;
  const std::int64_t offset = *oh * 3600 + *om * 60;
  // Local time is ahead of UTC for a plus sign, hence the subtraction: 10:00:00+02:00 becomes
  // 08:00:00 UTC.
  return plus ? secs - offset : secs + offset;
}

std::optional<CalendarEvent> calendar_event_from_raw(const RawEvent& raw, std::string_view calendar_id) {
  auto time_of = [](const std::optional<EventTime>& t) -> std::int64_t {
    // Zero stands for a time that is absent or unreadable. An event with just one readable time is
    // kept, with 0 in the other field.
    if (!t || !t->date_time) return 0;
    return google_calendar_parse_event_time(*t->date_time).value_or(0);
  };
  CalendarEvent e;
  e.id = raw.id.value_or("");
  e.summary = raw.summary.value_or("(No title)");
  e.start = time_of(raw.start);
  e.end = time_of(raw.end);
  if (e.start == 0 && e.end == 0) return std::nullopt;
  // The display name wins over the address; with neither, the organizer stays unset.
  if (raw.organizer) e.organizer = raw.organizer->display_name ? raw.organizer->display_name : raw.organizer->email;
  if (raw.attendees) {
    for (const auto& a : *raw.attendees) {
      if (!a.email) continue;
      e.attendees.push_back(
          CalendarAttendee{*a.email, a.display_name, a.organizer.value_or(false), a.response_status.value_or("")});
    }
  }
  if (raw.conference_data && raw.conference_data->entry_points) {
    for (const auto& p : *raw.conference_data->entry_points) {
      // The first video entry that has a link is taken. Phone and other entry points are passed
      // over, and hangout_link is used only when no video link was found.
      if (p.entry_point_type == "video" && p.uri) {
        e.conference_link = p.uri;
        break;
      }
    }
  }
  if (!e.conference_link) e.conference_link = raw.hangout_link;
  e.calendar_id = std::string(calendar_id);
  e.description = raw.description;
  return e;
}

// Failures arrive as plain text, so this is a case-sensitive search for three fragments; rewording
// the messages that carry them would change what the sync loop reports.
bool calendar_error_is_token_invalid(std::string_view text) {
  return text.find("invalid_client") != std::string_view::npos ||
         text.find("invalid_grant") != std::string_view::npos ||
         text.find("unauthorized (401)") != std::string_view::npos;
}

Result<std::vector<CalendarEvent>> google_calendar_fetch_events(const CalendarServices& services,
                                                                std::string_view client_id,
                                                                std::string_view client_secret, std::stop_token stop) {
  auto tokens = services.tokens ? services.tokens->load() : std::nullopt;
  if (!tokens || !services.http) return core::fail(core::ErrorKind::NotFound, "Not connected to Google Calendar");
  std::string access = tokens->access_token;
  // Expiry is judged by the stored time alone, before any request goes out. A failed refresh, or a
  // failure to store the renewed tokens, ends the fetch.
  if (calendar_now(services) >= tokens->expires_at) {
    auto refreshed = refresh_access_token(services, client_id, client_secret, stop);
    if (!refreshed) return core::fail(std::move(refreshed.error()));
    access = std::move(*refreshed);
  }

  const std::string& api = services.endpoints.calendar_api;
  auto listed = services.http->send(api_get(api + "/users/me/calendarList?maxResults=50", access, stop));
  if (!listed) return core::fail(core::ErrorKind::Network, "Failed to list calendars");
  if (!listed->success()) {
    // Google's error bodies can carry addresses and tokens: shown and logged redacted.
    return core::fail(core::ErrorKind::Http, "Calendar list request failed: " + core::redact_for_log(listed->body));
  }
  auto list = read_google_body<CalendarList>(listed->body);
  if (!list) return core::fail(std::move(list.error()));
  std::vector<std::string> ids;
  if (list->items) {
    for (const auto& item : *list->items) ids.push_back(item.id);
  }
  core::log::info(kCalendarLog, "[google-calendar] scanning {} calendars", ids.size());

  const std::int64_t now = calendar_now(services);
  // The clock is held at zero or above before the cast, since a negative value would turn into a
  // huge unsigned one. The window runs 86400 seconds from now; singleEvents turns a recurring
  // event into its separate occurrences, which ordering by start time requires.
  const std::string window = "timeMin=" + percent_encode_component(notes::format_unix_secs_iso8601(
                                              static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)))) +
                             "&timeMax=" + percent_encode_component(notes::format_unix_secs_iso8601(
                                              static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0) + 86400))) +
                             "&singleEvents=true&orderBy=startTime&maxResults=50";
  std::vector<CalendarEvent> events;
  for (const auto& id : ids) {
    // Calendar ids can contain "@" and "#"; an unencoded "#" would cut the URL off as a fragment.
    const std::string url = api + "/calendars/" + percent_encode_component(id) + "/events?" + window;
    auto got = services.http->send(api_get(url, access, stop));
    std::optional<std::string> failure;
    std::optional<EventList> list_of_events;
    if (!got) {
      failure = "Failed to fetch calendar events";
    } else if (!got->success()) {
      failure = "Calendar events request failed: " + core::redact_for_log(got->body);
    } else if (auto read = read_google_body<EventList>(got->body); !read) {
      failure = read.error().message;
    } else {
      list_of_events = std::move(*read);
    }
    if (failure) {
      core::log::warn(kCalendarLog, "[google-calendar] Failed to fetch events from calendar '{}': {}", id, *failure);
      // Only this calendar is left out, so a successful result can be missing the events of
      // calendars that failed.
      continue;
    }
    if (!list_of_events->items) continue;
    for (const auto& raw : *list_of_events->items) {
      if (auto e = calendar_event_from_raw(raw, id)) events.push_back(std::move(*e));
    }
  }
  // Each answer is ordered only within its own calendar, so the joined list needs sorting. Being
  // stable, the sort keeps events with equal starts in calendar-list order.
  std::stable_sort(events.begin(), events.end(),
                   [](const CalendarEvent& a, const CalendarEvent& b) { return a.start < b.start; });
  return events;
}

}  // namespace quelby::calendar
