/*
 * Runs an external program over a WAV file to find out who speaks when, and returns the turns with
 * stable speaker names. The run checks its models and program, builds the arguments, waits within
 * a limit that grows with the audio, then parses and renumbers the printed turns. The helpers for
 * limits, arguments, parsing and naming depend only on their parameters. No state is kept between
 * runs.
 */
#include "meeting/speakers/diarization_run.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/numeric.h"
#include "core/process.h"
#include "core/processors.h"
#include "core/text.h"
#include "meeting/record/meeting_audio_files.h"
#include "stt_local/diarization_models.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;

// Decimal text as a 64-bit float: an optional sign, digits with an optional
// fraction and exponent, or inf/infinity/nan; out-of-range values become
// infinities or zero.
std::optional<double> parse_f64(std::string_view s) {
  // `from_chars` doesn't accept a leading plus, so one is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole token must be a number: "1.5s" is refused, not read as 1.5.
  if (end != s.data() + s.size()) return std::nullopt;
  // `from_chars` leaves the value untouched when out of range, so `strtod` supplies it: "1e400"
  // becomes infinity. It needs a terminated string, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    const std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The views point into `text`, which must outlive them. Text ending in a newline yields one more
// empty line, and empty text yields a single empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string utf8_or_empty(const fs::path& p) {
  return core::text::is_valid_utf8(p.native()) ? p.native() : std::string();
}

}  // namespace

// A base of 60 s and a factor of 0.5 give 10 minutes of audio 60000 + 300000 = 360000 ms. An
// unknown length, or a negative factor, leaves just the base.
std::chrono::milliseconds diarization_time_limit(std::optional<std::uint64_t> audio_ms,
                                                 const DiarizationRunOptions& options) {
  const double extra = audio_ms ? double(*audio_ms) * std::max(options.time_limit_per_audio, 0.0) : 0.0;
  const auto extra_ms = core::saturating_cast<std::int64_t>(extra);
  const auto base = options.time_limit_base.count();
  // Comparing against the remaining room avoids signed overflow in the sum; the limit stops at the
  // largest value instead. This relies on a base that is not negative.
  return std::chrono::milliseconds(extra_ms > INT64_MAX - base ? INT64_MAX : base + extra_ms);
}

std::uint32_t diarization_thread_count(std::uint32_t processors) {
  // An unknown count (0) gives 2 threads, 1 gives 1, and 8 gives 4.
  return processors == 0 ? 2 : std::min<std::uint32_t>(processors, 4);
}

// A hint of 3 asks for exactly three clusters with the threshold "0.55"; a hint of 0 passes -1 and
// "0.7", leaving the number of speakers to the program. Each string becomes one argument, so paths
// with spaces need no quoting.
std::vector<std::string> diarization_arguments(const fs::path& segmentation_model, const fs::path& embedding_model,
                                               std::string_view wav, std::uint8_t speaker_count_hint,
                                               std::uint32_t threads) {
  const bool hinted = speaker_count_hint > 0;
  return {
      "--segmentation.pyannote-model=" + utf8_or_empty(segmentation_model),
      fmt::format("--segmentation.num-threads={}", threads),
      "--embedding.model=" + utf8_or_empty(embedding_model),
      fmt::format("--embedding.num-threads={}", threads),
      hinted ? fmt::format("--clustering.num-clusters={}", speaker_count_hint) : "--clustering.num-clusters=-1",
      std::string("--clustering.cluster-threshold=") + (hinted ? "0.55" : "0.7"),
      "--min-duration-on=0.2",
      "--min-duration-off=0.5",
      std::string(wav),
  };
}

// Understands two line formats and skips lines that fit neither. "SPEAKER a 1 0.50 1.25 x x s1"
// gives speaker s1, start 500 ms, duration 1250 ms.
std::vector<DiarizationTurn> parse_diarization_output(std::string_view text) {
  const auto lines = lines_of(text);
  std::vector<DiarizationTurn> turns;
  for (std::string_view line : lines) {
    if (!core::text::trim(line).starts_with("SPEAKER")) continue;
    const auto tokens = core::text::split_whitespace(line);
    if (tokens.size() < 8) continue;
    const auto start = parse_f64(tokens[3]);
    const auto duration = parse_f64(tokens[4]);
    if (!start || !duration) continue;
    turns.push_back({std::string(tokens[7]), core::seconds_to_ms(*start), core::seconds_to_ms(*duration)});
  }
  // The second format is tried only when the first produced nothing, so turns from the two are
  // never mixed.
  if (!turns.empty()) return turns;
  for (std::string_view line : lines) {
    const auto tokens = core::text::split_whitespace(line);
    if (tokens.size() < 4 || tokens[1] != "--") continue;
    const auto start = parse_f64(tokens[0]);
    const auto end = parse_f64(tokens[2]);
    // "0.50 -- 1.75 s1" carries an end, not a duration, so 1250 ms is worked out by subtraction.
    // The negated comparison drops empty and reversed ranges and also NaN, for which every
    // ordering test is false.
    if (!start || !end || !(*start < *end)) continue;
    turns.push_back({std::string(tokens[3]), core::seconds_to_ms(*start), core::seconds_to_ms(*end - *start)});
  }
  return turns;
}

