#pragma once
// The echo-cancellation helper: a child process that cleans the far end's
// echo out of the microphone. Frames of 160 samples (10 ms at 16 kHz) go to
// its standard input, reference (kind 1) and microphone (kind 2); one cleaned
// frame comes back on its standard output per microphone frame, in order;
// its standard error carries status lines, one containing "start" (with the
// quotes) confirming the start. Every wait is bounded; no failure of the
// helper stops a meeting: callers keep the raw microphone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/process.h"
#include "core/worker.h"

namespace quelby::meeting {

struct AecOptions {
  std::chrono::milliseconds start_wait{3000};
  // A write the helper does not take within this counts as failed (the
  // processor's lock is held meanwhile).
  std::chrono::milliseconds write_timeout{1000};
  std::chrono::milliseconds drain_wait{2000};  // per frame at the end
  std::chrono::milliseconds exit_grace{500};   // then its group is killed
};

inline constexpr std::size_t kAecFrameSamples = 160;
inline constexpr std::size_t kAecMaxFramesPerWrite = 64;

using AecFrame = std::vector<std::int16_t>;

// Cancels a write to the helper that runs past its deadline.
struct AecWriteGuard;

// A running helper. Used by one caller at a time (the meeting keeps it behind
// its slot's lock).
struct AecProcessor {
  AecOptions options;
  core::Process process;
  core::PipeWriter input;
  std::string input_buffer;  // up to 8192 bytes of frames not yet written
  bool broken = false;       // a write failed or timed out: input closed
  std::shared_ptr<core::Channel<AecFrame>> cleaned;
  std::vector<std::int16_t> pending_reference;
  std::vector<std::int16_t> pending_mic;
  // Microphone frames written and cleaned frames taken back, over the
  // helper's life: a frame that arrives after its batch's deadline heads a
  // later batch, and the meeting's commit tells it by these counts.
  std::uint64_t mic_frames_sent = 0;
  std::uint64_t cleaned_frames_received = 0;
  std::shared_ptr<AecWriteGuard> write_guard;
  core::Worker status_reader;
  core::Worker output_reader;
  core::Worker write_watch;

  AecProcessor() = default;
  AecProcessor(const AecProcessor&) = delete;
  AecProcessor& operator=(const AecProcessor&) = delete;
  // Dropped without a shutdown: closes the input, gives the helper its grace
  // and then ends its group, and joins the readers.
  ~AecProcessor();
};

// Clamped to [-1, 1], times 32767, truncated; NaN 0. Back: ÷ 32768.
std::int16_t aec_sample_to_i16(float x);
float aec_sample_from_i16(std::int16_t v);

// Starts the helper ("--sample-rate 16000") and waits for its confirmation;
// nothing (logged) when it is missing, cannot start or does not confirm, in
// which case it is ended.
std::shared_ptr<AecProcessor> meeting_aec_spawn(const std::filesystem::path& path, const AecOptions& options = {});

// Sends every complete reference frame; never waits for the helper's answer.
void meeting_aec_push_reference(AecProcessor& aec, std::span<const float> samples);

// Sends every complete microphone frame, at most 64 at a time, collecting the
// cleaned frames after each batch; within 10 ms per frame plus 500 ms in all,
// and at most 200 ms per frame. The result may be shorter (late or gone
// helper) or longer (samples left over from earlier calls) than the input.
std::vector<float> meeting_aec_process_batch(AecProcessor& aec, std::span<const float> samples);

// Closes the input, collects the frames still on their way (2 s per frame),
// ends the helper if it has not exited and joins its readers.
std::vector<float> meeting_aec_shutdown(std::shared_ptr<AecProcessor> aec);

// The live callers' use of a cleaning result for a block of n raw samples:
// m cleaned samples count when m > 0 and m ≥ min(n, t) (t = 160 below 322
// samples, else n / 2): the cleaned samples, then the raw ones from m on, cut
// to n. Otherwise the raw block.
std::vector<float> aec_cleaned_or_raw(std::span<const float> raw, std::span<const float> cleaned);

}  // namespace quelby::meeting
