/*
 * Runs the echo-cancelling child process and exchanges 160-sample frames with it over pipes. The
 * caller's thread converts samples, buffers frames and writes them, while three workers read
 * status lines, read cleaned frames into a channel and cancel writes that overrun their deadline.
 * meeting_aec_spawn returns a processor after the helper confirms its start; reference and
 * microphone samples are then pushed through one shared input buffer, so frames reach the helper
 * in call order. Once a write fails the input stays broken for the rest of the processor's life.
 * Shutdown closes the input, drains the channel and lets the destructor end the process and join
 * the workers.
 */
#include "meeting/capture/aec_helper.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/fs.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/process_launcher.h"

namespace quelby::meeting {

// One deadline at a time: a write still running when it passes is cancelled,
// and every later write with it (the input is then broken).
struct AecWriteGuard {
  // Protects deadline, which the writing thread sets and the watcher reads. The stop source needs
  // no lock, as its operations are thread-safe.
  std::mutex mu;
  std::condition_variable cv;
  // Empty while no write is running.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A stop source cannot be rearmed, so one overrun refuses every later write that uses its token.
  std::stop_source cancel;
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAecLog = "quelby_lib::meeting::aec";
// A framed frame takes 1 + 4 + 320 = 325 bytes, so 25 of them (8125 bytes) fit and the 26th forces
// a flush.
constexpr std::size_t kInputBuffer = 8192;
constexpr std::size_t kFrameBytes = kAecFrameSamples * 2;
constexpr std::size_t kMaxLine = 8192;

// Final for this processor: nothing resets the flag, and both write_frame and flush_input return
// false from here on.
void break_input(AecProcessor& aec) {
  aec.broken = true;
  aec.input_buffer.clear();
  aec.input.close();
}

// Writes out what the buffer holds; a failure or time-out breaks the input,
// since a frame cut in the middle would put every later frame out of step.
bool flush_input(AecProcessor& aec) {
  // Must come before the empty test: break_input leaves the buffer empty, and a broken input would
  // otherwise be reported as flushed.
  if (aec.broken) return false;
  if (aec.input_buffer.empty()) return true;
  auto& guard = *aec.write_guard;
  {
    // The deadline is set before the write starts and the watcher is woken afterwards, so that it
    // replaces its idle wait with this deadline.
    std::lock_guard lock(guard.mu);
    guard.deadline = Clock::now() + aec.options.write_timeout;
  }
  guard.cv.notify_all();
  const bool ok = aec.input.valid() && aec.input.write_all(aec.input_buffer, guard.cancel.get_token()).has_value();
  {
    std::lock_guard lock(guard.mu);
    // Left set, the deadline would pass later and cancel the writes that follow.
    guard.deadline.reset();
  }
  aec.input_buffer.clear();
  if (!ok) break_input(aec);
  return ok;
}

// Appends one frame to the buffer as a kind byte, a 4-byte little-endian length and the samples.
// True means buffered, not delivered; callers learn about delivery from flush_input. The pointer
// must have 160 samples behind it.
bool write_frame(AecProcessor& aec, std::uint8_t kind, const std::int16_t* samples) {
  if (aec.broken) return false;
  // Flushing before appending keeps whole frames in the buffer, which never grows past its limit.
  if (aec.input_buffer.size() + 5 + kFrameBytes > kInputBuffer && !flush_input(aec)) return false;
  aec.input_buffer.push_back(char(kind));
  // The length 320 is 0x140, so the bytes are 40 01 00 00. The samples that follow are copied in
  // the machine's own byte order.
  for (int i = 0; i < 4; ++i) aec.input_buffer.push_back(char((kFrameBytes >> (8 * i)) & 0xff));
  const auto* bytes = reinterpret_cast<const char*>(samples);
  aec.input_buffer.append(bytes, kFrameBytes);
  return true;
}

void append_converted(std::vector<std::int16_t>& pending, std::span<const float> samples) {
  pending.reserve(pending.size() + samples.size());
  for (float x : samples) pending.push_back(aec_sample_to_i16(x));
}

void append_frame(std::vector<float>& out, const AecFrame& frame) {
  for (std::int16_t v : frame) out.push_back(aec_sample_from_i16(v));
}

// The next bytes from the pipe; nothing at its end, on an error or a stop.
std::optional<std::string> next_chunk(core::PipeReader& pipe, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto chunk = pipe.read_some(200ms, 64 * 1024, stop);
    if (chunk) return *chunk;
    // A time-out just means the helper was quiet for 200 ms, so the loop checks for a stop and
    // reads again. Other errors end the stream.
    if (chunk.error().kind != core::ErrorKind::Timeout) return std::nullopt;
  }
  return std::nullopt;
}

// Stderr: logged line by line (cut at 8192 bytes), the first "start" or
// "error" line decides.
void status_reader_body(core::PipeReader err, std::shared_ptr<core::Channel<bool>> confirm, std::stop_token stop) {
  std::string buffer;
  bool decided = false;
  auto line = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    core::log::debug(kAecLog, "[meeting_aec] {}", core::redact_for_log(l));
    if (decided) return;
    // Tested before "error", so a line holding both counts as a start. Later lines are still
    // logged but cannot change the verdict.
    if (l.find("\"start\"") != std::string_view::npos) {
      decided = true;
      (void)confirm->try_send(true);
    } else if (l.find("\"error\"") != std::string_view::npos) {
      decided = true;
      (void)confirm->try_send(false);
    }
  };
  while (auto chunk = next_chunk(err, stop)) {
    buffer += *chunk;
    std::size_t at = 0;
    for (;;) {
      const auto nl = buffer.find('\n', at);
      if (nl == std::string::npos) break;
      line(std::string_view(buffer).substr(at, nl - at));
      at = nl + 1;
    }
    // Drops the finished lines and keeps the unfinished tail, which the next chunk completes.
    buffer.erase(0, at);
    // Bounds the memory a stream without line breaks can take. A tail of 20000 bytes is logged as
    // two pieces of 8192, and 3616 bytes stay buffered.
    while (buffer.size() > kMaxLine) {
      line(std::string_view(buffer).substr(0, kMaxLine));
      buffer.erase(0, kMaxLine);
    }
  }
  if (!buffer.empty()) line(buffer);
  err.close();
  // Tells a spawner still waiting that no verdict will come, for instance when the helper exits
  // before printing one.
  confirm->close();
}

