#pragma once
// Lines whose wording is the program's own (the address it listens on,
// whether a check is on): the format text stands as written and only the
// arguments pass the redaction, each on its own, so never use this for a
// line that puts a secret's name before an argument. Placeholders are plain
// {}. Never throws.
#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"

namespace quelby::core::log {

void write_own(Level level, std::string_view target, std::string_view format, std::vector<std::string> args);

template <class... Args>
void logf_own(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  try {
    const fmt::string_view text = f;
    write_own(level, target, std::string_view(text.data(), text.size()),
              std::vector<std::string>{fmt::format("{}", std::forward<Args>(args))...});
  } catch (...) {
    // Out of memory: the line is lost, the caller is not.
  }
}

template <class... Args>
void info_own(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  logf_own(Level::Info, target, f, std::forward<Args>(a)...);
}

}  // namespace quelby::core::log
