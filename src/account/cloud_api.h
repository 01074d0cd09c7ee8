#pragma once
// Where the product's cloud service is and the one HTTP client its callers
// share. Start-up builds one and hands it to the managed state; tests point
// `base_url` at a fake on 127.0.0.1.
#include <string>
#include <string_view>

#include "core/http.h"

namespace quelby::account {

// Emitted (payload null) when the service rejected the session, so the front
// end can sign in again.
inline constexpr std::string_view kCloudSessionExpiredEvent = "cloud-session-expired";

// Overrides the built-in cloud base address (tests and staging).
inline constexpr std::string_view kCloudApiBaseEnv = "QUELBY_CLOUD_API_BASE";

struct CloudApi {
  core::HttpClient client;
  std::string base_url;  // as configured; url() trims it

  // The base with surrounding white space and trailing slashes removed,
  // followed by `path` (which begins with "/api/").
  std::string url(std::string_view path) const;
  std::string base() const;
};

// QUELBY_CLOUD_API_BASE when set and not blank, else the built-in address.
std::string cloud_api_base_from_environment();

}  // namespace quelby::account
