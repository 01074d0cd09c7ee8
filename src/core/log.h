#pragma once
// The process-wide logging facility. Lines look like
//   2025-03-01T08:15:02.123456Z  INFO quelby_lib::settings: message name=value
// Every message and field value passes the log redaction before it reaches any
// output. Keep this header light: no spdlog here.
#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace quelby::core::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
  std::string_view name;
  std::string value;
};

// True when a line of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one line (after the filter). Never throws.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

template <class... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Trace, target, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Debug, target, f, std::forward<Args>(a)...); }
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Info, target, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Warn, target, f, std::forward<Args>(a)...); }
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Error, target, f, std::forward<Args>(a)...); }

}  // namespace quelby::core::log
