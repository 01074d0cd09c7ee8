#include "meeting/session/mic_final_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "audio/bleed_check.h"
#include "core/log.h"
#include "core/numeric.h"
#include "core/regex.h"
#include "core/text.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kMicFinalCheckLog = "quelby_lib::meeting::final_check";
constexpr std::size_t kFrameSamples = 320;  // 20 ms
constexpr std::size_t kDominanceMinSamples = 8000;

constexpr std::array<std::string_view, 3> kEn = {"thank you for watching", "thanks for watching",
                                                 "thank you for watching this video"};
constexpr std::array<std::string_view, 4> kFr = {"merci d'avoir regardé", "merci d'avoir regardé cette vidéo",
                                                 "sous-titres réalisés par la communauté d'amara.org",
                                                 "sous-titres réalisés para la communauté d'amara.org"};
constexpr std::array<std::string_view, 2> kDe = {"danke fürs zuschauen", "vielen dank fürs zuschauen"};
constexpr std::array<std::string_view, 2> kEs = {"gracias por ver el video", "gracias por ver este video"};
constexpr std::array<std::string_view, 1> kIt = {"grazie per aver guardato il video"};
constexpr std::array<std::string_view, 2> kPt = {"obrigado por assistir", "obrigado por assistir ao vídeo"};
constexpr std::array<std::string_view, 1> kNl = {"bedankt voor het kijken"};

// [from, to) cut to the slice.
std::span<const float> window_of(std::span<const float> track, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t len = track.size();
  const std::uint64_t a = std::min(from, len);
  const std::uint64_t b = std::max(a, std::min(to, len));
  return track.subspan(std::size_t(a), std::size_t(b - a));
}

struct WindowStats {
  double rms = 0.0;  // about the mean
  double peak = 0.0;
  double variance = 0.0;
};

// Running sums over a window, in independent lanes so one pass keeps the
// processor busy (a single chain of additions waits on each one).
struct Sums {
  static constexpr std::size_t kLanes = 4;
  double sum[kLanes] = {};
  double squares[kLanes] = {};
  float peak[kLanes] = {};

  void add(std::span<const float> w) {
    std::size_t i = 0;
    for (; i + kLanes <= w.size(); i += kLanes) {
      for (std::size_t k = 0; k < kLanes; ++k) {
        const float x = w[i + k];
        sum[k] += double(x);
        squares[k] += double(x) * double(x);
        const float a = std::fabs(x);
        peak[k] = a > peak[k] ? a : peak[k];
      }
    }
    // Fewer than kLanes are left; the bound tells the optimiser so (without
    // it GCC warns of an iteration count it cannot rule out).
    for (std::size_t k = 0; k < kLanes && i + k < w.size(); ++k) {
      const float x = w[i + k];
      sum[0] += double(x);
      squares[0] += double(x) * double(x);
      peak[0] = std::max(peak[0], std::fabs(x));
    }
  }
  double total_sum() const { return (sum[0] + sum[1]) + (sum[2] + sum[3]); }
  double total_squares() const { return (squares[0] + squares[1]) + (squares[2] + squares[3]); }
  double max_peak() const { return double(std::max(std::max(peak[0], peak[1]), std::max(peak[2], peak[3]))); }
  void merge(const Sums& o) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      sum[k] += o.sum[k];
      squares[k] += o.squares[k];
      peak[k] = std::max(peak[k], o.peak[k]);
    }
  }
};

WindowStats stats_from(const Sums& sums, std::size_t n) {
  WindowStats s;
  if (n == 0) return s;
  const double mean = sums.total_sum() / double(n);
  s.variance = std::max(0.0, sums.total_squares() / double(n) - mean * mean);
  s.rms = std::sqrt(s.variance);
  s.peak = sums.max_peak();
  return s;
}

WindowStats stats_of(std::span<const float> w) {
  Sums sums;
  sums.add(w);
  return stats_from(sums, w.size());
}

// The exact window's statistics and its active fraction, in one pass:
// whole 320-sample frames (a trailing partial frame counts for the
// statistics only); a frame is active by its peak or the root of its mean
// square, the mean not removed.
struct ExactWindow {
  WindowStats stats;
  double active_fraction = 0.0;
};

ExactWindow exact_window_of(std::span<const float> w) {
  ExactWindow out;
  const std::size_t frames = w.size() / kFrameSamples;
  Sums all;
  std::size_t active = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    Sums frame;
    frame.add(w.subspan(f * kFrameSamples, kFrameSamples));
    if (frame.max_peak() >= 0.012 || std::sqrt(frame.total_squares() / double(kFrameSamples)) >= 0.002) ++active;
    all.merge(frame);
  }
  all.add(w.subspan(frames * kFrameSamples));
  out.stats = stats_from(all, w.size());
  out.active_fraction = frames == 0 ? 0.0 : double(active) / double(frames);
  return out;
}

