#pragma once
// The two loopback workers of the system channel: process loopback (the
// playback mix without this program, 48 kHz stereo float) and loopback of the
// default render endpoint (its mix format, following the default device).
// Each reports once on its reply channel whether it started, then appends
// mono samples to its list until its running flag clears. Both keep the
// list on the capture's timeline: stretches in which no packets come (nothing
// plays, a reconnection) are filled with silence by elapsed time, and the
// endpoint worker converts a new device's rate to the rate it started at.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "core/channel.h"
#include "core/result.h"
#include "host/audio.h"
#include "meeting/meeting_capture_types.h"

namespace quelby::meeting {

struct LoopbackWorkerContext {
  host::AudioSystem* audio = nullptr;  // outlives the capture
  std::shared_ptr<core::Channel<core::Status>> reply;
  std::shared_ptr<SampleList> samples;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<std::uint32_t>> rate;  // endpoint only: the mix-format rate
};

void wasapi_process_loopback_thread(LoopbackWorkerContext context, std::stop_token stop);
void wasapi_endpoint_loopback_thread(LoopbackWorkerContext context, std::stop_token stop);

// The default render endpoint's loopback stream, opened but not started.
struct EndpointStream {
  std::unique_ptr<host::LoopbackCapture> capture;
  std::string endpoint_id;  // empty when it cannot be read
  std::uint16_t channels = 0;
  std::uint16_t block_align = 0;
  std::uint32_t sample_rate = 0;
  bool integer_samples = false;
};

// Refuses a mix format without channels.
core::Result<EndpointStream> endpoint_loopback_open(host::AudioSystem& audio);

// One packet of interleaved frames to mono: float 4 bytes as is, integer 2
// bytes ÷ 32767, integer 4 bytes × 2^-31; any other width gives nothing.
void endpoint_packet_to_mono(const std::byte* data, std::uint32_t frames, std::uint16_t channels,
                             std::uint16_t block_align, bool integer_samples, std::vector<float>& out);

}  // namespace quelby::meeting
