#pragma once
// The browser audio bridge's three operations: the front end opens a fresh
// bridge, feeds it 16 kHz mono blocks, and stops it. A meeting that starts
// while it is active binds to its samples (system_capture.h).
#include <cstddef>
#include <span>

#include "meeting/meeting_state.h"

namespace quelby::meeting {

// While no running meeting reads the bridge, it keeps only its newest
// 30 seconds (16 kHz): a front end that feeds with no meeting would
// otherwise grow it by 64 KB a second for as long as it feeds.
inline constexpr std::size_t kBrowserBridgeIdleSamples = 30 * 16000;

// Replaces any bridge with a fresh, empty, active one.
void meeting_browser_audio_init(MeetingState& state);
// Appends to an active bridge (else the samples are dropped); the oldest
// samples beyond kBrowserBridgeIdleSamples go while no meeting reads it.
void meeting_browser_audio_feed(MeetingState& state, std::span<const float> samples);
// Marks the bridge inactive; it and its samples stay.
void meeting_browser_audio_stop(MeetingState& state);

}  // namespace quelby::meeting
