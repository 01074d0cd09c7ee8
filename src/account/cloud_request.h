#pragma once
// A request for the signed-in account: its credentials and the cloud
// client, taken from the managed state.
#include <memory>
#include <string_view>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/http.h"
#include "core/result.h"
#include "host/shell.h"

namespace quelby::account {

struct SignedInCloud {
  std::shared_ptr<CloudApi> api;
  CloudCredentials credentials;
  // `method` on the base URL plus `path`, with the bearer credential.
  core::HttpRequest request(std::string_view method, std::string_view path) const;
};

// "not_logged_in" without an account or its secret.
core::Result<SignedInCloud> signed_in_cloud(const host::AppHandle& app);

}  // namespace quelby::account
