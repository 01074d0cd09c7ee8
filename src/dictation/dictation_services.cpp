#include "dictation/dictation_services.h"

namespace quelby::dictation {

std::shared_ptr<const DictationServices> dictation_services(const host::AppHandle& app) {
  if (auto managed = app.state<DictationServices>()) return managed;
  // Immutable defaults: every hook unset.
  static const auto defaults = std::make_shared<const DictationServices>();
  return defaults;
}

}  // namespace quelby::dictation
