#pragma once
// Whether a live microphone final is to be dropped, judged from both
// channels' audio around it and its text: bleed of the system audio,
// a microphone dominated by the system, a silent microphone, or a known
// recogniser artefact over little microphone activity. Pure; works on
// index ranges of the tracks, copies nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "meeting/session/meeting_tracks.h"

namespace quelby::meeting {

inline constexpr std::string_view kCauseBleedCorrelation = "bleed_correlation";
inline constexpr std::string_view kCauseSystemDominant = "system_dominant";
inline constexpr std::string_view kCauseMicSilenceFloor = "mic_silence_floor";
inline constexpr std::string_view kCauseMicContentHallucination = "mic_content_hallucination";

inline constexpr double kMicActivityFloor = 0.18;

// The closing phrases recognisers invent for a language: the code before
// the first "_" or "-", lower-cased (none for "auto" or an unknown code).
std::span<const std::string_view> stock_phrases_for(std::string_view language);

// `mic` and `system`: the session's 16 kHz tracks from the meeting's start;
// times in milliseconds on that clock. The cause, or none to keep it.
std::optional<std::string_view> realtime_mic_final_check(std::span<const float> mic, std::span<const float> system,
                                                         std::uint64_t start_ms, std::uint64_t end_ms,
                                                         std::string_view text, std::string_view language);

// The same over the tracks `read` gives: only the windows the check looks at
// (250 ms either side of the final) are read, the times moved onto them.
std::optional<std::string_view> realtime_mic_final_check_read(const TrackReader& read, std::uint64_t start_ms,
                                                              std::uint64_t end_ms, std::string_view text,
                                                              std::string_view language);

}  // namespace quelby::meeting
