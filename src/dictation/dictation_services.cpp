#include "dictation/dictation_services.h"

#include "settings/config_dir.h"

namespace quelby::dictation {

std::shared_ptr<const DictationServices> dictation_services(const host::AppHandle& app) {
  if (auto managed = app.state<DictationServices>()) return managed;
  // Immutable defaults: every hook unset.
  static const auto defaults = std::make_shared<const DictationServices>();
  return defaults;
}

std::filesystem::path dictation_config_dir(const host::AppHandle& app) {
  if (auto services = app.state<DictationServices>(); services && services->config_dir) return *services->config_dir;
  return settings::config_dir_or_current();
}

}  // namespace quelby::dictation
