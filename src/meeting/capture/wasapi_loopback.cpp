/*
 * Runs the two loopback workers, which turn packets of playback audio into mono samples in a
 * shared list. Each opens its client, sends one status to the waiting starter and then loops: wait
 * for a packet, drain the queue, report, and fill gaps with silence. The process worker records at
 * a fixed 48 kHz. The endpoint worker takes the device's mix format, follows changes of the
 * default device and converts to the rate it started at. A timeline ties the number of samples to
 * elapsed time, so a position in the list stands for a moment of the meeting.
 */
#include "meeting/capture/wasapi_loopback.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/log_safety.h"

namespace quelby::meeting {

namespace {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

constexpr std::string_view kWasapiLog = "quelby_lib::meeting::capture";
constexpr auto kEventWait = 200ms;
constexpr auto kReportEvery = 5s;
// A deficit beyond this (no packets: nothing playing, a reconnection) is
// filled with silence; below it packets are merely on their way.
constexpr auto kGapTolerance = 100ms;

// Keeps the kind of the cause and puts its message into the text, so a caller that logs only the
// message still sees the reason.
core::Error step_error(std::string what, const core::Error& cause) {
  return core::Error(cause.kind, what + ": " + cause.message);
}

// The counters and report lines both workers keep.
struct CaptureCounters {
  std::string_view tag;
  std::uint64_t frames = 0;
  std::uint64_t silent_flagged = 0;
  std::uint64_t pushed_samples = 0;
  float peak = 0.0f;
  // Both kinds of report line share this time, so together they come at most once in 5 s. The peak
  // starts over at each line, while the other counters run from the worker's start.
  Nanos last_report{0};

  void no_events(Nanos now) {
    if (now - last_report < kReportEvery) return;
    core::log::info(kWasapiLog, "[{}] no events for 5s — frames={} silent_flagged={} pushed_samples={} peak={:.4f}", tag,
                    frames, silent_flagged, pushed_samples, peak);
    last_report = now;
    peak = 0.0f;
  }
  void after_drain(Nanos now, bool zero_note) {
    if (now - last_report < kReportEvery) return;
    // Packets flagged silent do not count as pushed, so a capture that has seen nothing else gets
    // no note. The note needs real packets whose peak since the last line stayed under 0.0001.
    const bool all_zero = zero_note && pushed_samples > 0 && peak < 0.0001f;
    core::log::info(kWasapiLog, "[{}] frames={} silent_flagged={} pushed_samples={} peak={:.4f}{}", tag, frames,
                    silent_flagged, pushed_samples, peak,
                    all_zero ? " — captured frames are all zero PCM (likely an app opted out of loopback, e.g. "
                               "WhatsApp/Signal Desktop)"
                             : "");
    last_report = now;
    peak = 0.0f;
  }
  void pushed(std::size_t n) {
    // Stops at the largest value where the sum would wrap to a small one.
    pushed_samples = n > std::numeric_limits<std::uint64_t>::max() - pushed_samples
                         ? std::numeric_limits<std::uint64_t>::max()
                         : pushed_samples + n;
  }
};

// Keeps the list's length at elapsed time × rate from the worker's start.
struct Timeline {
  host::AudioSystem* audio;
  Nanos start;
  std::uint32_t rate;
  // Counts real and filled samples alike. The list's own size would not do, because the forwarder
  // keeps emptying it. It is right only while every append to the list goes through this object.
  std::uint64_t appended = 0;

