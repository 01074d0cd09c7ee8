#include "meeting/capture/meeting_level.h"

namespace quelby::meeting {

audio::MeetingLevelSource meeting_level_source(std::shared_ptr<MeetingState> meeting) {
  audio::MeetingLevelSource source;
  source.active = [meeting] { return meeting->meeting_active.load(); };
  source.paused = [meeting] { return meeting->meeting_paused.load(); };
  source.mic_muted = [meeting] { return meeting->meeting_mic_muted.load(); };
  source.system_level = [meeting] {
    std::lock_guard capture(meeting->meeting_capture.mutex);
    const auto& channel = meeting->meeting_capture.value;
    if (!channel) return 0.0f;
    const std::uint32_t rate = channel->delivers_16k ? 16000u : channel->rate.load();
    std::lock_guard samples(channel->buffer.mutex);
    return audio::tail_level(channel->buffer.value, rate);
  };
  return source;
}

}  // namespace quelby::meeting
