#pragma once
// The system channel of a meeting: the browser bridge when the front end
// feeds one, else the loopback cascade (process and render-endpoint loopback
// in the setting's order, 5 s each, then a loopback input device), and the
// readers' take of new samples at 16 kHz.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/breadcrumb.h"
#include "core/result.h"
#include "host/audio.h"
#include "meeting/meeting_state.h"

namespace quelby::meeting {

struct SystemCaptureOptions {
  std::string system_audio_method = "endpoint";  // the setting; only "process" puts process loopback first
  std::chrono::milliseconds worker_start_wait{5000};
  core::BreadcrumbSink breadcrumb = {};  // the crash reporter's, when connected
};

// The loopback cascade. Blocks while the workers start.
core::Result<NativeSystemCapture> dual_channel_session_start(host::AudioSystem& audio,
                                                             const SystemCaptureOptions& options);

// At meeting start: binds to the browser bridge when it is present and
// active (checked and bound under one hold of its lock), else runs the
// cascade; stores the session (the previous one's threads are joined) and
// the backend. The cascade's error when no source starts.
core::Result<SystemAudioBackend> meeting_capture_open(MeetingState& state, host::AudioSystem& audio,
                                                      const SystemCaptureOptions& options);

// Everything new since `cursor` (moved to the end), at 16 kHz: the bridge's
// samples as they are, a native capture's through its resampler (linear when
// the sinc converter fails). At the end of the stream the converter's last
// samples follow.
std::vector<float> meeting_capture_take_samples(const DualChannelSession& session, std::uint64_t& cursor,
                                                bool end_of_stream = false);
// Gives back the samples before `cursor`, all but the last `keep` of them
// (at the channel's rate): the meeting's own reader calls it once it took
// them, so the list holds little more than a window.
void meeting_capture_give_back(const DualChannelSession& session, std::uint64_t cursor,
                               std::chrono::milliseconds keep = {});

// Clears the source's flag and waits for the capture's threads, so that the
// last samples the worker took are in the list when it returns.
void meeting_capture_stop(MeetingState& state);
// Drops the session and its samples (after the last take).
void meeting_capture_release(MeetingState& state);

}  // namespace quelby::meeting
