/*
 * Exercises the calendar code that turns text into values and back, with no network or settings
 * involved. JSON bodies are read into records, a record becomes a CalendarEvent, and events,
 * tokens and OAuth failures become text again. The reading tests separate what rejects a body from
 * what merely leaves a field empty. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "calendar/calendar_events.h"
#include "calendar/calendar_fetch.h"
#include "calendar/google_api.h"
#include "calendar/google_calendar_tokens.h"

namespace quelby::calendar {
namespace {

TEST(GoogleRecords, ReadingRulesFailTheWholeBody) {
  // A list item without `id` spoils the whole list; unknown keys are skipped.
  EXPECT_FALSE(read_google_body<CalendarList>(R"({"items":[{"id":"a"},{"summary":"b"}]})"));
  auto one = read_google_body<CalendarList>(R"({"items":[{"id":"a","colorId":7}],"etag":"x"})");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->items->size(), 1u);
  // A missing key and an explicit null both give an empty optional while the body still reads, so
  // `items` has to be tested before it is dereferenced.
  EXPECT_FALSE(read_google_body<CalendarList>("{}")->items);
  EXPECT_FALSE(read_google_body<EventList>(R"({"items":null})")->items);
  // A repeated key anywhere, or a wrong type, fails it.
  EXPECT_FALSE(read_google_body<EventList>(R"({"items":[{"summary":"a","summary":"b"}]})"));
  EXPECT_FALSE(read_google_body<EventList>(R"({"items":[{"attendees":{}}]})"));
  // Unlike a calendar in a list, an event needs no `id`: `{}` is a valid item.
  auto ev = read_google_body<EventList>(R"({"items":[{},{"attendees":[{"email":"a@x","organizer":null}]}]})");
  ASSERT_TRUE(ev);
  EXPECT_FALSE((*ev->items)[0].id);
  EXPECT_FALSE((*(*ev->items)[1].attendees)[0].organizer);
}

TEST(GoogleRecords, TokenAnswersNeedAWholeLifetime) {
  EXPECT_FALSE(read_google_body<RefreshResponse>(R"({"access_token":"a"})"));
  EXPECT_FALSE(read_google_body<RefreshResponse>(R"({"access_token":"a","expires_in":3599.5})"));
  EXPECT_FALSE(read_google_body<RefreshResponse>(R"({"access_token":"a","expires_in":"3599"})"));
  // This is 2^63, one above the largest signed 64-bit value, so it has to be refused rather than
  // wrap to a negative lifetime.
  EXPECT_FALSE(read_google_body<RefreshResponse>(R"({"access_token":"a","expires_in":9223372036854775808})"));
  EXPECT_FALSE(read_google_body<RefreshResponse>(R"({"access_token":"a","access_token":"b","expires_in":1})"));
  auto ok = read_google_body<RefreshResponse>(R"({"access_token":"a","expires_in":3599,"scope":"x"})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->refresh_token);
  EXPECT_EQ(read_google_body<GoogleErrorBody>(R"({"error":"invalid_grant","error_description":"x"})")->error,
            "invalid_grant");
  EXPECT_FALSE(read_google_body<GoogleErrorBody>("{}")->error);
}

TEST(GoogleRecords, PercentEncodingKeepsOnlyTheUnreserved) {
  EXPECT_EQ(percent_encode_component("a b/c"), "a%20b%2Fc");
  // Encoding works on bytes, not characters: U+00FC is C3 BC in UTF-8 and gives two escapes.
  EXPECT_EQ(percent_encode_component("\xC3\xBC"), "%C3%BC");
  EXPECT_EQ(percent_encode_component("A-z_0.9~"), "A-z_0.9~");
  // A literal `+` or `%` is escaped too, since a decoder could read them as a space and as the
  // start of an escape.
  EXPECT_EQ(percent_encode_component("team cal@group.calendar.google.com+%"),
            "team%20cal%40group.calendar.google.com%2B%25");
  EXPECT_EQ(percent_encode_component(""), "");
}

// Comparing dumped text pins the key order, which is not alphabetical, so a JSON type that sorts
// its keys would fail here.
TEST(CalendarEventJson, KeysInFieldOrderWithNulls) {
  CalendarEvent e;
  e.id = "e1";
  e.summary = "Standup";
  e.start = 1741593600;
  e.end = 1741595400;
  e.calendar_id = "primary";
  EXPECT_EQ(calendar_event_to_json(e).dump(),
            R"({"id":"e1","summary":"Standup","start":1741593600,"end":1741595400,"organizer":null,"attendees":[],)"
            R"("conference_link":null,"calendar_id":"primary","description":null})");
  const std::vector<CalendarAttendee> attendees = {{"a@x.com", std::nullopt, true, "accepted"},
                                                   {"b@x.com", "Bea", false, ""}};
  EXPECT_EQ(calendar_attendee_to_json(attendees).dump(),
            R"([{"email":"a@x.com","display_name":null,"is_organizer":true,"response_status":"accepted"},)"
            R"({"email":"b@x.com","display_name":"Bea","is_organizer":false,"response_status":""}])");
  e.attendees = attendees;
  EXPECT_EQ(calendar_event_to_json(e)["attendees"], calendar_attendee_to_json(attendees));
}

// The result is in UTC, so an offset is subtracted: 09:00 at +01:00 is 08:00 UTC, 3600 less, while
// -0230 adds 2 * 3600 + 30 * 60 = 9000. Text without a zone counts as UTC. Seconds are required,
// and an offset that is long enough but not numeric fails the whole text.
TEST(EventTime, FixedPositionsOffsetsAndFractions) {
  const std::int64_t nine_utc = 1741597200;  // 2025-03-10T09:00:00Z
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"2025-03-10T09:00:00Z", nine_utc},
      {"2025-03-10T09:00:00", nine_utc},
      {"  2025-03-10T09:00:00Z\n", nine_utc},
      {"2025-03-10T09:00:00+01:00", nine_utc - 3600},
      {"2025-03-10T09:00:00-0230", nine_utc + 9000},
      {"2025-03-10T09:00:00.250+01:00", nine_utc - 3600},  // the fraction does not hide the offset
      {"2025-03-10T09:00:00+1", nine_utc},                 // too short an offset is none
      {"2025-03-10T09:00:00+ab:00", std::nullopt},
      {"2025-03-10T09:00", std::nullopt},
      {"2025-03-1xT09:00:00Z", std::nullopt},
      {"garbage garbage garbage", std::nullopt},
      {"2025-03-10T09:00:0\xC3\xA9", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
  };
  // In the case ending in \xC3\xA9 a two-byte character straddles byte 19, where the fixed-width
  // date and time ends, so reading by position must refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(google_calendar_parse_event_time(c.text), c.want);
  }
}

TEST(EventConversion, DefaultsLinksAndAllDayEvents) {
  auto list = read_google_body<EventList>(R"({"items":[
    {"id":"a","start":{"date":"2025-03-10"},"end":{"date":"2025-03-11"}},
    {"id":"b","start":{"dateTime":"2025-03-10T09:00:00Z"},"end":{"dateTime":"2025-03-10T10:00:00Z"},
     "hangoutLink":"https://meet.google.com/h","conferenceData":{"entryPoints":[
       {"entryPointType":"phone","uri":"tel:1"},{"entryPointType":"video","uri":"https://meet.google.com/v"}]},
     "organizer":{"email":"o@x.com","displayName":"Olga"},
     "attendees":[{"displayName":"no mail"},{"email":"p@x.com","responseStatus":"accepted","organizer":true}]},
    {"summary":"","start":{"dateTime":"bad"},"end":{"dateTime":"2025-03-10T10:00:00Z"},
     "organizer":{"email":"o@x.com"},"hangoutLink":"https://meet.google.com/h"}]})");
  ASSERT_TRUE(list);
  const auto& items = *list->items;
  // An all-day event has `date` but no `dateTime`, and converts to nothing.
  EXPECT_FALSE(calendar_event_from_raw(items[0], "cal"));
  auto b = calendar_event_from_raw(items[1], "cal");
  ASSERT_TRUE(b);
  // The placeholder stands in for a missing summary only; the third item's empty one is kept as it
  // is.
  EXPECT_EQ(b->summary, "(No title)");
  // A video entry point wins over `hangoutLink`, even when a phone entry comes first; the link is
  // the fallback, as the third item shows.
  EXPECT_EQ(b->conference_link, "https://meet.google.com/v");
  EXPECT_EQ(b->organizer, "Olga");
  // The attendee without an email is dropped.
  ASSERT_EQ(b->attendees.size(), 1u);
  EXPECT_EQ(b->attendees[0], (CalendarAttendee{"p@x.com", std::nullopt, true, "accepted"}));
  EXPECT_EQ(b->calendar_id, "cal");
  auto c = calendar_event_from_raw(items[2], "cal");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->summary, "");
  // A `dateTime` that is present but unreadable becomes 0 and the event is kept, unlike an absent
  // one.
  EXPECT_EQ(c->start, 0);
  EXPECT_EQ(c->organizer, "o@x.com");
  EXPECT_EQ(c->conference_link, "https://meet.google.com/h");
}

TEST(OAuthTokens, CompactStoredFormAndStrictReading) {
  OAuthTokens t{"ya29.a", "1//r", 1700000000, std::nullopt};
  EXPECT_EQ(oauth_tokens_json(t), R"({"access_token":"ya29.a","refresh_token":"1//r","expires_at":1700000000,"email":null})");
  // Keys may come in another order than they are written, and an empty refresh token is accepted;
  // a missing one or a repeated key is not.
  EXPECT_EQ(oauth_tokens_from_json(R"({"email":"a@x","expires_at":5,"refresh_token":"","access_token":"x"})")->email,
            "a@x");
  EXPECT_FALSE(oauth_tokens_from_json(R"({"access_token":"x","expires_at":5})"));
  EXPECT_FALSE(oauth_tokens_from_json(R"({"access_token":"x","refresh_token":"","expires_at":5,"expires_at":6})"));
}

TEST(OAuthErrors, ClassesAndTexts) {
  struct Case {
    int status;
    const char* body;
    GoogleOAuthErrorKind kind;
    const char* text;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})", GoogleOAuthErrorKind::InvalidGrant, "Google OAuth grant rejected (invalid_grant)"},
      {401, R"({"error":"invalid_client"})", GoogleOAuthErrorKind::InvalidClient,
       "Google OAuth client secret is invalid (invalid_client)"},
      {401, "<html>nope</html>", GoogleOAuthErrorKind::Unauthorized, "Google OAuth returned unauthorized (401)"},
      {400, R"({"error":"invalid_request"})", GoogleOAuthErrorKind::Other, "HTTP 400 Bad Request"},
      {500, "", GoogleOAuthErrorKind::Other, "HTTP 500 Internal Server Error"},
  };
  // A known error code in the body decides the kind before the status does: 401 with
  // `invalid_client` is InvalidClient, and the same status with an HTML body falls back to
  // Unauthorized.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto e = google_oauth_classify(c.status, "", c.body);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message(), c.text);
  }
}

}  // namespace
}  // namespace quelby::calendar