  // Worked out from the start each time, so rounding does not add up over a long meeting: 2.5 s at
  // 48 kHz gives 120000.
  std::uint64_t expected(Nanos now) const {
    return static_cast<std::uint64_t>(double((now - start).count()) * 1e-9 * double(rate));
  }
  void append(SampleList& samples, const std::vector<float>& block) {
    std::lock_guard lock(samples.mutex);
    samples.value.insert(samples.value.end(), block.begin(), block.end());
    appended += block.size();
  }
  void append_zeros(SampleList& samples, std::uint64_t n) {
    std::lock_guard lock(samples.mutex);
    samples.value.insert(samples.value.end(), n, 0.0f);
    appended += n;
  }
  // `tolerance` 0 tops the list up exactly (at the end of the capture).
  void fill(SampleList& samples, Nanos tolerance = kGapTolerance) {
    // At 48 kHz the default tolerance is 4800 samples. With 96000 wanted and 90000 appended, 6000
    // are missing, and all 6000 are added, not just the part beyond the tolerance. With 92000
    // appended nothing happens yet. A list that is ahead of time is never cut.
    const std::uint64_t want = expected(audio->now());
    const auto slack = static_cast<std::uint64_t>(double(tolerance.count()) * 1e-9 * double(rate));
    if (want > appended + slack) append_zeros(samples, want - appended);
  }
};

// A linear converter that carries its position across packets, for a
// device whose rate differs from the one the capture started at.
struct RateAdapter {
  // Between packets it is never below -1, the place of the previous packet's last sample. From 96
  // kHz to 48 kHz the step is 2: a packet of 5 samples gives those at 0 and 2 and stops at 4,
  // which becomes -1. The next packet then begins with the kept sample, so the join has neither a
  // gap nor a repeat.
  double position = 0.0;  // in input samples, relative to the next packet
  float last = 0.0f;
  bool have_last = false;

  void convert(std::uint32_t from, std::uint32_t to, const std::vector<float>& in, std::vector<float>& out) {
    if (from == to || in.empty()) {
      out.insert(out.end(), in.begin(), in.end());
      return;
    }
    const double step = double(from) / double(to);
    // Position -1 is the previous packet's last sample.
    auto at = [&](std::ptrdiff_t i) { return i < 0 ? (have_last ? last : in.front()) : in[std::size_t(i)]; };
    // An output needs the input sample after it as well, so the loop ends before the last sample
    // and leaves that for the next packet.
    while (position < double(in.size()) - 1.0) {
      const auto i = static_cast<std::ptrdiff_t>(std::floor(position));
      const double f = position - double(i);
      out.push_back(static_cast<float>(at(i) + (at(i + 1) - at(i)) * f));
      position += step;
    }
    position -= double(in.size());
    last = in.back();
    have_last = true;
  }
};

void send_reply(const LoopbackWorkerContext& c, core::Status status) { (void)c.reply->try_send(std::move(status)); }

// Waits for the activation's completion while the starter still wants it.
std::optional<core::Result<std::shared_ptr<host::LoopbackClient>>> activate(const LoopbackWorkerContext& c,
                                                                            std::stop_token stop) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<core::Result<std::shared_ptr<host::LoopbackClient>>> result;
  };
  // The callback may come after this function has given up, so the state it writes to is shared
  // and not on this stack.
  auto wait = std::make_shared<Wait>();
  c.audio->activate_process_loopback(::getpid(), [wait](core::Result<std::shared_ptr<host::LoopbackClient>> r) {
    {
      std::lock_guard lock(wait->mu);
      wait->result = std::move(r);
    }
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  while (!wait->result) {
    if (!c.running->load() || stop.stop_requested()) return std::nullopt;
    // Clearing the running flag does not wake this wait, so it is cut into 50 ms steps to notice a
    // starter that has given up.
    wait->cv.wait_for(lock, 50ms);
  }
  return std::move(wait->result);
}

}  // namespace

// Appends one sample per frame, the mean of its channels, to what the output already holds. The
// sample width comes from the frame size: 8 bytes with 2 channels make 4 bytes each.
void endpoint_packet_to_mono(const std::byte* data, std::uint32_t frames, std::uint16_t channels,
                             std::uint16_t block_align, bool integer_samples, std::vector<float>& out) {
  if (channels == 0) return;
  const std::size_t width = block_align / channels;
  const bool usable = integer_samples ? (width == 2 || width == 4) : width == 4;
  // Other widths, such as 3 bytes for packed 24-bit samples, append nothing; the timeline later
  // fills that stretch with silence.
  if (!usable) return;
  for (std::uint32_t f = 0; f < frames; ++f) {
    // Samples are copied out with memcpy below because the raw bytes need not be aligned for their
    // type.
    const std::byte* frame = data + std::size_t(f) * block_align;
    double sum = 0.0;
    for (std::uint16_t c = 0; c < channels; ++c) {
      const std::byte* p = frame + std::size_t(c) * width;
      if (!integer_samples) {
        float v;
        std::memcpy(&v, p, 4);
        sum += v;
      } else if (width == 2) {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        // Full scale 32767 becomes 1.0, and -32768 lands just below -1.0.
        sum += double(v) / 32767.0;
      } else {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        // The factor is 1 / 2^31, so the lowest 32-bit value becomes exactly -1.0.
        sum += double(v) * 4.656612873077393e-10;
      }
    }
    out.push_back(static_cast<float>(sum / double(channels)));
  }
}

void wasapi_process_loopback_thread(LoopbackWorkerContext c, std::stop_token stop) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint16_t kBlock = 8;
  auto activated = activate(c, stop);
  // The starter has already given up, so no status is sent and the channel is only closed.
  if (!activated) {
    c.reply->close();
    return;
  }
  // A result that succeeded but holds a null client counts as a failure too.
  if (!*activated || !**activated) {
    send_reply(c, core::fail(step_error("Failed to create application-loopback audio client",
                                        activated->has_value() ? core::Error(core::ErrorKind::Internal, "no client")
                                                               : activated->error())));
    c.reply->close();
    return;
  }
  std::shared_ptr<host::LoopbackClient> client = **activated;
  core::log::info(kWasapiLog, "[wasapi-loopback] process loopback: pid={} (excluding self), {}Hz {}ch f32 blockalign={}B",
                  ::getpid(), kRate, 2, kBlock);
  host::MixFormat format;  // extensible float, 2 channels, 48 kHz, 8-byte frames
  auto capture = client->initialize(format);
  if (!capture) {
    send_reply(c, core::fail(step_error("Failed to initialize audio client for process loopback", capture.error())));
    c.reply->close();
    return;
  }
  if (auto started = (*capture)->start(); !started) {
    send_reply(c, core::fail(core::wrap_error(started.error(), "Failed to start WASAPI loopback stream")));
    c.reply->close();
    return;
  }
  // The starter blocks until this arrives, so it goes out as soon as the stream runs. From here on
  // a failure can no longer reach the starter; it is only logged, and the loop goes on.
  send_reply(c, core::ok());