// Stdout: frames of a 4-byte length and that many bytes; a length of 0, an
// odd one or one above a frame's 320 bytes ends the reader.
void output_reader_body(core::PipeReader out, std::shared_ptr<core::Channel<AecFrame>> cleaned, std::stop_token stop) {
  std::string buffer;
  bool done = false;
  while (!done) {
    auto chunk = next_chunk(out, stop);
    if (!chunk) break;
    buffer += *chunk;
    std::size_t at = 0;
    while (buffer.size() - at >= 4) {
      // Read as unsigned bytes, because a plain char of 0x80 or more may be negative and would
      // spoil the shifted length.
      const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at);
      const std::uint32_t n = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                              std::uint32_t(p[3]) << 24;
      // Checked before waiting for the payload, so a bad length cannot make the buffer grow
      // towards gigabytes. There is no marker to find the next frame by, so reading ends instead
      // of skipping ahead.
      if (n == 0 || n % 2 != 0 || n > kFrameBytes) {
        done = true;
        break;
      }
      // The frame is still incomplete: with 100 of its 324 bytes here, everything from its length
      // on stays in the buffer for the next chunk.
      if (buffer.size() - at < 4 + n) break;
      AecFrame frame(n / 2);
      std::memcpy(frame.data(), buffer.data() + at + 4, n);
      at += 4 + n;
      // The send can wait when the channel is full; passing the stop token lets a shutdown end
      // that wait.
      if (!cleaned->send(std::move(frame), stop)) {
        done = true;
        break;
      }
    }
    buffer.erase(0, at);
  }
  out.close();
  cleaned->close();
}

// Holds the lock except while waiting, so the deadline it tests cannot change between the test and
// the cancel.
void write_watch_body(std::shared_ptr<AecWriteGuard> guard, std::stop_token stop) {
  std::unique_lock lock(guard->mu);
  while (!stop.stop_requested()) {
    if (!guard->deadline) {
      // A stop request does not signal this condition variable, so the idle wait is capped at 100
      // ms to notice one.
      guard->cv.wait_for(lock, 100ms);
    } else if (Clock::now() >= *guard->deadline) {
      guard->cancel.request_stop();
      guard->deadline.reset();
    } else {
      guard->cv.wait_until(lock, *guard->deadline);
    }
  }
}

// Gives the helper its grace to exit, then ends its group.
void end_helper(AecProcessor& aec) {
  if (!aec.process.valid()) return;
  if (!aec.process.wait_for(aec.options.exit_grace)) (void)aec.process.kill_group(200ms);
}

}  // namespace

// The order matters: closing the input tells the helper to finish, and ending the process closes
// its ends of the pipes, so the readers can run out before they are joined. The channel is null
// when the spawn gave up before creating it.
AecProcessor::~AecProcessor() {
  input.close();
  end_helper(*this);
  if (cleaned) cleaned->close();
  status_reader.stop_and_join();
  output_reader.stop_and_join();
  write_watch.stop_and_join();
}

