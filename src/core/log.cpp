#include "core/log.h"

#include <cstdio>

// Minimal stand-in until the full facility lands.
namespace quelby::core::log {

bool enabled(Level level, std::string_view) { return level >= Level::Info; }

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::string line = fmt::format("{} {}: {}", static_cast<int>(level), target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quelby::core::log