const core::Regex& spelled_letters() {
  static const core::Regex re = [] {
    auto r = core::Regex::compile(R"(\b(?:[A-Za-z]-){2,}[A-Za-z]\b)", {.invalid_utf8 = core::InvalidUtf8::NoMatch});
    if (!r) core::log::error(kMicFinalCheckLog, "spelled-letter pattern: {}", r.error().message);
    return std::move(*r);
  }();
  return re;
}

// Lower-cased, white space runs as one blank, then everything that is no
// letter or digit stripped from both ends.
std::string normalized_phrase(std::string_view text) {
  const std::string lower = core::text::normalize_whitespace(core::text::to_lower_or_same(text));
  std::size_t begin = 0;
  std::size_t end = lower.size();
  while (begin < end) {
    std::size_t next = begin;
    if (core::text::is_alphanumeric(core::text::next_char(lower, next))) break;
    begin = next;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(lower[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (core::text::is_alphanumeric(core::text::next_char(lower, probe))) break;
    end = start;
  }
  return lower.substr(begin, end - begin);
}

std::optional<std::string_view> content_subcheck(std::string_view text, std::string_view language) {
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = core::text::to_lower_or_same(trimmed);
  if (lower.find("elevenlabs") != std::string::npos || lower.find("eleven labs") != std::string::npos) {
    return "vendor_name";
  }
  if (auto m = spelled_letters().contains(trimmed); m && *m) return "spelled_letter_run";
  const auto phrases = stock_phrases_for(language);
  if (!phrases.empty()) {
    const std::string normal = normalized_phrase(trimmed);
    if (std::find(phrases.begin(), phrases.end(), normal) != phrases.end()) return "stock_phrase";
  }
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> stock_phrases_for(std::string_view language) {
  const std::size_t cut = language.find_first_of("_-");
  const std::string code = core::text::ascii_lower(language.substr(0, cut));
  if (code == "en") return kEn;
  if (code == "fr") return kFr;
  if (code == "de") return kDe;
  if (code == "es") return kEs;
  if (code == "it") return kIt;
  if (code == "pt") return kPt;
  if (code == "nl") return kNl;
  return {};
}

std::optional<std::string_view> realtime_mic_final_check(std::span<const float> mic, std::span<const float> system,
                                                         std::uint64_t start_ms, std::uint64_t end_ms,
                                                         std::string_view text, std::string_view language) {
  const std::uint64_t wide_from = core::saturating_mul(16, start_ms > 250 ? start_ms - 250 : 0);
  const std::uint64_t wide_to = core::saturating_mul(16, core::saturating_add(end_ms, 250));
  if (start_ms < end_ms && !mic.empty() && !system.empty() && wide_from < mic.size() && wide_from < system.size()) {
    const auto mic_wide = window_of(mic, wide_from, wide_to);
    const auto system_wide = window_of(system, wide_from, wide_to);
    const audio::BleedCheck bleed = audio::meeting_bleed_energy_check(mic_wide, system_wide);
    if ((bleed.verdict == audio::BleedVerdict::strong_bleed || bleed.verdict == audio::BleedVerdict::likely_bleed) &&
        bleed.correlation >= 0.7f) {
      return kCauseBleedCorrelation;
    }
    if (mic_wide.size() >= kDominanceMinSamples && system_wide.size() >= kDominanceMinSamples) {
      const WindowStats m = stats_of(mic_wide);
      // The system's window matters only under a quiet microphone.
      const WindowStats s = m.rms < 0.012 && m.peak < 0.08 ? stats_of(system_wide) : WindowStats{};
      if (m.rms < 0.012 && m.peak < 0.08 && (s.peak >= 0.12 || s.rms >= 0.018) && m.rms < 0.45 * s.rms &&
          s.variance > 0.0) {
        core::log::debug(kMicFinalCheckLog,
                         "[realtime] mic final RMS-dominated by system (mic_rms={:.4f}, system_rms={:.4f}, "
                         "mic_peak={:.4f}, system_peak={:.4f})",
                         m.rms, s.rms, m.peak, s.peak);
        return kCauseSystemDominant;
      }
    }
  }
  const std::uint64_t exact_from = core::saturating_mul(16, start_ms);
  const std::uint64_t exact_to = core::saturating_mul(16, end_ms);
  if (exact_from >= mic.size() || exact_from >= exact_to) return std::nullopt;
  const ExactWindow exact = exact_window_of(window_of(mic, exact_from, exact_to));
  const WindowStats& e = exact.stats;
  if (e.peak < 0.012 && e.rms < 0.002) return kCauseMicSilenceFloor;
  const double fraction = exact.active_fraction;
  if (fraction >= kMicActivityFloor) return std::nullopt;
  if (auto sub = content_subcheck(text, language)) {
    core::log::debug(kMicFinalCheckLog,
                     "[realtime] mic final content-hallucination (subcheck={}, active_fraction={:.3f}, floor={:.3f})",
                     *sub, fraction, kMicActivityFloor);
    return kCauseMicContentHallucination;
  }
  return std::nullopt;
}

}  // namespace quelby::meeting
