#pragma once
// Who spoke when in one recorded channel: the sherpa-onnx offline
// speaker-diarization program run on a 16 kHz mono WAV file, its output read
// as speaker turns with labels speaker_0, speaker_1, ... by first start.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::meeting {

struct DiarizationTurn {
  std::string speaker;
  std::uint64_t start_ms = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const DiarizationTurn&) const = default;
};

inline constexpr std::string_view kDiarizationModelsMissing =
    "Diarization models not downloaded. Please download them from Settings.";
inline constexpr std::string_view kDiarizationProgramMissing =
    "Speaker recognition is not ready yet. Open Settings → Meetings and download the speaker recognition files, then "
    "try again.";

struct DiarizationRunOptions {
  // The run may last this long plus `time_limit_per_audio` times the audio's
  // length (read from the WAV header); then the program's group is killed.
  std::chrono::milliseconds time_limit_base{std::chrono::minutes(5)};
  double time_limit_per_audio = 1.0;
  // Standard output beyond this is refused; of standard error the last this
  // many bytes are kept (its last line is the error shown).
  std::size_t max_output_bytes = std::size_t{64} << 20;
};

// The limit for a WAV of `audio_ms` (unknown: the base alone).
std::chrono::milliseconds diarization_time_limit(std::optional<std::uint64_t> audio_ms,
                                                 const DiarizationRunOptions& options = {});

// The nine arguments after the program, in order.
std::vector<std::string> diarization_arguments(const std::filesystem::path& segmentation_model,
                                               const std::filesystem::path& embedding_model, std::string_view wav,
                                               std::uint8_t speaker_count_hint, std::uint32_t threads);
// Logical processors, at most 4; 2 when unknown.
std::uint32_t diarization_thread_count(std::uint32_t processors);

// The program's output: RTTM lines, or "start -- end label" lines only when
// no RTTM line gave a turn. Times in seconds, saturated to milliseconds.
std::vector<DiarizationTurn> parse_diarization_output(std::string_view text);

// Labels renamed speaker_{n} by first start, all at once.
void renumber_turn_speakers(std::vector<DiarizationTurn>& turns);

// The last line whose trimmed text is not empty, untrimmed (a trailing "\r"
// dropped); nothing when every line is blank.
std::optional<std::string> last_nonempty_line(std::string_view text);

// Runs the program on `wav` (hint 0: the number of speakers is unknown). A
// stop of the calling thread ends the program at once: Cancelled.
core::Result<std::vector<DiarizationTurn>> run_speaker_diarization(const std::filesystem::path& wav,
                                                                   std::uint8_t speaker_count_hint,
                                                                   const DiarizationRunOptions& options = {});

}  // namespace quelby::meeting
