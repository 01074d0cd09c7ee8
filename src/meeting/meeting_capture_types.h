#pragma once
// The system channel of a meeting as the shared state holds it: which source
// runs, its sample list, and the browser audio bridge a meeting may bind to.
// The capture itself is in capture/system_capture.h.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/sample_list.h"
#include "core/guarded.h"

namespace quelby::audio {
struct ResamplerCache;
}

namespace quelby::meeting {

using SampleList = audio::SampleList;

// The system-audio source of the most recently started meeting.
enum class SystemAudioBackend : std::uint8_t { Endpoint = 0, Process = 1, InputDevice = 2, Unknown = 3 };

// "Endpoint", "Process", "InputDevice", "Unknown".
std::string_view system_audio_backend_name(SystemAudioBackend backend);

// The threads that serve one native capture; the last copy of the capture
// to go stops and joins them.
struct CaptureThreads;

// A loopback capture the program runs itself: mono samples at sample_rate,
// appended for the whole meeting (the meeting's processor gives back what
// it committed).
struct NativeSystemCapture {
  std::shared_ptr<SampleList> samples = std::make_shared<SampleList>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<audio::ResamplerCache> resampler;
  std::uint32_t sample_rate = 0;
  SystemAudioBackend backend = SystemAudioBackend::Unknown;
  std::shared_ptr<CaptureThreads> threads;
};

// Samples the front end captures and feeds, taken as 16 kHz mono.
struct BrowserPortalCapture {
  std::shared_ptr<SampleList> samples;
  std::shared_ptr<std::atomic<bool>> recording;
};

// The running meeting's system channel.
struct DualChannelSession {
  std::variant<NativeSystemCapture, BrowserPortalCapture> system;
  std::uint64_t started_at_ms = 0;  // wall clock, when the source was ready
};

// The browser audio bridge: present once the front end opened it, `active`
// while it feeds.
struct BrowserPortalBridge {
  std::shared_ptr<SampleList> samples = std::make_shared<SampleList>();
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace quelby::meeting
