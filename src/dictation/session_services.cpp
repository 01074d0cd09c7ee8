#include "dictation/session_services.h"

#include "host/shell.h"
#include "settings/config_dir.h"

namespace quelby::dictation {

std::filesystem::path dictation_config_dir(const host::AppHandle& app) {
  if (auto services = app.state<DictationServices>(); services && services->config_dir) return *services->config_dir;
  return settings::config_dir_or_current();
}

}  // namespace quelby::dictation
