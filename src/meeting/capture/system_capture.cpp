/*
 * Opens, reads and ends the system channel of a meeting. A native loopback capture runs in two
 * stages: a worker appends to its own list, and a forwarder moves that into the list the readers
 * see. Readers keep a cursor into that list and get 16 kHz samples. At the end the order is stop,
 * a last take with end_of_stream, then release, since release drops the samples. The session lives
 * under the capture lock, and threads are joined only after that lock is let go.
 */
#include "meeting/capture/system_capture.h"

#include <cmath>
#include <thread>
#include <variant>

#include "audio/sinc_resampler.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "meeting/capture/capture_threads.h"
#include "meeting/capture/loopback_device.h"
#include "meeting/capture/wasapi_loopback.h"

namespace quelby::meeting {

std::string_view system_audio_backend_name(SystemAudioBackend backend) {
  switch (backend) {
    case SystemAudioBackend::Endpoint: return "Endpoint";
    case SystemAudioBackend::Process: return "Process";
    case SystemAudioBackend::InputDevice: return "InputDevice";
    case SystemAudioBackend::Unknown: return "Unknown";
  }
  return "Unknown";
}

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCaptureLog = "quelby_lib::meeting::capture";

enum class Method { Process, Endpoint };

// Moves what the worker appended into the capture's list.
void forward_once(SampleList& from, SampleList& to) {
  // Swapping keeps the worker's lock held only for an instant, so its appends hardly wait. The two
  // locks are never held together, which leaves no lock order to keep.
  std::vector<float> taken;
  {
    std::lock_guard lock(from.mutex);
    taken.swap(from.value);
  }
  if (taken.empty()) return;
  std::lock_guard lock(to.mutex);
  to.value.insert(to.value.end(), taken.begin(), taken.end());
}

// The worker has its own flag and list, apart from those of the capture. This lets the forwarder
// end first on the capture's flag and then end the worker itself, with the last samples still to
// be moved.
core::Result<NativeSystemCapture> start_wasapi_method(host::AudioSystem& audio, Method method,
                                                      std::chrono::milliseconds wait) {
  const bool process = method == Method::Process;
  LoopbackWorkerContext context;
  context.audio = &audio;
  context.reply = std::make_shared<core::Channel<core::Status>>();
  context.samples = std::make_shared<SampleList>();
  context.running = std::make_shared<std::atomic<bool>>(true);
  context.rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
  auto worker = std::make_shared<core::Worker>(
      process ? "wasapi-loopback" : "wasapi-endpoint-loopback", [context, process](std::stop_token stop) {
        if (process) wasapi_process_loopback_thread(context, stop);
        else wasapi_endpoint_loopback_thread(context, stop);
      });
  // An empty reply means that the time ran out or that the worker closed the channel without a
  // status; a reply holding an error means that its setup failed. The first is reported as a
  // timeout, the second with the worker's own error.
  auto reply = context.reply->recv_for(wait);
  if (!reply || !*reply) {
    // A late worker is never left running: its flag goes first.
    context.running->store(false);
    worker->stop_and_join();
    if (reply) return core::fail(reply->error());
    return core::fail(core::ErrorKind::Timeout, process ? "WASAPI loopback worker did not initialize within 5s"
                                                        : "WASAPI endpoint-loopback worker did not initialize within 5s");
  }
  NativeSystemCapture capture;
  capture.backend = process ? SystemAudioBackend::Process : SystemAudioBackend::Endpoint;
  // The endpoint worker stores its device's rate before it replies, so the value is settled here.
  // It is read once: after a device change the worker converts back to this first rate, and the
  // capture's rate holds for its whole life.
  capture.sample_rate = process ? 48000 : context.rate->load();
  capture.resampler = std::make_shared<audio::ResamplerCache>();
  auto worker_samples = context.samples;
  auto worker_running = context.running;
  auto samples = capture.samples;
  auto running = capture.running;
  core::Worker forwarder("capture-forward", [=](std::stop_token stop) {
    while (running->load() && !stop.stop_requested()) {
      forward_once(*worker_samples, *samples);
      std::this_thread::sleep_for(60ms);
    }
    // The worker is joined before the last pass because on its way out it still tops its list up
    // with silence to the elapsed time.
    worker_running->store(false);
    worker->stop_and_join();
    // What the worker appended after the last pass belongs to the meeting too.
    forward_once(*worker_samples, *samples);
  });
  capture.threads = std::make_shared<CaptureThreads>(capture.running, std::move(forwarder));
  return capture;
}

std::uint64_t now_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

}  // namespace