// NaN is handled first because clamping leaves it NaN and converting that to an integer is
// undefined. 0.5 gives 16383.5, cut to 16383; -1 gives -32767, so -32768 is never produced.
std::int16_t aec_sample_to_i16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

float aec_sample_from_i16(std::int16_t v) { return float(v) / 32768.0f; }

// Blocks the caller for up to start_wait. From the moment the processor object exists, every early
// return drops its last reference, and the destructor does the cleaning up.
std::shared_ptr<AecProcessor> meeting_aec_spawn(const std::filesystem::path& path, const AecOptions& options) {
  if (!core::entry_exists(path)) {
    core::log::warn(kAecLog, "[meeting_aec] binary not found at {}, AEC disabled", path.string());
    return nullptr;
  }
  core::ProcessOptions po;
  po.argv = {path.string(), "--sample-rate", "16000"};
  po.stdin_mode = core::Stdio::Pipe;
  po.stdout_mode = core::Stdio::Pipe;
  po.stderr_mode = core::Stdio::Pipe;
  // It lives as long as the meeting, past the thread that starts it, and ends
  // with this process.
  auto process = core::process_launcher().spawn(po);
  if (!process) {
    core::log::warn(kAecLog, "[meeting_aec] failed to spawn: {}", core::redact_for_log(process.error().message));
    return nullptr;
  }
  auto aec = std::make_shared<AecProcessor>();
  aec->options = options;
  aec->process = std::move(*process);
  aec->input = aec->process.take_stdin();
  core::PipeReader out = aec->process.take_stdout();
  // A reader of its own on standard error; the process keeps its end too.
  core::PipeReader err(aec->process.stderr_fd() >= 0 ? ::dup(aec->process.stderr_fd()) : -1);
  // No worker runs yet, so the destructor has just the input and the process to end.
  if (!aec->input.valid() || !out.valid() || !err.valid()) return nullptr;
  aec->write_guard = std::make_shared<AecWriteGuard>();
  // The workers capture the guard, channel and pipes but never the processor itself. Holding the
  // processor would keep it alive, and the destructor that stops them would not run.
  aec->write_watch = core::Worker("aec-write-watch", [guard = aec->write_guard](std::stop_token stop) {
    write_watch_body(guard, stop);
  });
  // Room for 128 frames, twice the 64 microphone frames written before their answers are
  // collected.
  aec->cleaned = std::make_shared<core::Channel<AecFrame>>(128);
  auto confirm = std::make_shared<core::Channel<bool>>();
  auto err_holder = std::make_shared<core::PipeReader>(std::move(err));
  auto out_holder = std::make_shared<core::PipeReader>(std::move(out));
  aec->status_reader = core::Worker("aec-status", [err_holder, confirm](std::stop_token stop) {
    status_reader_body(std::move(*err_holder), confirm, stop);
  });
  aec->output_reader = core::Worker("aec-output", [out_holder, cleaned = aec->cleaned](std::stop_token stop) {
    output_reader_body(std::move(*out_holder), cleaned, stop);
  });
  // Holds true for a start line and false for an error line; it is empty when the wait runs out or
  // the channel closes without a verdict. The last three cases share one warning.
  auto yes = confirm->recv_for(options.start_wait);
  if (yes && *yes) {
    core::log::info(kAecLog, "[meeting_aec] started at {}Hz", 16000);
    return aec;
  }
  core::log::warn(kAecLog, "[meeting_aec] did not start within timeout, AEC disabled");
  // An unconfirmed helper is not left behind: input closed, grace, group ended.
  aec->options.exit_grace = std::min(aec->options.exit_grace, std::chrono::milliseconds(200));
  return nullptr;
}

// Samples short of a full frame wait for the next call: 400 pending samples give two frames and
// leave 80. The flush at the end sends frames at once instead of leaving them in the buffer.
void meeting_aec_push_reference(AecProcessor& aec, std::span<const float> samples) {
  append_converted(aec.pending_reference, samples);
  std::size_t taken = 0;
  while (aec.pending_reference.size() - taken >= kAecFrameSamples) {
    if (!write_frame(aec, 1, aec.pending_reference.data() + taken)) {
      core::log::warn(kAecLog, "[meeting_aec] stdin write error (system frame)");
      taken += kAecFrameSamples;  // the frame that failed is lost
      break;
    }
    taken += kAecFrameSamples;
  }
  // Erased once after the loop, so the remaining samples are moved a single time, not once per
  // frame.
  aec.pending_reference.erase(aec.pending_reference.begin(), aec.pending_reference.begin() + std::ptrdiff_t(taken));
  (void)flush_input(aec);
}

