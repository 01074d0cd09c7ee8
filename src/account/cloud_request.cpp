#include "account/cloud_request.h"

#include "settings/settings_state.h"

namespace quelby::account {

core::HttpRequest SignedInCloud::request(std::string_view method, std::string_view path) const {
  core::HttpRequest r;
  r.method = std::string(method);
  r.url = api->url(path);
  r.headers.add("Authorization", "Bearer " + credentials.secret);
  return r;
}

core::Result<SignedInCloud> signed_in_cloud(const host::AppHandle& app) {
  auto settings = app.state<settings::SettingsState>();
  auto secrets = app.state<CloudSecretStore>();
  auto api = app.state<CloudApi>();
  if (!settings || !secrets || !api) {
    return core::fail(core::ErrorKind::Unavailable, "the cloud service is not set up in this build");
  }
  auto credentials = cloud_signed_in_credentials(*settings, *secrets);
  if (!credentials) return core::fail(std::move(credentials.error()));
  return SignedInCloud{std::move(api), std::move(*credentials)};
}

}  // namespace quelby::account
