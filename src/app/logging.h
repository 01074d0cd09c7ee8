#pragma once
// Installs the process-wide logging facility at start-up: which lines pass,
// where they go, with or without colours.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"

namespace quelby::app {

// The start-up settings copy's part that logging reads.
struct LoggingSettings {
  std::string log_level;
  bool log_to_file = false;
};

// The environment variables logging reads; nullopt when unset.
struct LoggingEnv {
  std::optional<std::string> quelby_log_level;  // QUELBY_LOG_LEVEL, raw bytes
  std::optional<std::string> no_color;          // NO_COLOR
  static LoggingEnv from_process();
};

struct LoggingPlan {
  std::string level_text;   // after the debug/trace guard
  std::string directives;   // "warn,quelby=<level>,quelby_lib=<level>"
  bool directives_valid = true;  // false: info for every target
  core::log::Filter filter;
  std::filesystem::path log_folder;
  bool to_file = false;
  bool colour = false;
};

// QUELBY_LOG_LEVEL when set and valid UTF-8 (an empty value stays empty),
// else the setting, else "info"; ASCII-lower-cased; "info" when it then
// contains "debug" or "trace".
std::string logging_level_text(const std::optional<std::string>& env_value, std::string_view setting);
std::string logging_directives(std::string_view level_text);

// The whole decision, without touching the process.
LoggingPlan plan_logging(const LoggingSettings& settings, const LoggingEnv& env,
                         const std::optional<std::filesystem::path>& config_dir);
// The facility's configuration for a plan (the clock and writers left default).
core::log::Config logging_config(const LoggingPlan& plan);

// Reads the environment, creates the log folder (a failure is ignored) and
// installs the facility. Called once, before any other thread exists.
void logging_init(const LoggingSettings& settings, const std::optional<std::filesystem::path>& config_dir);

}  // namespace quelby::app