// Alternates between writing a batch and collecting as many answers as frames were written. The
// result holds what arrived in time, so its length need not match the input; aec_cleaned_or_raw
// settles that for a block.
std::vector<float> meeting_aec_process_batch(AecProcessor& aec, std::span<const float> samples) {
  append_converted(aec.pending_mic, samples);
  std::vector<float> out;
  const std::size_t frames = aec.pending_mic.size() / kAecFrameSamples;
  if (frames == 0) return out;
  // One budget covers writing and collecting for the whole call: 20000 pending samples are 125
  // frames, allowing 1250 + 500 = 1750 ms, sent as batches of 64 and 61.
  const auto deadline = Clock::now() + std::chrono::milliseconds(10 * frames) + 500ms;
  std::size_t taken = 0;
  bool framing = true;
  bool collecting = true;
  while (framing && collecting && aec.pending_mic.size() - taken >= kAecFrameSamples) {
    // A bounded batch, then its answers: both pipes stay far from full.
    std::size_t written = 0;
    while (written < kAecMaxFramesPerWrite && aec.pending_mic.size() - taken >= kAecFrameSamples) {
      const bool ok = write_frame(aec, 2, aec.pending_mic.data() + taken);
      taken += kAecFrameSamples;
      if (!ok) {
        core::log::warn(kAecLog, "[meeting_aec] stdin write error (mic frame)");
        framing = false;
        break;
      }
      ++written;
    }
    // Frames may still sit in the buffer, and waiting for answers to them before this flush would
    // run into the time-out.
    if (!flush_input(aec)) {
      if (framing && written > 0) core::log::warn(kAecLog, "[meeting_aec] stdin write error (mic frame)");
      framing = false;
      written = 0;  // nothing of this batch reached the helper whole
    }
    // Counted after the flush, so a batch whose write failed adds nothing to the frames awaiting
    // an answer.
    aec.mic_frames_sent += written;
    for (std::size_t k = 0; k < written; ++k) {
      const auto now = Clock::now();
      if (now >= deadline) {
        core::log::warn(kAecLog, "[meeting_aec] batch deadline exceeded after {} frames; returning partial output",
                        out.size() / kAecFrameSamples);
        collecting = false;
        break;
      }
      // The wait shrinks as the deadline nears: with 50 ms left, it is 50 ms instead of 200.
      const auto left = std::min<Clock::duration>(deadline - now, 200ms);
      auto frame = aec.cleaned->recv_for(left);
      if (!frame) {
        // A closed channel means the output reader has ended, and it is not logged as a time-out.
        // Either way collecting stops, while frames not yet written stay in pending_mic.
        if (frame.error() != core::ChannelError::Closed) {
          core::log::warn(kAecLog, "[meeting_aec] timeout waiting for cleaned frame");
        }
        collecting = false;
        break;
      }
      append_frame(out, *frame);
      ++aec.cleaned_frames_received;
    }
  }
  aec.pending_mic.erase(aec.pending_mic.begin(), aec.pending_mic.begin() + std::ptrdiff_t(taken));
  return out;
}

// Accepts null and returns nothing for it. Pass the last reference: the process is ended and the
// workers joined when the processor is destroyed, which the reset below brings about only if no
// one else holds it.
std::vector<float> meeting_aec_shutdown(std::shared_ptr<AecProcessor> aec) {
  std::vector<float> out;
  if (!aec) return out;
  (void)flush_input(*aec);
  // The end of its input is the helper's sign that no more frames follow; this has to come before
  // the drain, whose loop ends on a closed channel or a wait without a frame.
  aec->input.close();
  for (;;) {
    auto frame = aec->cleaned->recv_for(aec->options.drain_wait);
    if (!frame) break;
    append_frame(out, *frame);
  }
  // Leftovers shorter than a frame are dropped, not padded, so their samples are missing from the
  // result.
  aec->pending_reference.clear();
  aec->pending_mic.clear();
  aec.reset();  // grace, then the group is ended; readers joined
  return out;
}

std::vector<float> aec_cleaned_or_raw(std::span<const float> raw, std::span<const float> cleaned) {
  const std::size_t n = raw.size();
  const std::size_t m = cleaned.size();
  // Below 322 samples the threshold is one frame, capped by n in the next test: a block of 100
  // needs 100 cleaned samples. From 322 on it is half, so 480 needs 240.
  const std::size_t t = n < 322 ? 160 : n / 2;
  if (m == 0 || m < std::min(n, t)) return std::vector<float>(raw.begin(), raw.end());
  // For 480 raw samples, 200 cleaned ones return the raw block, 320 are followed by raw samples
  // 320 to 479, and 640 are cut to 480. An accepted result is thus as long as the raw block.
  std::vector<float> out(cleaned.begin(), cleaned.begin() + std::ptrdiff_t(std::min(m, n)));
  if (m < n) out.insert(out.end(), raw.begin() + std::ptrdiff_t(m), raw.end());
  return out;
}

}  // namespace quelby::meeting
