#pragma once
// The microphone-in-use listener: every two seconds it asks the system which
// applications may use the microphone and reads "active" when one of them is
// a meeting application (its name contains zoom, teams, webex, meet, skype or
// discord, letter case ignored). Each change of that answer is handed to the
// change callback, on the listener's own thread. A query that fails or does
// not answer within its bound counts as idle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread_group.h"

namespace quelby::host {
class MicUseSignal;
}

namespace quelby::audio {

struct MicListenerState;

inline constexpr std::chrono::milliseconds kMicListenerPause{2000};
// The script takes about a second; one that has not answered by then is stuck.
inline constexpr std::chrono::milliseconds kMicListenerQueryTimeout{10000};
inline constexpr std::chrono::milliseconds kMicListenerJoinDeadline{2000};
inline constexpr const char* kMicListenerThreadName = "win-mic-listener";

using MicChangeCallback = std::function<void(bool active)>;

// True when a name belongs to a meeting application.
bool is_meeting_app_name(std::string_view process_name);

struct MicListenerOptions {
  // Required: where the answers come from.
  std::shared_ptr<host::MicUseSignal> signal;
  // When set, each poll stores the meeting applications it found (empty
  // when idle) in `apps_in_use`.
  std::shared_ptr<MicListenerState> state;
  std::chrono::milliseconds pause = kMicListenerPause;
  std::chrono::milliseconds query_timeout = kMicListenerQueryTimeout;
  // Unset: core::try_spawn_with_stack; tests inject one that refuses.
  core::ThreadSpawner spawner;
};

// The listener record, shared by the starting thread and the worker.
struct MicListener {
  MicChangeCallback on_change;
  std::atomic<bool> active{false};
  std::atomic<bool> running{false};
  std::uint32_t own_pid = 0;
};

// One poll: asks, decides, and calls `on_change` when the answer changed.
// Answers the new state.
bool mic_listener_poll_once(MicListener& listener, const MicListenerOptions& options, std::stop_token stop);

// The worker's body: a pause, then a poll, until `running` is cleared or
// `stop` is requested.
void mic_listener_poll(std::shared_ptr<MicListener> listener, MicListenerOptions options, std::stop_token stop);

// The body of the set-up step's thread: starts the worker "win-mic-listener"
// and keeps it until `stop`, then stops it with a bound. A worker that cannot
// be started is logged; meeting detection then hears nothing.
void win_mic_listener_start(MicChangeCallback on_change, MicListenerOptions options, std::stop_token stop);

}  // namespace quelby::audio
