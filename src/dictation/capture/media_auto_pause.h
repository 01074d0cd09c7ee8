#pragma once
// Pausing other applications' media while a capture runs, and resuming
// exactly what was paused. A generation counter orders a slow pause against
// the release: a pause that finishes after the release resumes at once.
namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// Starts the pause worker unless `enabled` is off, a pause is still in
// force, or a worker is already running. Never waits for the pause.
void spawn_media_auto_pause(const host::AppHandle& app, bool enabled);

// Ends the pause: moves the generation on, takes the record and resumes
// the players it holds.
void media_auto_pause_release(const host::AppHandle& app);

}  // namespace quelby::dictation
