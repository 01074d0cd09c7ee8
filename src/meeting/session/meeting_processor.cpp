#include "meeting/session/meeting_processor.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "audio/audio_state.h"
#include "audio/sinc_resampler.h"
#include "commands/events.h"
#include "core/log.h"
#include "meeting/capture/system_capture.h"
#include "meeting/session/chunk_commit.h"
#include "meeting/session/meeting_stop.h"
#include "meeting/session/processor_finish.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kProcessorLog = "quelby_lib::meeting::processor";

void finalizing_pill(const MeetingProcessorContext& c) {
  commands::emit_bool_event(c.links.emit, "transcribing", true);
  c.links.hooks.set_overlay(MeetingPillKind::Processing, "Finalizing");
}

// The accountant's counters, when one is present.
void count(MeetingState& state, bool completed) {
  std::lock_guard lock(state.chunk_accountant_slot.mutex);
  if (auto& a = state.chunk_accountant_slot.value) (completed ? a->completed : a->queued)->fetch_add(1);
}

void commit_counted(const MeetingProcessorContext& c, std::vector<float> mic, std::vector<float> system) {
  count(*c.state, false);
  commit_meeting_chunk(*c.state, ChunkCommitOptions{c.options.aec_enabled}, std::move(mic), std::move(system));
  count(*c.state, true);
}

// Waits out one window: until its 3.5 s passed, the meeting or the
// recorder stopped, or pause or mute changed (the window then ends there,
// so what it holds was taken under one setting).
void wait_window(const MeetingProcessorContext& c, bool paused, bool muted, std::stop_token stop) {
  MeetingState& s = *c.state;
  MeetingRuntime& rt = *s.runtime;
  const auto& recording = *c.links.audio->capture.recording;
  Instant start = rt.now();
  for (;;) {
    if (!s.lifecycle.active() || !recording.load() || stop.stop_requested()) return;
    if (s.meeting_paused.load() != paused || s.meeting_mic_muted.load() != muted) return;
    const Instant now = rt.now();
    if (now < start) start = now;  // a clock that went back starts the window anew
    if (now - start >= kMeetingWindow) return;
    (void)rt.sleep(kMeetingPoll, stop);
  }
}

}  // namespace

std::vector<float> meeting_take_mic_samples(MeetingState& state, audio::CaptureState& recorder, bool muted,
                                            bool end_of_stream, std::chrono::milliseconds keep) {
  std::lock_guard cursor_lock(state.meeting_mic_cursor.mutex);
  // Kept between windows: a window's copy reuses the last one's memory.
  thread_local std::vector<float> copy;
  copy.clear();
  const std::uint32_t rate = recorder.sample_rate->load();
  {
    std::lock_guard buffer_lock(recorder.buffer->mutex);
    audio::sample_list_copy_since(*recorder.buffer, state.meeting_mic_cursor.value, copy);
    audio::sample_list_give_back(*recorder.buffer, state.meeting_mic_cursor.value, keep, rate);
  }
  std::vector<float> out;
  if (rate == 16000 || rate == 0) {
    out = copy;
  } else {
    audio::ResamplerCache& cache = *recorder.resampler_cache;
    out.reserve(copy.size() * 16000 / rate + 64);
    if (!copy.empty() && !audio::resample_with_sinc(cache, rate, copy, out)) {
      out.clear();
      audio::resample_linear_to_16k(copy, rate, out);
    } else if (end_of_stream) {
      std::lock_guard lock(cache.mu);
      if (cache.resampler && cache.resampler->source_rate() == rate) (void)cache.resampler->flush(out);
    }
  }
  if (muted) std::fill(out.begin(), out.end(), 0.0f);
  return out;
}

std::vector<float> meeting_take_system_samples(MeetingState& state, bool end_of_stream, std::chrono::milliseconds keep) {
  std::lock_guard cursor_lock(state.meeting_system_cursor.mutex);
  std::lock_guard capture_lock(state.meeting_capture.mutex);
  if (!state.meeting_capture.value) return {};
  const DualChannelSession& session = *state.meeting_capture.value;
  std::uint64_t& cursor = state.meeting_system_cursor.value;
  std::vector<float> taken = meeting_capture_take_samples(session, cursor, end_of_stream);
  meeting_capture_give_back(session, cursor, keep);
  return taken;
}