// Names speakers by when they are first heard. If B speaks at 0 and 4000 ms and A at 2500 ms, B
// becomes speaker_0 and A speaker_1.
void renumber_turn_speakers(std::vector<DiarizationTurn>& turns) {
  std::map<std::string, std::uint64_t> first_start;
  for (const auto& t : turns) {
    auto [it, added] = first_start.try_emplace(t.speaker, t.start_ms);
    // Turns need not arrive in time order, so the earliest start is kept for each label.
    if (!added) it->second = std::min(it->second, t.start_ms);
  }
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& [label, start] : first_start) order.emplace_back(start, label);
  // On equal starts the label order of the map decides, which makes the numbering repeatable.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, std::string> renamed;
  for (std::size_t n = 0; n < order.size(); ++n) renamed[order[n].second] = fmt::format("speaker_{}", n);
  // Looking up the old label in a separate map renames each turn once, even if the program's own
  // labels already look like "speaker_1".
  for (auto& t : turns) t.speaker = renamed[t.speaker];
}

std::optional<std::string> last_nonempty_line(std::string_view text) {
  const auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // Returns a copy because the line is a view into `text`, and the caller below passes a
    // temporary.
    if (!core::text::is_blank(*it)) return std::string(*it);
  }
  return std::nullopt;
}

core::Result<std::vector<DiarizationTurn>> run_speaker_diarization(const fs::path& wav, std::uint8_t speaker_count_hint,
                                                                   const DiarizationRunOptions& options) {
  const fs::path segmentation = stt_local::diarization_segmentation_model_path();
  const fs::path embedding = stt_local::diarization_embedding_model_path();
  // Missing models, a missing program and an unusable path are each reported before any process is
  // started.
  if (!core::entry_exists(segmentation) || !core::entry_exists(embedding)) {
    return core::fail(core::ErrorKind::Unavailable, std::string(kDiarizationModelsMissing));
  }
  const auto program = stt_local::find_diarization_binary();
  if (!program) return core::fail(core::ErrorKind::Unavailable, std::string(kDiarizationProgramMissing));
  if (!core::text::is_valid_utf8(wav.native())) return core::fail(core::ErrorKind::Invalid, "Invalid WAV path");

  core::ProcessOptions process;
  process.argv.push_back(program->native());
  for (auto& a : diarization_arguments(segmentation, embedding, wav.native(), speaker_count_hint,
                                       diarization_thread_count(core::usable_processor_count()))) {
    process.argv.push_back(std::move(a));
  }
  process.stdin_mode = core::Stdio::Null;
  // A quit that ends this thread, or the process, ends the program too; it
  // would otherwise run on with no time limit left to end it.
  process.end_with_parent = true;
  core::CaptureLimits limits;
  // The output cap applies to each stream. For stderr the end is kept, since the failure message
  // below is taken from its last line.
  limits.max_stdout = options.max_output_bytes;
  limits.max_stderr = options.max_output_bytes;
  limits.stderr_keep_tail = true;
  const auto limit = diarization_time_limit(wav_duration_ms(wav), options);
  auto ran = core::run_capture(std::move(process), limit, limits);
  // The thread running it was stopped (the quit): the program is ended.
  if (!ran && ran.error().kind == core::ErrorKind::Cancelled) return core::fail(std::move(ran.error()));
  if (!ran) {
    return core::fail(core::wrap_error(ran.error(), fmt::format("Failed to launch diarization binary {}",
                                                                core::path_text(*program))));
  }
  // Tested before the exit status, because a program stopped for time would otherwise be reported
  // as an ordinary failure.
  if (ran->timed_out) {
    return core::fail(core::ErrorKind::Timeout,
                      fmt::format("Diarization sidecar failed: no answer within {} s, the program was stopped",
                                  std::chrono::ceil<std::chrono::seconds>(limit).count()));
  }
  if (!ran->status.success()) {
    const auto line = last_nonempty_line(core::text::to_valid_utf8(ran->err));
    return core::fail(core::ErrorKind::Io,
                      "Diarization sidecar failed: " + line.value_or("Diarization binary exited without details"));
  }
  // Both conditions are needed: output that exactly fills the cap without being cut is still
  // parsed.
  if (ran->out.size() >= options.max_output_bytes && ran->truncated) {
    return core::fail(core::ErrorKind::TooLarge, "Diarization sidecar failed: its output is too large");
  }
  // A successful run with no readable turns returns an empty list, not an error.
  auto turns = parse_diarization_output(core::text::to_valid_utf8(ran->out));
  renumber_turn_speakers(turns);
  return turns;
}

}  // namespace quelby::meeting