core::Result<NativeSystemCapture> dual_channel_session_start(host::AudioSystem& audio,
                                                             const SystemCaptureOptions& options) {
  const bool process_first = options.system_audio_method == "process";
  // Any setting other than "process" puts the endpoint first. With the default wait, two workers
  // that never answer take 10 s before the input device is tried.
  const Method order[2] = {process_first ? Method::Process : Method::Endpoint,
                           process_first ? Method::Endpoint : Method::Process};
  std::string last_failure = "no WASAPI attempt produced a result";
  for (Method method : order) {
    auto capture = start_wasapi_method(audio, method, options.worker_start_wait);
    if (capture) {
      if (method == Method::Process) {
        core::log::info(kCaptureLog,
                        "[Quelby] System audio: WASAPI process loopback active (captures all-but-self, respects "
                        "opt-outs)");
      } else {
        core::log::info(kCaptureLog,
                        "[Quelby] System audio: WASAPI render-endpoint loopback active (captures all audible apps)");
      }
      return capture;
    }
    // The redacted text is used for the log and also kept for the breadcrumb, so the raw message
    // reaches neither.
    const std::string text = core::redact_for_log(capture.error().message);
    core::log::warn(kCaptureLog, "[Quelby] audio capture backend unavailable ({}); trying next backend", text);
    last_failure = "audio capture backend: " + text;
  }
  core::log::error(kCaptureLog,
                   "[Quelby] WASAPI loopback is unavailable on Windows; searching for a loopback input device next. "
                   "Last failure: {}",
                   last_failure);
  if (options.breadcrumb) {
    core::Breadcrumb crumb;
    crumb.category = "meeting-audio";
    crumb.level = "error";
    crumb.message = "WASAPI loopback cascade failed on Windows; trying the loopback input device path";
    crumb.data = {{"last_failure", last_failure}};
    options.breadcrumb(std::move(crumb));
  }
  return loopback_device_capture_start(audio);
}

core::Result<SystemAudioBackend> meeting_capture_open(MeetingState& state, host::AudioSystem& audio,
                                                      const SystemCaptureOptions& options) {
  DualChannelSession session;
  bool bound = false;
  {
    // Looked at and bound under one hold: the bridge cannot change between.
    std::lock_guard lock(state.browser_portal_bridge.mutex);
    const auto& bridge = state.browser_portal_bridge.value;
    if (bridge && bridge->active->load()) {
      // The session shares the bridge's own flag and sample list, so what the front end feeds
      // later shows up in the session.
      session.system = BrowserPortalCapture{bridge->samples, bridge->active};
      bound = true;
    }
  }
  // A meeting bound to the bridge also reports this value; only a native capture replaces it.
  SystemAudioBackend backend = SystemAudioBackend::InputDevice;
  if (bound) {
    core::log::info(kCaptureLog, "[Quelby] BrowserPortalCapture: bound to active bridge");
    core::log::info(kCaptureLog, "[Quelby] Using BrowserPortal for system audio.");
  } else {
    auto native = dual_channel_session_start(audio, options);
    // A failed start leaves the stored session and backend untouched.
    if (!native) return core::fail(native.error());
    // Read before the capture is moved into the session on the next line.
    backend = native->backend;
    session.system = std::move(*native);
  }
  session.started_at_ms = now_ms();
  core::log::info(kCaptureLog, "[Quelby] Dual-channel meeting session started");
  std::optional<DualChannelSession> previous;
  {
    // The new session is complete by now, so the lock covers no more than the swap, and level
    // readers do not wait while a capture starts.
    std::lock_guard lock(state.meeting_capture.mutex);
    previous = std::exchange(state.meeting_capture.value, std::move(session));
  }
  previous.reset();  // its threads are joined outside the capture lock
  state.system_audio_backend.set(backend);
  return backend;
}