std::string chunk_loss_json(const ChunkLoss& loss) {
  nlohmann::ordered_json j;
  j["queued"] = loss.queued;
  j["completed"] = loss.completed;
  j["lost"] = loss.lost;
  j["source"] = loss.source;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<ChunkLoss> drain_chunk_accountant(MeetingState& state, std::stop_token stop) {
  MeetingRuntime& rt = *state.runtime;
  std::lock_guard lock(state.chunk_accountant_slot.mutex);
  auto& accountant = state.chunk_accountant_slot.value;
  if (!accountant) return std::nullopt;
  accountant->draining->store(true);
  const Instant deadline = rt.now() + kChunkDrainDeadline;
  for (;;) {
    const std::uint64_t queued = accountant->queued->load();
    const std::uint64_t completed = accountant->completed->load();
    if (queued == completed) return std::nullopt;
    if (rt.now() >= deadline || stop.stop_requested()) {
      return ChunkLoss{queued, completed, queued > completed ? queued - completed : 0, accountant->source};
    }
    (void)rt.sleep(kMeetingPoll, stop);
  }
}

void meeting_processor(MeetingProcessorContext c, std::stop_token stop) {
  MeetingState& s = *c.state;
  audio::CaptureState& recorder = c.links.audio->capture;
  core::log::debug(kProcessorLog, "[MEET-DBG 36] meeting_processor thread entered");
  core::log::debug(kProcessorLog, "[MEET-DBG 41] meeting_processor: chunker loop starting (window={}ms, poll={}ms)",
                   kMeetingWindow.count(), kMeetingPoll.count());
  core::log::info(kProcessorLog, "[Quelby] Meeting: continuous chunker started (window={}ms)", kMeetingWindow.count());
  std::uint64_t iteration = 0;
  while (s.lifecycle.active()) {
    ++iteration;
    const bool paused = s.meeting_paused.load();
    const bool muted = s.meeting_mic_muted.load();
    core::log::trace(kProcessorLog, "[MEET-DBG 42] meeting_processor iter #{}: window opened", iteration);
    wait_window(c, paused, muted, stop);
    if (s.lifecycle.active() && (!recorder.recording->load() || stop.stop_requested())) {
      core::log::debug(kProcessorLog, "[MEET-DBG 44] mic recorder stopped before meeting stop; finalizing");
      core::log::warn(kProcessorLog, "[Quelby] Meeting: mic recorder stopped before meeting stop; finalizing session");
      // The stop finalises the record; clearing the flag alone would leave
      // it "recording" and the stop refused.
      meeting_stop(s, c.links);
      if (s.lifecycle.active()) (void)s.runtime->sleep(kMeetingPoll, stop);  // a start still running stops it
    }
    std::vector<float> mic = meeting_take_mic_samples(s, recorder, muted, false, c.keep_taken);
    std::vector<float> system = meeting_take_system_samples(s, false, c.keep_taken);
    core::log::trace(kProcessorLog, "[MEET-DBG 47] iter #{}: mic samples len={}, system samples len={}", iteration,
                     mic.size(), system.size());
    // Paused audio is dropped, the stopping window's too: the user paused it.
    if (paused) continue;
    if (mic.empty() && system.empty()) continue;
    const bool final_window = !s.lifecycle.active();
    if (final_window) finalizing_pill(c);
    core::log::debug(kProcessorLog, "[Quelby] Meeting: committing chunk mic_samples={} system_samples={} active={}",
                     mic.size(), system.size(), !final_window);
    commit_counted(c, std::move(mic), std::move(system));
    if (final_window) break;
  }
  core::log::debug(kProcessorLog, "[MEET-DBG 60] meeting_processor: chunker loop exited, finalizing");

  recorder.recording->exchange(false);
  (void)s.runtime->sleep(kMeetingFlushPause, stop);
  commands::emit_bool_event(c.links.emit, "recording-state", false);
  std::vector<float> mic = meeting_take_mic_samples(s, recorder, s.meeting_mic_muted.load(), true);
  std::vector<float> system = meeting_take_system_samples(s, true);
  {
    // Everything the microphone gave is taken: its buffer's memory goes.
    std::lock_guard lock(recorder.buffer->mutex);
    audio::sample_list_release(*recorder.buffer);
  }
  if (!s.meeting_paused.load() && (!mic.empty() || !system.empty())) {
    finalizing_pill(c);
    commit_counted(c, std::move(mic), std::move(system));
  }

  if (auto loss = drain_chunk_accountant(s, stop)) {
    core::log::warn(kProcessorLog, "Chunk-loss detected at session drain deadline queued={} completed={} lost={} source={}",
                    loss->queued, loss->completed, loss->lost, loss->source);
    (void)c.links.emit(kChunkLossEvent, chunk_loss_json(*loss));
  }

  meeting_processor_finish(c);
  core::log::debug(kProcessorLog, "[MEET-DBG 90] meeting_processor thread exited");
  s.lifecycle.processor_done();
}

}  // namespace quelby::meeting
