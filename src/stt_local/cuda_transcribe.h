#pragma once
// Transcription through the GPU whisper server: the dictation road, which
// falls back to Whisper in process on any trouble, and the meeting road,
// which returns timed segments and leaves the fallback to its caller.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_transcribe.h"

namespace quelby::stt_local {

class CudaServer;

inline constexpr std::string_view kCudaEmptyDumpName = "quelby-last-cuda-empty.wav";

// The accepted transcript, or none: transcribe in process instead. A failed
// health check or upload removes that server and starts the hold-off; an
// empty or hallucinated answer keeps it.
std::optional<std::string> cuda_server_transcribe(SttLocalState& state, const DecodeOptions& options,
                                                  std::span<const float> samples,
                                                  const std::optional<std::string>& prompt);

// One WAV file through `server` with "verbose_json": its segments (times
// clamped, blank ones skipped; a lone top-level text gives one 0-0 segment).
// Never touches the slot or the hold-off.
core::Result<std::vector<WhisperSegment>> whisper_server_transcribe_wav(
    const CudaServer& server, const std::filesystem::path& wav_path, std::string_view language,
    const std::optional<std::string>& prompt, std::chrono::milliseconds timeout = std::chrono::seconds(300));

// The segments of a verbose reply body (already known to be JSON).
std::vector<WhisperSegment> whisper_server_segments(std::string_view body);

// Keeps the audio of an empty server answer as "quelby-last-cuda-empty.wav"
// in `folder` (owner-only). Dictation calls it only where the in-process
// engine would keep its own empty result (DecodeOptions::empty_audio_folder).
void cuda_server_dump_empty_result(const std::filesystem::path& folder, std::span<const float> samples);

}  // namespace quelby::stt_local