std::vector<float> meeting_capture_take_samples(const DualChannelSession& session, std::uint64_t& cursor,
                                                bool end_of_stream) {
  const NativeSystemCapture* native = std::get_if<NativeSystemCapture>(&session.system);
  const std::shared_ptr<SampleList>& list =
      native ? native->samples : std::get<BrowserPortalCapture>(session.system).samples;
  // Kept between takes: a window's copy reuses the last one's memory.
  thread_local std::vector<float> copy;
  {
    std::lock_guard lock(list->mutex);
    audio::sample_list_copy_since(*list, cursor, copy);
  }
  // The bridge's samples and a native 16 kHz capture need no conversion, so the converter is not
  // used and has nothing to flush.
  if (!native || native->sample_rate == 16000) return copy;
  std::vector<float> out;
  if (!copy.empty()) {
    // Keeps the division below defined for a rate of 0. At 48 kHz, 4800 new samples reserve 1600
    // places plus 64 spare.
    const std::uint32_t rate = native->sample_rate == 0 ? 1 : native->sample_rate;
    out.reserve(copy.size() * 16000 / rate + 64);
    if (!native->resampler || !audio::resample_with_sinc(*native->resampler, native->sample_rate, copy, out)) {
      // The sinc converter may have written part of its output before it failed; without the
      // clear, the linear result would follow it and repeat that stretch.
      out.clear();
      audio::resample_linear_to_16k(copy, native->sample_rate, out);
      return out;
    }
  }
  // This is reached even when no new samples came, since the converter can hold some from earlier
  // takes. The rate check passes over a cached converter that was built for another rate.
  if (end_of_stream && native->resampler) {
    // What the converter still holds belongs to the meeting too.
    std::lock_guard lock(native->resampler->mu);
    if (auto& converter = native->resampler->resampler; converter && converter->source_rate() == native->sample_rate) {
      (void)converter->flush(out);
    }
  }
  return out;
}

void meeting_capture_give_back(const DualChannelSession& session, std::uint64_t cursor, std::chrono::milliseconds keep) {
  const NativeSystemCapture* native = std::get_if<NativeSystemCapture>(&session.system);
  const std::shared_ptr<SampleList>& list =
      native ? native->samples : std::get<BrowserPortalCapture>(session.system).samples;
  if (!list) return;
  std::lock_guard lock(list->mutex);
  // The bridge's samples count as 16 kHz.
  audio::sample_list_give_back(*list, cursor, keep, native ? native->sample_rate : 16000);
}

void meeting_capture_stop(MeetingState& state) {
  // The session stays in the state for the last take. Only the threads pointer is carried out, so
  // that the join, which may wait for the forwarder's sleep and the worker's, runs without the
  // capture lock.
  std::shared_ptr<CaptureThreads> threads;
  {
    std::lock_guard lock(state.meeting_capture.mutex);
    auto& session = state.meeting_capture.value;
    if (!session) return;
    if (auto* native = std::get_if<NativeSystemCapture>(&session->system)) {
      native->running->store(false);
      threads = native->threads;
    } else {
      // This flag is the bridge's own, so the bridge turns inactive too, and a later meeting binds
      // to one only after the front end opens a fresh bridge.
      std::get<BrowserPortalCapture>(session->system).recording->store(false);
    }
  }
  if (threads) threads->join();
}

void meeting_capture_release(MeetingState& state) {
  // Declared outside the locked block so that the session is destroyed after the lock is released;
  // destroying it can join threads.
  std::optional<DualChannelSession> dropped;
  {
    std::lock_guard lock(state.meeting_capture.mutex);
    dropped = std::exchange(state.meeting_capture.value, std::nullopt);
  }
}

}  // namespace quelby::meeting
