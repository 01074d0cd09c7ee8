#pragma once
// The meeting's background worker: every 3.5 s it takes what both channels
// captured since the last window, at 16 kHz, and commits it; when the
// meeting stops (or its microphone recorder stops first) it commits the
// last window, stops the recorder, flushes, drains the chunk bookkeeping
// and runs the finish, on its own thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "meeting/meeting_state.h"
#include "meeting/session/meeting_config.h"
#include "meeting/session/session_links.h"

namespace quelby::audio {
struct CaptureState;
}

namespace quelby::meeting {

inline constexpr std::chrono::milliseconds kMeetingWindow{3500};
inline constexpr std::chrono::milliseconds kMeetingPoll{100};
inline constexpr std::chrono::milliseconds kMeetingFlushPause{150};
inline constexpr std::chrono::milliseconds kChunkDrainDeadline{1000};
inline constexpr std::string_view kChunkLossEvent = "transcript-chunk-loss-detected";
// How far behind the processor the live sessions may read the capture
// buffers: a reconnect within it loses nothing.
inline constexpr std::chrono::milliseconds kLiveReaderLag{60000};

// What the start hands the processor: the session, its links and what it
// read of the settings at the start; and how much of what it took the
// capture buffers keep for other readers.
struct MeetingProcessorContext {
  std::shared_ptr<MeetingState> state;
  SessionLinks links;
  MeetingSessionOptions options;
  std::chrono::milliseconds keep_taken{0};
};

// The recording buffer's samples since the cursor, at 16 kHz (zeros of the
// same length when `muted`). At the end of the stream the converter's last
// samples follow. The buffer gives back what is taken, all but its last
// `keep` (which other readers may still want), so it holds little more
// than a window however long the meeting.
std::vector<float> meeting_take_mic_samples(MeetingState& state, audio::CaptureState& recorder, bool muted,
                                            bool end_of_stream = false, std::chrono::milliseconds keep = {});
// The system channel's samples since its cursor, given back the same way;
// none without a channel.
std::vector<float> meeting_take_system_samples(MeetingState& state, bool end_of_stream = false,
                                               std::chrono::milliseconds keep = {});

struct ChunkLoss {
  std::uint64_t queued = 0;
  std::uint64_t completed = 0;
  std::uint64_t lost = 0;
  std::string source;
};
// {queued, completed, lost, source} in this order.
std::string chunk_loss_json(const ChunkLoss& loss);
// Waits (on the session's clock, holding the slot) until the accountant's
// counts agree or its deadline passes; the loss at the deadline.
std::optional<ChunkLoss> drain_chunk_accountant(MeetingState& state, std::stop_token stop);

// The thread body.
void meeting_processor(MeetingProcessorContext context, std::stop_token stop);

}  // namespace quelby::meeting
