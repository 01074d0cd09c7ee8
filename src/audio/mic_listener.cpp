/*
 * Polls which applications use the microphone, keeps those whose names look like meeting apps, and
 * calls on_change when the answer flips between some and none. win_mic_listener_start starts a
 * worker that runs the polling loop, then blocks its own thread until stop is requested. The
 * listener record is shared by both threads, and its running flag together with the stop token
 * ends the loop.
 */
#include "audio/mic_listener.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "audio/audio_state.h"
#include "core/log.h"
#include "core/text.h"
#include "host/mic_use.h"

namespace quelby::audio {
namespace {

constexpr std::string_view kMicListenerLog = "quelby::audio::mic_listener";

// Shared with the query's completion, which may come after we gave up.
struct QueryWait {
  std::mutex mu;
  std::condition_variable_any cv;
  // Empty until the completion has run; guarded by mu.
  std::optional<core::Result<host::MicUseApps>> result;
};

// The applications, or nothing when the query failed, hung or was stopped.
std::optional<host::MicUseApps> ask(host::MicUseSignal& signal, std::uint32_t own_pid,
                                    std::chrono::milliseconds timeout, std::stop_token stop) {
  // Held by both this function and the callback, so a completion arriving after a timeout still
  // writes to live memory.
  auto wait = std::make_shared<QueryWait>();
  signal.query(own_pid, [wait](core::Result<host::MicUseApps> result) {
    {
      std::lock_guard lock(wait->mu);
      // Only the first answer counts, so a repeated completion cannot replace it.
      if (!wait->result) wait->result = std::move(result);
    }
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  // Returns false on timeout or stop with no result; a result already there wins over both.
  if (!wait->cv.wait_for(lock, stop, timeout, [&] { return wait->result.has_value(); })) return std::nullopt;
  if (!*wait->result) return std::nullopt;
  return std::move(**wait->result);
}

}  // namespace

// Matches anywhere in the name and ignores ASCII case, so "Zoom.exe" matches through "zoom".
bool is_meeting_app_name(std::string_view process_name) {
  const std::string lower = core::text::ascii_lower(process_name);
  for (std::string_view app : {"zoom", "teams", "webex", "meet", "skype", "discord"}) {
    if (lower.find(app) != std::string::npos) return true;
  }
  return false;
}

// Runs one query and publishes the answer. A failed or timed-out query leaves the list empty and
// so counts as no meeting app.
bool mic_listener_poll_once(MicListener& listener, const MicListenerOptions& options, std::stop_token stop) {
  std::vector<std::string> meeting_apps;
  auto apps = ask(*options.signal, listener.own_pid, options.query_timeout, stop);
  // Shutdown is no answer: report nothing.
  if (stop.stop_requested()) return listener.active.load();
  if (apps) {
    for (auto& name : *apps) {
      if (is_meeting_app_name(name)) meeting_apps.push_back(std::move(name));
    }
  }
  const bool answer = !meeting_apps.empty();
  if (options.state) options.state->apps_in_use.set(std::move(meeting_apps));
  // The exchange yields the previous answer, so on_change runs on a flip and not on every poll.
  const bool previous = listener.active.exchange(answer);
  if (previous != answer) {
    core::log::warn(kMicListenerLog, "[mic-listener] Mic activity changed: {}", answer ? "STARTED" : "STOPPED");
    if (listener.on_change) listener.on_change(answer);
  }
  return answer;
}

void mic_listener_poll(std::shared_ptr<MicListener> listener, MicListenerOptions options, std::stop_token stop) {
  while (listener->running.load()) {
    // The pause comes before the first query too, and a stop request cuts it short.
    if (!core::sleep_or_stop(options.pause, stop)) return;
    mic_listener_poll_once(*listener, options, stop);
    if (stop.stop_requested()) return;
  }
}

void win_mic_listener_start(MicChangeCallback on_change, MicListenerOptions options, std::stop_token stop) {
  auto listener = std::make_shared<MicListener>();
  listener->on_change = std::move(on_change);
  listener->own_pid = static_cast<std::uint32_t>(::getpid());

  core::StackThread worker;
  if (!listener->running.exchange(true)) {
    // The options are copied into the worker because the spawner is still read from them below.
    // The captured shared_ptr keeps the listener alive for as long as the worker runs.
    auto body = [listener, options](std::stop_token worker_stop) mutable {
      mic_listener_poll(listener, std::move(options), std::move(worker_stop));
    };
    auto started = options.spawner ? options.spawner(kMicListenerThreadName, 0, std::move(body))
                                   : core::try_spawn_with_stack(kMicListenerThreadName, 0, std::move(body));
    if (started) {
      worker = std::move(*started);
      core::log::warn(kMicListenerLog, "[mic-listener] Windows mic monitor started");
      core::log::warn(kMicListenerLog, "[meeting-detection] Windows mic listener started");
    } else {
      const std::string message = "Failed to spawn mic listener thread: " + started.error().message;
      core::log::error(kMicListenerLog, "[meeting-detection] Windows mic listener failed: {}", message);
    }
  }

  // The record stays with this thread until shutdown.
  core::wait_for_stop(stop);
  // Cleared before the join, so the loop condition fails at its next check.
  listener->running.store(false);
  if (worker.joinable() &&
      core::stop_and_join_until(worker, std::chrono::steady_clock::now() + kMicListenerJoinDeadline) !=
          core::JoinOutcome::Joined) {
    core::log::warn(kMicListenerLog, "[mic-listener] worker did not stop in time");
  }
}

}  // namespace quelby::audio
