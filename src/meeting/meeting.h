#pragma once
// The meeting session, one at a time: its life under one lock, the clock,
// sleep and thread starter its threads use, and the function behind each
// step (they live in session/, the commands in commands/).
//
//          meeting_session_start()            handle_meeting_start()
//   idle ─────────────────────────▶ starting ────────────────────────▶ running
//    ▲    (begin_start(): active()     │ │ microphone or processor       │
//    │     from now on; the record     │ │ refused: start_failed()       │
//    │     is made and saved)          │ ▼                               │
//    │                               idle (record failed)              │
//    │                                 │ a stop now is kept and run    │ meeting_stop()
//    │                                 │ once started() says so        │ (or the processor when the
//    │                                 ▼                               ▼  recorder ended first)
//    │                                          stopping ◀────────────────┘
//    │   meeting_processor(): last window, flush, drain, then
//    │   meeting_processor_finish(), which opens processor_flushed()
//    │   once the last audio and the speaker-pass marker are in;
//    │   meeting_finalize() ("meeting-finalize") waits for it, closes
//    │   the audio files the commits wrote, saves the record and starts
//    │   post-processing (post_processing_jobs.h). A record an exit left
//    │   in progress is closed at the next start (meeting_recovery.h).
//    └────────── processor_done() and finalize_done() both came
//
// active() is true while starting or running, false from the stop on.
// A start while a meeting is starting answers an error until its id is
// stored, then that id; while one runs, its id; while the last one is
// still stopping, an error: its processor and finalisation still use the
// session's fields and the recorder. The record's own statuses:
// record/meeting_record.h.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/thread.h"
#include "core/thread_group.h"

namespace quelby::host {
class AudioSystem;
}

namespace quelby::meeting {

using Instant = std::chrono::steady_clock::time_point;

// What the session's threads wait with; tests run meetings on the audio
// stand-in's faster clock and make thread starts fail.
struct MeetingRuntime {
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  // False when `stop` came first.
  core::SleepOrStop sleep = core::sleep_or_stop;
  // Unset: core::try_spawn_with_stack.
  core::ThreadSpawner spawner;
  // How long finalisation waits for the processor's last window and finish.
  std::chrono::milliseconds flush_wait{20000};
};

// The runtime's clock and sleep on the audio stand-in's clock, which runs
// `pace` times faster than real time: a window of the processor then holds
// the same audio whatever the pace.
void meeting_runtime_on_audio_clock(MeetingRuntime& runtime, std::shared_ptr<const host::AudioSystem> audio);

enum class MeetingPhase : std::uint8_t { Idle, Starting, Running, Stopping };
std::string_view meeting_phase_name(MeetingPhase phase);

// A start's claim on the session.
struct MeetingStartClaim {
  enum class Outcome : std::uint8_t {
    Won,        // idle → starting: this start makes the meeting
    Running,    // a meeting runs (or starts and stored its id): `meeting_id`
    Starting,   // another start has not stored its id yet
    Finishing,  // the last meeting is still stopping
  };
  Outcome outcome = Outcome::Won;
  std::string meeting_id;
};

enum class MeetingStopOutcome : std::uint8_t {
  Stopping,    // running → stopping: this call stops the meeting
  Deferred,    // starting: the start stops it once it runs
  NotRunning,  // nothing to stop
};

class MeetingLifecycle {
public:
  // idle → starting.
  MeetingStartClaim begin_start();
  // The starting meeting's record id; losing starts answer it from now on.
  void set_meeting_id(std::string id);
  // starting → running. True when a stop came during the start: the caller
  // stops the meeting now.
  bool started();
  // starting → idle: the start failed.
  void start_failed();
  // running → stopping; `meeting_id` gets the meeting's id. A stop during a
  // start is remembered (Deferred).
  MeetingStopOutcome begin_stop(std::string& meeting_id);

  // The processor's last window is committed and its finish has written
  // what finalisation reads.
  void processor_flushed();
  // Waits for processor_flushed() of the stopping meeting, at most `timeout`
  // (or until `stop`); true when it came.
  bool wait_flushed(std::chrono::milliseconds timeout, std::stop_token stop = {});
  // The processor thread and the finalisation are through; the second of
  // the two makes the session idle.
  void processor_done();
  void finalize_done();

  MeetingPhase phase() const;
  // Starting or running: the meeting records, or is about to. Read without
  // the lock (the processor's windows, the level and audio sources, the
  // commands); it changes only with the phase, under the lock.
  bool active() const { return active_.load(); }
  // The id of a meeting that is not idle (starting once its id is stored,
  // running or stopping).
  std::optional<std::string> meeting_id() const;

private:
  void settle_locked();
  void enter_locked(MeetingPhase phase);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  MeetingPhase phase_ = MeetingPhase::Idle;
  std::string id_;
  bool stop_requested_ = false;
  bool flushed_ = false;
  bool processor_done_ = false;
  bool finalize_done_ = false;
  std::atomic<bool> active_{false};  // phase_ is Starting or Running
};

}  // namespace quelby::meeting
