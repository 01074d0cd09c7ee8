/*
 * Links the current meeting to a calendar event found for the given time. The match puts the
 * attendees into the shared state, copies the event into the stored record under the current
 * meeting's lock, and then emits the event as JSON. The record is saved only when the copy changed
 * something. A record that cannot be loaded or saved does not stop the emit.
 */
#include "meeting/session/calendar_match.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "calendar/calendar_sync_loop.h"
#include "commands/events.h"
#include "core/log.h"
#include "core/text.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"

namespace quelby::meeting {

namespace {
constexpr std::string_view kCalendarMatchLog = "quelby_lib::meeting::session";
}

// Changes only the record in memory and answers whether it did; saving is the caller's part.
bool apply_calendar_event(Meeting& m, const calendar::CalendarEvent& event) {
  bool changed = false;
  if (m.calendar_event_id != event.id) {
    m.calendar_event_id = event.id;
    changed = true;
  }
  const std::string summary(core::text::trim(event.summary));
  // A blank summary leaves the stored one in place.
  if (!summary.empty() && m.calendar_event_summary != summary) {
    m.calendar_event_summary = summary;
    changed = true;
  }
  std::optional<std::string> description;
  if (event.description) {
    // Trimmed and cut before the comparison below; comparing the full text would make a long
    // description look changed at every match.
    description = std::string(core::text::truncate_chars(core::text::trim(*event.description), kCalendarDescriptionChars));
  }
  const bool context_differs = m.calendar_organizer != event.organizer ||
                               m.calendar_attendees.size() != event.attendees.size() ||
                               m.calendar_event_start != event.start || m.calendar_event_end != event.end ||
                               m.calendar_event_description != description;
  // These fields are replaced together, so the record never mixes the context of two events.
  if (context_differs) {
    m.calendar_organizer = event.organizer;
    m.calendar_attendees.clear();
    for (const auto& a : event.attendees) m.calendar_attendees.push_back(CalendarAttendeeSnapshot{a.display_name, a.email});
    m.calendar_event_start = event.start;
    m.calendar_event_end = event.end;
    m.calendar_event_description = std::move(description);
    changed = true;
  }
  return changed;
}

std::string meeting_calendar_match_json(const calendar::CalendarEvent& event) {
  nlohmann::ordered_json j;
  j["event_id"] = event.id;
  j["summary"] = event.summary;
  j["attendees"] = calendar::calendar_attendee_to_json(event.attendees);
  j["conference_link"] = event.conference_link ? nlohmann::ordered_json(*event.conference_link) : nullptr;
  j["organizer"] = event.organizer ? nlohmann::ordered_json(*event.organizer) : nullptr;
  // Compact output with keys in the order set above. Invalid UTF-8 is replaced, where the default
  // handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void meeting_calendar_match(MeetingState& state, const commands::EventEmit& emit,
                            const calendar::CalendarSyncState* calendar, std::int64_t now) {
  if (!calendar) return;
  const auto event = calendar::google_calendar_find_imminent(*calendar, now);
  if (!event) return;
  core::log::info(kCalendarMatchLog, "[Quelby] Meeting matched calendar event: '{}' ({} attendees)", event->summary,
                  event->attendees.size());
  state.meeting_calendar_attendees.set(event->attendees);
  {
    // Held from reading the id until the save is done, so the current meeting cannot be switched
    // in between by code taking the same lock. It is released before the emit.
    std::lock_guard lock(state.current_meeting_id.mutex);
    const std::string id = state.current_meeting_id.value.value_or("");
    if (auto meeting = state.store->load(id)) {
      if (apply_calendar_event(*meeting, *event)) {
        // A failed save is only logged: the attendees set above stay, and the front end still
        // hears of the match.
        if (auto saved = state.store->save(*meeting); !saved) {
          core::log::warn(kCalendarMatchLog, "[meeting-history] failed to persist calendar match: {}",
                          saved.error().message);
        }
      }
    }
  }
  (void)emit(kMeetingCalendarMatchEvent, meeting_calendar_match_json(*event));
}

}  // namespace quelby::meeting