  CaptureCounters counters{"wasapi-loopback"};
  Timeline timeline{c.audio, c.audio->now(), kRate};
  counters.last_report = timeline.start;
  std::vector<float> block;
  while (c.running->load() && !stop.stop_requested()) {
    if (!(*capture)->wait_for_packet(kEventWait)) {
      counters.no_events(c.audio->now());
      timeline.fill(*c.samples);
      continue;
    }
    // One wake-up can stand for several packets, so the queue is read until it is empty.
    for (;;) {
      auto size = (*capture)->next_packet_frames();
      if (!size || *size == 0) break;
      auto packet = (*capture)->read_packet();
      if (!packet) {
        core::log::warn(kWasapiLog, "[wasapi-loopback] GetBuffer failed: {}", core::redact_for_log(packet.error().message));
        break;
      }
      if (packet->frames == 0) break;
      if (packet->silent) {
        counters.silent_flagged += packet->frames;
        // The bytes of a silent packet are not read; its length still counts, which keeps later
        // samples at their right time.
        timeline.append_zeros(*c.samples, packet->frames);
        continue;
      }
      block.clear();
      float packet_peak = 0.0f;
      // With any other frame size the block stays empty, and the fill after the drain makes up the
      // time.
      if (format.block_align == kBlock) {
        for (std::uint32_t f = 0; f < packet->frames; ++f) {
          float lr[2];
          std::memcpy(lr, packet->bytes.data() + std::size_t(f) * kBlock, kBlock);
          const float v = (lr[0] + lr[1]) * 0.5f;
          packet_peak = std::max(packet_peak, std::fabs(v));
          block.push_back(v);
        }
      }
      timeline.append(*c.samples, block);
      counters.pushed(block.size());
      counters.frames += packet->frames;
      counters.peak = std::max(counters.peak, packet_peak);
    }
    counters.after_drain(c.audio->now(), true);
    timeline.fill(*c.samples);
  }
  (*capture)->stop();
  // A tolerance of 0 also fills a deficit under 100 ms, so the recording ends at the moment of the
  // stop.
  timeline.fill(*c.samples, Nanos{0});
  c.reply->close();
}

