#pragma once
// The cloud answers an upload with untimed text, so the track's voice
// activity (Silero) gives the times: each usable speech segment uploaded on
// its own, a copy of the track holding only its speech for a whole-track
// upload, an untimed transcript spread over the speech, or evenly over the
// track when there is no voice activity to go by.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/silero_vad.h"
#include "core/result.h"
#include "meeting/meeting_types.h"
#include "meeting/post/cloud_upload.h"
#include "meeting/post/processing_status.h"
#include "meeting/record/meeting_audio_files.h"

namespace quelby::meeting {

// "<stem>.vadchunk_<index, 3 digits>.wav" and "<stem>.vadtrim.wav" beside the track.
std::filesystem::path vad_chunk_path(const std::filesystem::path& track, std::size_t index);
std::filesystem::path vad_trim_path(const std::filesystem::path& track);

// The text cut after every '.', '!' and '?', each piece trimmed, pieces
// without a letter or digit left out.
std::vector<std::string> sentence_pieces(std::string_view text);

// Each usable speech segment as its own upload (padded to 1.1 s), timed by
// the segment; quiet short acknowledgements dropped. Nothing when the model
// is missing, the track does not read or holds no usable speech (the caller
// then uploads the whole track). A service error ends the call at once, any
// other upload failure costs only its chunk; "cancelled" (Cancelled) when
// `cancel` is set before a chunk.
CloudStepResult<std::optional<std::vector<TranscriptSegment>>> cloud_vad_chunk_transcribe(
    const MeetingCloudEndpoint& endpoint, const std::filesystem::path& track, std::string_view channel,
    std::string_view account, std::string_view language, const CancelFlag& cancel, const MeetingWavOptions& wav = {});

// The usable speech of the track back to back in "<stem>.vadtrim.wav".
// Nothing (upload the track itself) when `silero_vad_enabled` is off, the
// model is missing, the voice-activity pass fails or finds no speech.
// Errors: the track's read error, "Failed to write VAD-trimmed WAV <path>".
core::Result<std::optional<std::filesystem::path>> silero_trim_for_upload(const std::filesystem::path& track,
                                                                          bool silero_vad_enabled,
                                                                          const MeetingWavOptions& wav = {});

// The text's sentences over the track's usable speech, each weighed by its
// length in bytes; split_text_evenly when there is no speech to go by.
std::vector<TranscriptSegment> place_text_on_speech(std::string_view text, std::string_view channel,
                                                    const std::filesystem::path& track, std::uint64_t duration_ms,
                                                    const MeetingWavOptions& wav = {});

// The same over given usable segments (in time order): the walk over the
// speech timeline, each piece's share w × weight ÷ S (at least 1 ms)
// carried across segment ends.
std::vector<TranscriptSegment> place_text_on_segments(std::string_view text, std::string_view channel,
                                                      std::span<const audio::SpeechSegment> usable,
                                                      std::uint64_t duration_ms);

// The text's sentences in equal shares of `duration_ms`.
std::vector<TranscriptSegment> split_text_evenly(std::string_view text, std::string_view channel,
                                                 std::uint64_t duration_ms);

}  // namespace quelby::meeting
