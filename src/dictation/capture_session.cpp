/*
 * Tracks who holds the recorder and how far a capture has come, under one mutex. A claim leads
 * through recording and stopping to take_samples, which frees the recorder and hands out a run;
 * that run later reports delivery and the end. A generation number ties runs and end listeners to
 * their claim, so an older capture can finish while a newer one records. Listeners are collected
 * under the lock and called after it is released.
 */
#include "dictation/capture_session.h"

#include <thread>
#include <utility>

#include "audio/audio_state.h"
#include "audio/capture.h"
#include "dictation/dictation_state.h"
#include "host/shell.h"

namespace quelby::dictation {

std::string_view capture_phase_name(CapturePhase phase) {
  switch (phase) {
    case CapturePhase::Idle: return "idle";
    case CapturePhase::Claimed: return "claimed";
    case CapturePhase::Recording: return "recording";
    case CapturePhase::Stopping: return "stopping";
    case CapturePhase::Transcribing: return "transcribing";
    case CapturePhase::Delivering: return "delivering";
  }
  // Reached only by a value outside the enumeration, as the switch returns for the listed phases.
  return "idle";
}

namespace {

// Transcribing and delivering are left out on purpose: the audio has been taken by then, so a new
// capture may be claimed while the last one is still being processed.
bool holds_recorder(CapturePhase phase) {
  return phase == CapturePhase::Claimed || phase == CapturePhase::Recording || phase == CapturePhase::Stopping;
}

// Call it without the session's mutex held. A listener may call back into the session, and the
// mutex cannot be locked twice by one thread.
void run_listeners(const std::vector<CaptureSession::EndListener>& listeners, const CaptureEnd& how) {
  for (const auto& listener : listeners) {
    if (listener) listener(how);
  }
}

}  // namespace

// Moving empties the source's session pointer, so just one of the two runs can still end the
// capture.
CaptureRun::CaptureRun(CaptureRun&& other) noexcept
    : session_(std::move(other.session_)),
      generation_(other.generation_),
      mode_(other.mode_),
      discarded_(other.discarded_) {}

CaptureRun& CaptureRun::operator=(CaptureRun&& other) noexcept {
  if (this != &other) {
    // The run held so far is ended before the new one is adopted; otherwise its listeners would
    // never be told.
    end();
    session_ = std::move(other.session_);
    generation_ = other.generation_;
    mode_ = other.mode_;
    discarded_ = other.discarded_;
  }
  return *this;
}

CaptureRun::~CaptureRun() { end(); }

void CaptureRun::deliver() {
  if (session_) session_->deliver(generation_);
}

void CaptureRun::end() {
  // Swapping the pointer out first makes ending a one-time act: a second call, or the destructor
  // after it, finds null.
  if (auto session = std::exchange(session_, nullptr)) session->end(generation_, CaptureEnd{mode_, discarded_});
}

bool CaptureSession::claim(CaptureMode mode, bool recorder_busy) {
  std::lock_guard lock(mu_);
  // Refuses while an earlier claim holds the recorder, and also when the caller saw it running
  // outside any claim.
  if (holds_recorder(phase_) || recorder_busy) return false;
  phase_ = CapturePhase::Claimed;
  mode_ = mode;
  discard_ = false;
  // The new number cuts off older runs: their late deliver or end no longer matches and cannot
  // change this capture's phase.
  ++generation_;
  return true;
}

void CaptureSession::recording() {
  std::lock_guard lock(mu_);
  // Moves on from a claim only, so a stop that came in first is not overwritten.
  if (phase_ == CapturePhase::Claimed) phase_ = CapturePhase::Recording;
}

void CaptureSession::stop(audio::CaptureState& recorder) {
  // Lowered even when no claim is held, because wait_for_stop watches this flag and not the phase.
  recorder.recording->exchange(false);
  std::lock_guard lock(mu_);
  if (phase_ == CapturePhase::Claimed || phase_ == CapturePhase::Recording) phase_ = CapturePhase::Stopping;
}

// Gives the recorder back when no samples will be taken, for example after a failed start. Once
// they are taken it does nothing, and the run is what ends the capture.
void CaptureSession::release() {
  std::vector<EndListener> listeners;
  CaptureEnd how;
  {
    std::lock_guard lock(mu_);
    if (!holds_recorder(phase_)) return;
    // Copied before the reset below, so listeners learn which mode ended.
    how.mode = mode_;
    phase_ = CapturePhase::Idle;
    mode_ = CaptureMode::Idle;
    discard_ = false;
    listeners = take_listeners(generation_);
  }
  run_listeners(listeners, how);
}

void CaptureSession::discard_at_stop() {
  std::lock_guard lock(mu_);
  if (holds_recorder(phase_)) discard_ = true;
}

bool CaptureSession::discarding() const {
  std::lock_guard lock(mu_);
  return holds_recorder(phase_) && discard_;
}

void CaptureSession::on_end(EndListener listener) {
  std::lock_guard lock(mu_);
  // Filed under the current generation, so a listener must be added after the claim it belongs to
  // and before the next one.
  listeners_.emplace_back(generation_, std::move(listener));
}

// Polls until the flag drops. Another thread has to lower it, or this call does not return.
void CaptureSession::wait_for_stop(const audio::CaptureState& recorder) const {
  while (recorder.recording->load()) std::this_thread::sleep_for(kCaptureStopPoll);
}

TakenCapture CaptureSession::take_samples(audio::CaptureState& recorder) {
  TakenCapture taken;
  // Fetched before the lock is taken, so other threads can query the session while the recorder
  // hands over its audio.
  taken.samples = audio::recorder_take_samples_16k(recorder);
  std::lock_guard lock(mu_);
  // A take without a capture holding the recorder (one dropped meanwhile)
  // gets a run that ends nothing.
  if (!holds_recorder(phase_)) return taken;
  // The run shares ownership of the session, so the session outlives it. Mode and discard flag are
  // copied now because they are cleared just below for the next claim.
  taken.run.session_ = shared_from_this();
  taken.run.generation_ = generation_;
  taken.run.mode_ = mode_;
  taken.run.discarded_ = discard_;
  phase_ = CapturePhase::Transcribing;
  mode_ = CaptureMode::Idle;
  discard_ = false;
  return taken;
}

CaptureMode CaptureSession::mode() const {
  std::lock_guard lock(mu_);
  return holds_recorder(phase_) ? mode_ : CaptureMode::Idle;
}

CapturePhase CaptureSession::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

void CaptureSession::deliver(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // A run from an earlier generation is ignored, as is a phase other than transcribing.
  if (generation == generation_ && phase_ == CapturePhase::Transcribing) phase_ = CapturePhase::Delivering;
}

void CaptureSession::end(std::uint64_t generation, const CaptureEnd& how) {
  std::vector<EndListener> listeners;
  {
    std::lock_guard lock(mu_);
    // If run 4 ends while capture 5 is recording, the phase stays as it is, yet the listeners of 4
    // are still taken and called and those of 5 remain.
    if (generation == generation_ && !holds_recorder(phase_)) phase_ = CapturePhase::Idle;
    listeners = take_listeners(generation);
  }
  run_listeners(listeners, how);
}

// The caller must hold the mutex. Entries are removed as they are handed out, so each listener
// runs at most once.
std::vector<CaptureSession::EndListener> CaptureSession::take_listeners(std::uint64_t generation) {
  std::vector<EndListener> out;
  std::erase_if(listeners_, [&](auto& entry) {
    if (entry.first != generation) return false;
    out.push_back(std::move(entry.second));
    return true;
  });
  return out;
}

bool claim_capture(const host::AppHandle& app, CaptureMode mode) {
  auto d = app.state<DictationState>();
  if (!d) return false;
  // The recorder's own flag is passed in as well, so a recording the session does not know of also
  // blocks the claim.
  return d->capture->claim(mode, capture_running(app));
}

void release_capture(const host::AppHandle& app) {
  if (auto d = app.state<DictationState>()) d->capture->release();
}

CaptureMode current_capture_mode(const host::AppHandle& app) {
  auto d = app.state<DictationState>();
  return d ? d->capture->mode() : CaptureMode::Idle;
}

bool capture_running(const host::AppHandle& app) {
  auto audio = app.state<audio::AudioState>();
  // A missing audio state or an unset flag pointer counts as not running.
  return audio && audio->capture.recording && audio->capture.recording->load();
}

}  // namespace quelby::dictation