core::Result<EndpointStream> endpoint_loopback_open(host::AudioSystem& audio) {
  auto endpoint = audio.default_render_endpoint();
  if (!endpoint) return core::fail(step_error("Failed to get default render device", endpoint.error()));
  EndpointStream s;
  // An id that cannot be read stays empty, and the worker's check then takes the first id it does
  // read for a change of device.
  if (auto id = endpoint->id()) s.endpoint_id = *id;
  // In WASAPI the mix format is asked of the audio client, so activation comes first.
  if (auto a = endpoint->activate(); !a) return core::fail(step_error("Failed to get audio client", a.error()));
  auto mix = endpoint->mix_format();
  if (!mix) return core::fail(step_error("Failed to get mix format", mix.error()));
  host::MixFormat f = *mix;
  // Has to come before the bit width is worked out below, which divides by the channel count.
  if (f.channels == 0) {
    return core::fail(core::ErrorKind::Invalid, "Failed to get mix format: the mix format has no channels");
  }
  if (f.tag != 0xFFFE) {
    if (f.tag == 3) {
      f.sub_format = host::MixFormat::SubFormat::Float;
    } else if (f.tag == 1) {
      f.sub_format = host::MixFormat::SubFormat::Pcm;
    } else {
      return core::fail(core::ErrorKind::Invalid,
                        "Failed to get mix format: unsupported format tag " + std::to_string(f.tag));
    }
    // A plain format is rewritten as an extensible one, its width taken from the frame: 4 bytes
    // with 2 channels give 16 bits. The rest of the function then reads only the sub-format.
    f.bits = static_cast<std::uint16_t>(f.block_align * 8 / f.channels);
    f.tag = 0xFFFE;
  }
  if (f.sub_format == host::MixFormat::SubFormat::Other) {
    return core::fail(core::ErrorKind::Invalid, "Failed to read mix sub-format: neither IEEE float nor PCM");
  }
  s.integer_samples = f.sub_format == host::MixFormat::SubFormat::Pcm;
  s.channels = f.channels;
  s.block_align = f.block_align;
  s.sample_rate = f.sample_rate;
  core::log::info(kWasapiLog, "[wasapi-endpoint-loopback] mix format: {} Hz, {} ch, blockalign={} B, subformat={}",
                  s.sample_rate, s.channels, s.block_align, s.integer_samples ? "Int" : "Float");
  auto capture = endpoint->initialize_loopback(f);
  if (!capture) {
    return core::fail(step_error("Failed to initialize audio client for endpoint loopback", capture.error()));
  }
  s.capture = std::move(*capture);
  return s;
}

namespace {

// Replaces `stream` by one on the current default endpoint when possible;
// false when the stream kept is the old, stopped one.
bool endpoint_loopback_reconnect(host::AudioSystem& audio, EndpointStream& stream, std::atomic<std::uint32_t>& rate) {
  // The call blocks for at least 1 s, and for 3 s when opening fails, without looking at the
  // running flag, so a stop can wait that long. The caller fills the lost time with silence.
  stream.capture->stop();
  audio.sleep_for(1s);
  auto next = endpoint_loopback_open(audio);
  if (!next) {
    core::log::error(kWasapiLog, "[wasapi-endpoint-loopback] reconnect setup failed: {}; will retry",
                     core::redact_for_log(next.error().message));
    audio.sleep_for(2s);
    return false;
  }
  if (auto started = next->capture->start(); !started) {
    core::log::error(kWasapiLog, "[wasapi-endpoint-loopback] reconnect failed: {}; will retry",
                     core::redact_for_log("restart endpoint-loopback after device change: " + started.error().message));
    return false;
  }
  rate.store(next->sample_rate);
  // The old stream is replaced only once the new one has started; until then its endpoint id stays
  // as it was.
  stream = std::move(*next);
  core::log::info(kWasapiLog, "[wasapi-endpoint-loopback] reconnected to new default endpoint (id={})", stream.endpoint_id);
  return true;
}

}  // namespace

