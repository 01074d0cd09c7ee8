#pragma once
// The support diagnostics bundle ("support-v1"): the program's own log lines
// of the last ten minutes or of today, each passed through the log
// redaction, oldest first, capped in size. Nothing is written or sent here.
//
// Daily files named "debug.YYYY-MM-DD" (UTC) of days before the range are
// not opened; the others are read line by line and only the lines that fit
// the cap are held, so memory stays bounded by the cap.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::telemetry {

enum class DiagnosticRange { Last10Minutes, Today };

// "last_10_minutes" or "today"; anything else: none.
std::optional<DiagnosticRange> diagnostic_range_from(std::string_view name);
std::string_view diagnostic_range_name(DiagnosticRange range);

inline constexpr std::string_view kRedactionVersion = "support-v1";
inline constexpr std::string_view kOmittedMarker = "[older support lines omitted due to diagnostic size cap]";

struct SupportDiagnostics {
  std::string text;
  std::string range;
  std::string start_iso;
  std::string end_iso;
  std::string redaction_version = std::string(kRedactionVersion);
  std::string preview;
  std::uint64_t size_bytes = 0;
  std::uint64_t line_count = 0;
  bool truncated = false;
  bool available = false;
};

using DiagnosticsClock = std::chrono::system_clock;

struct SupportDiagnosticsOptions {
  // Unset: app_config_dir() (the current folder when there is none) and the
  // system clock.
  std::function<std::optional<std::filesystem::path>()> config_dir;
  std::function<DiagnosticsClock::time_point()> now;
};

// `logs` in the configuration folder, else in the current folder.
std::filesystem::path diagnostic_log_folder(const SupportDiagnosticsOptions& options);

// RFC 3339 in local time with the numeric offset (never "Z"); the fraction in
// 3, 6 or 9 digits as few as are exact, none when it is zero.
std::string local_rfc3339(DiagnosticsClock::time_point time);

// A log line's time stamp: an RFC 3339 first field with an offset, or the
// first two fields as a local "%Y-%m-%d %H:%M:%S[.f]"; none otherwise (a
// local time the clock skipped included).
std::optional<DiagnosticsClock::time_point> diagnostic_line_stamp(std::string_view line);

// Fails only with "read_diagnostic_log_dir", when the folder exists but
// cannot be listed.
core::Result<SupportDiagnostics> support_diagnostics_collect(DiagnosticRange range,
                                                             const SupportDiagnosticsOptions& options = {});

// The command's reply: range, startIso, endIso, sizeBytes, lineCount,
// truncated, redactionVersion, available, preview (no full text).
std::string support_diagnostics_reply_json(const SupportDiagnostics& bundle);

}  // namespace quelby::telemetry
