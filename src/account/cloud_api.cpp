#include "account/cloud_api.h"

#include <cstdlib>

#include "account/service_urls.h"
#include "core/environment.h"
#include "core/text.h"

namespace quelby::account {

std::string CloudApi::base() const {
  std::string_view b = core::text::trim(base_url);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

std::string CloudApi::url(std::string_view path) const { return base() + std::string(path); }

std::string cloud_api_base_from_environment() {
  const char* v = core::env_value(kCloudApiBaseEnv);
  if (v && !core::text::trim(v).empty()) return std::string(core::text::trim(v));
  return std::string(kCloudApiBase);
}

}  // namespace quelby::account