void wasapi_endpoint_loopback_thread(LoopbackWorkerContext c, std::stop_token stop) {
  auto opened = endpoint_loopback_open(*c.audio);
  if (!opened) {
    send_reply(c, core::fail(opened.error()));
    c.reply->close();
    return;
  }
  EndpointStream stream = std::move(*opened);
  c.rate->store(stream.sample_rate);
  if (auto started = stream.capture->start(); !started) {
    send_reply(c, core::fail(core::wrap_error(started.error(), "Failed to start WASAPI endpoint-loopback stream")));
    c.reply->close();
    return;
  }
  send_reply(c, core::ok());

  CaptureCounters counters{"wasapi-endpoint-loopback"};
  // Fixed for the life of the worker: the timeline counts in this rate, and the capture has
  // already read it.
  const std::uint32_t start_rate = stream.sample_rate;
  Timeline timeline{c.audio, c.audio->now(), start_rate};
  counters.last_report = timeline.start;
  Nanos last_check = timeline.start;
  bool stopped = false;  // the kept stream is a stopped one after a failed reconnection
  RateAdapter adapter;
  std::vector<float> mono, block;
  auto reconnect = [&] {
    stopped = !endpoint_loopback_reconnect(*c.audio, stream, *c.rate);
    // The kept position and last sample belong to the old device and would blend into the first
    // packet of the new one.
    if (!stopped) adapter = RateAdapter{};
    // Taken after the attempt, so the next check is a full second away, however long the attempt
    // lasted.
    last_check = c.audio->now();
    timeline.fill(*c.samples);
  };
  while (c.running->load() && !stop.stop_requested()) {
    const Nanos now = c.audio->now();
    if (now - last_check >= 1s) {
      last_check = now;
      if (auto endpoint = c.audio->default_render_endpoint()) {
        auto id = endpoint->id();
        // An empty id is no change; a stopped stream is retried at every check.
        if (id && !id->empty() && (*id != stream.endpoint_id || stopped)) {
          core::log::warn(kWasapiLog,
                          "[wasapi-endpoint-loopback] default render endpoint changed (Bluetooth/USB/OS default "
                          "switch) — reconnecting");
          reconnect();
          continue;
        }
      }
    }
    if (!stream.capture->wait_for_packet(kEventWait)) {
      counters.no_events(c.audio->now());
      timeline.fill(*c.samples);
      continue;
    }
    for (;;) {
      auto size = stream.capture->next_packet_frames();
      // Puts three outcomes into one result: a packet, a default one when the queue is empty, or
      // the error of the size call. Both calls can report a lost device, and this way the same
      // branch below handles them.
      auto packet = size && *size > 0 ? stream.capture->read_packet()
                                      : (size ? core::Result<host::LoopbackPacket>(host::LoopbackPacket{})
                                              : core::Result<host::LoopbackPacket>(core::fail(size.error())));
      if (!packet) {
        // A lost device is told from other failures by this name in the message text, so the host
        // layer has to keep it there. Without it, only the check once a second would bring a
        // reconnection.
        if (packet.error().message.find("AUDCLNT_E_DEVICE_INVALIDATED") != std::string::npos) {
          core::log::warn(kWasapiLog,
                          "[wasapi-endpoint-loopback] device invalidated (likely Bluetooth profile switch or "
                          "default-device change) — reconnecting");
          reconnect();
        } else {
          core::log::warn(kWasapiLog, "[wasapi-endpoint-loopback] GetBuffer failed: {}",
                          core::redact_for_log(packet.error().message));
        }
        break;
      }
      if (packet->frames == 0) break;
      if (packet->silent) {
        counters.silent_flagged += packet->frames;
        // Silence passes through the adapter like sound does, so its position stays right for the
        // next packet.
        block.assign(packet->frames, 0.0f);
      } else {
        mono.clear();
        endpoint_packet_to_mono(packet->bytes.data(), packet->frames, stream.channels, stream.block_align,
                                stream.integer_samples, mono);
        float packet_peak = 0.0f;
        for (float v : mono) packet_peak = std::max(packet_peak, std::fabs(v));
        counters.pushed(mono.size());
        counters.frames += packet->frames;
        counters.peak = std::max(counters.peak, packet_peak);
        block = mono;
      }
      std::vector<float> at_start_rate;
      // A device at 44.1 kHz in a capture started at 48 kHz moves 0.91875 input samples per
      // output, so 441 frames become about 480.
      adapter.convert(stream.sample_rate, start_rate, block, at_start_rate);
      timeline.append(*c.samples, at_start_rate);
    }
    counters.after_drain(c.audio->now(), false);
    timeline.fill(*c.samples);
  }
  stream.capture->stop();
  timeline.fill(*c.samples, Nanos{0});
  c.reply->close();
}

}  // namespace quelby::meeting
