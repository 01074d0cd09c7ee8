#pragma once
// The capture's life, one object under one lock. One capture at a time holds
// the recorder, from the claim of its mode until its samples are taken; its
// session thread then transcribes and delivers it and ends it. The end is a
// notification: the hotkeys subscribe to it to run a press that switched
// modes during the capture.
//
//           claim()             recording()            stop()
//   idle ──────────▶ claimed ─────────────▶ recording ───────▶ stopping
//    ▲ ▲                │                       │   (or the recorder's  │
//    │ └── release() ◀──┴───────────────────────┴── own auto-stop)  ◀───┤
//    │                                                                  │ take_samples()
//    │      end()                  deliver()                            ▼
//    └─────────── delivering ◀──────────────────────────────── transcribing
//
// From transcribing on the recorder is free: claim() may begin the next
// capture while the last one is transcribed and delivered. The older
// capture's CaptureRun carries its generation, so its later steps leave the
// newer capture's state alone; its end still reaches its own listeners.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "dictation/capture_types.h"

namespace quelby::audio {
struct CaptureState;
}
namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

enum class CapturePhase : std::uint8_t { Idle, Claimed, Recording, Stopping, Transcribing, Delivering };
std::string_view capture_phase_name(CapturePhase phase);

// How a capture ended, for its listeners.
struct CaptureEnd {
  CaptureMode mode = CaptureMode::Idle;
  bool discarded = false;  // dropped at its stop (the switch to another mode)
};

// The recorder's flag is polled this often while a capture waits for its stop.
inline constexpr std::chrono::milliseconds kCaptureStopPoll{15};

class CaptureSession;

// One capture from its samples to its end: dropping it (or end()) ends the
// capture.
class CaptureRun {
public:
  CaptureRun() = default;
  CaptureRun(CaptureRun&& other) noexcept;
  CaptureRun& operator=(CaptureRun&& other) noexcept;
  CaptureRun(const CaptureRun&) = delete;
  CaptureRun& operator=(const CaptureRun&) = delete;
  ~CaptureRun();

  CaptureMode mode() const { return mode_; }
  // Dropped at its stop: nothing is transcribed.
  bool discarded() const { return discarded_; }
  // transcribing → delivering: the transcript is there.
  void deliver();
  // → idle when it is still the newest capture; its listeners run.
  void end();

private:
  friend class CaptureSession;
  std::shared_ptr<CaptureSession> session_;
  std::uint64_t generation_ = 0;
  CaptureMode mode_ = CaptureMode::Idle;
  bool discarded_ = false;
};

// What take_samples() answers.
struct TakenCapture {
  std::vector<float> samples;  // 16 kHz mono
  CaptureRun run;
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
  using EndListener = std::function<void(const CaptureEnd&)>;

  // idle, transcribing or delivering → claimed, in one step with the check
  // of the recorder's flag (`recorder_busy`: another part records), so two
  // starts never share the recorder. False: the recorder is taken.
  bool claim(CaptureMode mode, bool recorder_busy);
  // claimed → recording: the microphone runs.
  void recording();
  // recording → stopping: clears the recorder's flag; the capture's session
  // thread notices and takes the samples.
  void stop(audio::CaptureState& recorder);
  // claimed, recording or stopping → idle: a start that failed, a capture
  // dropped. Its listeners run.
  void release();
  // The capture holding the recorder is dropped at its stop; `listener`
  // runs once it has ended (see on_end).
  void discard_at_stop();
  bool discarding() const;
  // Subscribes to the end of the capture that holds the recorder (or, in
  // transcribing and delivering, of the newest one); runs once.
  void on_end(EndListener listener);
  // Returns when the recorder's flag is clear (a stop, or the recorder's own
  // auto-stop), looking every kCaptureStopPoll.
  void wait_for_stop(const audio::CaptureState& recorder) const;
  // stopping → transcribing: the recorder's samples at 16 kHz (it waits
  // 100 ms for the last buffers); the recorder is free again.
  TakenCapture take_samples(audio::CaptureState& recorder);

  // The mode holding the recorder: claimed, recording or stopping; Idle
  // otherwise.
  CaptureMode mode() const;
  CapturePhase phase() const;

private:
  friend class CaptureRun;
  void deliver(std::uint64_t generation);
  void end(std::uint64_t generation, const CaptureEnd& how);
  // Under the lock: the listeners of `generation`, taken out.
  std::vector<EndListener> take_listeners(std::uint64_t generation);

  mutable std::mutex mu_;
  CapturePhase phase_ = CapturePhase::Idle;
  CaptureMode mode_ = CaptureMode::Idle;
  std::uint64_t generation_ = 0;
  bool discard_ = false;
  std::vector<std::pair<std::uint64_t, EndListener>> listeners_;
};

// The same for the entries that hold the handle (hotkeys, arms, the
// feedback recording): the dictation state's session and the audio state's
// recorder.
bool claim_capture(const host::AppHandle& app, CaptureMode mode);
void release_capture(const host::AppHandle& app);
CaptureMode current_capture_mode(const host::AppHandle& app);
// The recorder's flag is set.
bool capture_running(const host::AppHandle& app);

}  // namespace quelby::dictation
