#include "meeting/meeting.h"

#include <algorithm>
#include <utility>

#include "host/audio.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"

namespace quelby::meeting {

std::string_view meeting_phase_name(MeetingPhase phase) {
  switch (phase) {
    case MeetingPhase::Idle: return "idle";
    case MeetingPhase::Starting: return "starting";
    case MeetingPhase::Running: return "running";
    case MeetingPhase::Stopping: return "stopping";
  }
  return "idle";
}

void MeetingLifecycle::enter_locked(MeetingPhase phase) {
  phase_ = phase;
  active_.store(phase == MeetingPhase::Starting || phase == MeetingPhase::Running);
}

MeetingStartClaim MeetingLifecycle::begin_start() {
  std::lock_guard lock(mu_);
  MeetingStartClaim claim;
  switch (phase_) {
    case MeetingPhase::Idle:
      enter_locked(MeetingPhase::Starting);
      id_.clear();
      stop_requested_ = flushed_ = processor_done_ = finalize_done_ = false;
      claim.outcome = MeetingStartClaim::Outcome::Won;
      return claim;
    case MeetingPhase::Starting:
      if (id_.empty()) {
        claim.outcome = MeetingStartClaim::Outcome::Starting;
        return claim;
      }
      [[fallthrough]];
    case MeetingPhase::Running:
      claim.outcome = MeetingStartClaim::Outcome::Running;
      claim.meeting_id = id_;
      return claim;
    case MeetingPhase::Stopping: claim.outcome = MeetingStartClaim::Outcome::Finishing; return claim;
  }
  return claim;
}

void MeetingLifecycle::set_meeting_id(std::string id) {
  std::lock_guard lock(mu_);
  if (phase_ == MeetingPhase::Starting) id_ = std::move(id);
}

bool MeetingLifecycle::started() {
  std::lock_guard lock(mu_);
  if (phase_ != MeetingPhase::Starting) return false;
  enter_locked(MeetingPhase::Running);
  return std::exchange(stop_requested_, false);
}

void MeetingLifecycle::start_failed() {
  std::lock_guard lock(mu_);
  if (phase_ != MeetingPhase::Starting) return;
  enter_locked(MeetingPhase::Idle);
  id_.clear();
  stop_requested_ = false;
}

MeetingStopOutcome MeetingLifecycle::begin_stop(std::string& meeting_id) {
  std::lock_guard lock(mu_);
  if (phase_ == MeetingPhase::Starting) {
    stop_requested_ = true;
    return MeetingStopOutcome::Deferred;
  }
  if (phase_ != MeetingPhase::Running) return MeetingStopOutcome::NotRunning;
  enter_locked(MeetingPhase::Stopping);
  meeting_id = id_;
  return MeetingStopOutcome::Stopping;
}

void MeetingLifecycle::processor_flushed() {
  {
    std::lock_guard lock(mu_);
    flushed_ = true;
  }
  cv_.notify_all();
}

bool MeetingLifecycle::wait_flushed(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return flushed_ || stop.stop_requested(); }) && flushed_;
}

void MeetingLifecycle::processor_done() {
  std::lock_guard lock(mu_);
  processor_done_ = true;
  flushed_ = true;
  settle_locked();
  cv_.notify_all();
}

void MeetingLifecycle::finalize_done() {
  std::lock_guard lock(mu_);
  finalize_done_ = true;
  settle_locked();
}

void MeetingLifecycle::settle_locked() {
  if (phase_ != MeetingPhase::Stopping || !processor_done_ || !finalize_done_) return;
  enter_locked(MeetingPhase::Idle);
  id_.clear();
}

MeetingPhase MeetingLifecycle::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

std::optional<std::string> MeetingLifecycle::meeting_id() const {
  std::lock_guard lock(mu_);
  if (phase_ == MeetingPhase::Idle || id_.empty()) return std::nullopt;
  return id_;
}

namespace {

core::ThreadGroupOptions meeting_thread_options(std::shared_ptr<MeetingRuntime> runtime) {
  core::ThreadGroupOptions options;
  options.log_target = "quelby_lib::meeting";
  options.names_kept = 64;
  options.stop_deadline = std::chrono::milliseconds(5000);
  options.spawner = [runtime = std::move(runtime)](std::string name, std::size_t stack, core::ThreadBody body) {
    if (runtime->spawner) return runtime->spawner(std::move(name), stack, std::move(body));
    return core::try_spawn_with_stack(std::move(name), stack, std::move(body));
  };
  return options;
}

}  // namespace

MeetingState::MeetingState() : MeetingState(meeting_store_from_environment()) {}

MeetingState::MeetingState(MeetingStore meetings)
    : store(std::make_shared<const MeetingStore>(std::move(meetings))), threads(meeting_thread_options(runtime)) {}

std::optional<std::string> meeting_in_progress_id(const MeetingState& state) { return state.lifecycle.meeting_id(); }

void meeting_runtime_on_audio_clock(MeetingRuntime& runtime, std::shared_ptr<const host::AudioSystem> audio) {
  const double pace = std::max(audio->pace(), 1e-6);
  runtime.now = [audio] { return Instant(std::chrono::duration_cast<std::chrono::steady_clock::duration>(audio->now())); };
  runtime.sleep = [pace](std::chrono::milliseconds ms, std::stop_token stop) {
    const auto real = std::chrono::milliseconds(std::max<std::int64_t>(1, std::int64_t(double(ms.count()) / pace)));
    return core::sleep_or_stop(real, stop);
  };
}

}  // namespace quelby::meeting
