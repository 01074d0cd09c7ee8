/*
 * Keeps the event cache filled from Google on a background thread and answers lookups from that
 * cache. calendar_sync_spawn claims a loop number and starts the thread; google_calendar_sync_loop
 * then runs for as long as that number is alive and no stop is requested. Each round fetches,
 * replaces the cache and waits, or on failure waits for a retry interval. The lookups read only
 * the cache and never go to the network.
 */
#include "calendar/calendar_sync_loop.h"

#include <chrono>

#include "calendar/calendar_fetch.h"
#include "calendar/calendar_sync_state.h"
#include "core/log.h"

namespace quelby::calendar {
namespace {

using std::chrono::seconds;

// Sleeps in 1-s steps while the loop is alive; false once it is not.
bool wait_alive(const CalendarSyncState& state, const CalendarServices& services, std::uint64_t loop, seconds total,
                const std::stop_token& stop) {
  // `i` counts the sleeps, so a total of 3 sleeps three times, and a total of zero or less goes
  // straight to the final check.
  for (std::int64_t i = 1; total.count() > 0; ++i) {
    if (!state.loop_alive(loop) || stop.stop_requested()) return false;
    if (!services.sleep(std::chrono::seconds(1), stop)) return false;
    if (i >= total.count()) break;
  }
  return state.loop_alive(loop) && !stop.stop_requested();
}

}  // namespace

void google_calendar_sync_loop(CalendarSyncState& state, const CalendarServices& services, std::uint64_t loop,
                               std::stop_token stop) {
  if (!services.tokens || !services.tokens->load()) {
    core::log::info(kCalendarLog, "[google-calendar] Not connected, sync loop idle");
    // Releasing the claim lets a later calendar_sync_spawn start a loop once an account is
    // connected.
    state.release_loop(loop);
    return;
  }
  core::log::info(kCalendarLog, "[google-calendar] Sync loop started");
  const std::uint32_t pid = services.pid();
  // The delay lies between 20 and 40 seconds and depends on the process: pid 1234 gives 1234 % 21
  // = 16, so 36 seconds.
  const std::int64_t delay = static_cast<std::int64_t>(pid % 21) + 20;
  core::log::info(kCalendarLog, "[google-calendar] Initial sync delayed by {}s (jittered)", delay);
  for (std::int64_t i = 0; i < delay; ++i) {
    if (!state.loop_alive(loop) || stop.stop_requested()) break;
    if (!services.sleep(seconds(1), stop)) break;
  }
  if (!state.loop_alive(loop) || stop.stop_requested()) {
    core::log::info(kCalendarLog, "[google-calendar] Sync loop cancelled before first run");
    return;
  }
  for (;;) {
    if (!state.loop_alive(loop) || stop.stop_requested()) {
      core::log::info(kCalendarLog, "[google-calendar] Sync loop stopped");
      return;
    }
    // Read again each round, so a disconnect is noticed even if nothing else ended the loop.
    if (!services.tokens->load()) {
      core::log::info(kCalendarLog, "[google-calendar] Account disconnected, stopping sync");
      core::log::info(kCalendarLog, "[google-calendar] Sync loop stopped");
      state.release_loop(loop);
      return;
    }
    const std::string id = state.client_id();
    const std::string secret = state.client_secret();
    // Without both client values no fetch is tried; they are read again after the pause, so
    // filling them in needs no restart.
    if (id.empty() || secret.empty()) {
      (void)services.sleep(seconds(5), stop);
      continue;
    }
    auto fetched = google_calendar_fetch_events(services, id, secret, stop);
    if (fetched) {
      const std::size_t n = fetched->size();
      // A fetch that overlapped a disconnect must not refill the cleared cache.
      if (!state.loop_alive(loop)) continue;
      state.event_cache().replace(std::move(*fetched));
      state.set_retry_interval(kInitialRetryInterval);
      core::log::debug(kCalendarLog, "[google-calendar] Synced {} upcoming events", n);
      (void)wait_alive(state, services, loop, state.sync_interval(), stop);
      continue;
    }
    const std::string& text = fetched.error().message;
    core::log::warn(kCalendarLog, "[google-calendar] Sync failed: {}", text);
    // A refusal is reported but does not end the loop, which goes on retrying.
    if (calendar_error_is_token_invalid(text)) (void)state.notify_token_invalid();
    const seconds w = state.take_retry_interval_and_double();
    (void)wait_alive(state, services, loop, w, stop);
  }
}

core::Status calendar_sync_spawn(CalendarSyncState& state, std::shared_ptr<const CalendarServices> services,
                                 const CalendarThreadStarter& start) {
  const std::uint64_t loop = state.claim_loop();
  // Zero means that another loop holds the claim, which counts as success here.
  if (loop == 0) {
    core::log::info(kCalendarLog, "[google-calendar] Sync loop already running");
    return core::ok();
  }
  // `state` is captured by reference and must outlive the thread, whereas the copied shared_ptr
  // keeps the services alive.
  core::ThreadBody body = [&state, services, loop](std::stop_token stop) {
    google_calendar_sync_loop(state, *services, loop, std::move(stop));
  };
  core::Status started =
      start ? start(std::string(kCalendarSyncThread), std::move(body))
            : state.threads().try_start(std::string(kCalendarSyncThread), std::move(body));
  // Without this release, a thread that failed to start would keep the claim and block later
  // spawns.
  if (!started) state.release_loop(loop);
  return started;
}

std::optional<CalendarEvent> google_calendar_find_imminent(const CalendarSyncState& state, std::int64_t now) {
  if (now < 0) now = 0;
  return state.event_cache().first([now](const CalendarEvent& e) {
    const std::int64_t d = e.start - now;
    // Matches from five minutes before the start until one minute after it: with now at 1000,
    // starts from 940 to 1300.
    return d >= -60 && d <= 300;
  });
}

std::vector<CalendarEvent> google_calendar_get_events(const CalendarSyncState& state) {
  return state.event_cache().events();
}

}  // namespace quelby::calendar
