/*
 * Pauses media players while a capture runs and resumes them at its release. A worker thread does
 * the pausing, and a generation number decides who owns the result: the worker stores its record
 * only if no release has advanced the number meanwhile, otherwise it resumes the players itself.
 * Storing and releasing take the same mutex, so a finished pause is either handed to the release
 * or undone by the worker.
 */
#include "dictation/media_auto_pause.h"

#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "host/shell.h"

namespace quelby::dictation {
namespace {
constexpr std::string_view kTarget = "quelby::dictation::media";

// An empty record, or one without a callback, is let through and does nothing, so callers need not
// test first.
void resume(MediaPauseRecord& record) {
  if (record.holds() && record.resume) record.resume();
}
}  // namespace

void spawn_media_auto_pause(const host::AppHandle& app, bool enabled) {
  if (!enabled) return;
  auto d = app.state<DictationState>();
  if (!d) return;
  {
    std::lock_guard lock(d->media_auto_pause.mutex);
    if (d->media_auto_pause.value.holds()) return;  // an earlier capture's pause is still in force
  }
  // exchange returns the earlier value, so of two starts close together only the one that reads
  // false goes on.
  if (d->media_auto_pause_in_flight.exchange(true)) return;
  // Read before the thread exists, so a release during its start already counts as a stop.
  const std::uint64_t generation = d->media_auto_pause_generation.load();
  auto services = dictation_services(app);
  auto thread = core::try_spawn_with_stack("media-auto-pause", 0, [d, services, generation](std::stop_token) {
    MediaPauseRecord record;
    if (services->media_pause_sessions) record = services->media_pause_sessions();
    // Taken before the record is moved away, since the log lines still need the count.
    const std::size_t n = record.players;
    bool stored = false;
    {
      std::lock_guard lock(d->media_auto_pause.mutex);
      if (d->media_auto_pause_generation.load() == generation) {
        d->media_auto_pause.value = std::move(record);
        stored = true;
      }
    }
    d->media_auto_pause_in_flight.store(false);
    if (stored) {
      if (n > 0) core::log::info(kTarget, "[Quelby] Media auto-pause engaged for {} player(s)", n);
      return;
    }
    resume(record);
    if (n > 0) core::log::info(kTarget, "[Quelby] Media auto-pause raced a stop; resumed {} player(s)", n);
  });
  if (!thread) {
    d->media_auto_pause_in_flight.store(false);
    core::log::warn(kTarget, "[Quelby] media auto-pause not started: {}", thread.error().message);
    return;
  }
  core::reap_when_done(std::move(*thread));
}

void media_auto_pause_release(const host::AppHandle& app) {
  auto d = app.state<DictationState>();
  if (!d) return;
  MediaPauseRecord record;
  {
    std::lock_guard lock(d->media_auto_pause.mutex);
    // Advanced even when nothing is stored: a worker that began at 4 then finds 5 and resumes its
    // own players.
    d->media_auto_pause_generation.fetch_add(1);
    record = std::exchange(d->media_auto_pause.value, MediaPauseRecord{});
  }
  const std::size_t n = record.players;
  resume(record);
  if (n > 0) core::log::info(kTarget, "[Quelby] Media auto-pause released for {} player(s)", n);
}

}  // namespace quelby::dictation
