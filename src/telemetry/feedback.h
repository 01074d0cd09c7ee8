#pragma once
// Feedback to the cloud service and the support diagnostics that go with it:
// the submission (anonymous when signed out), and the bundle's upload in
// three steps (presign, PUT to the storage address, complete) with one
// renewal of an expired session.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "telemetry/support_diagnostics.h"
#include "telemetry/telemetry_options.h"

namespace quelby::account {
struct CloudApi;
}
namespace quelby::host {
class AppHandle;
}

namespace quelby::telemetry {

struct FeedbackOptions {
  // The storage address from the presign must be https; tests let a
  // loopback http address through.
  bool allow_loopback_http = false;
  std::chrono::milliseconds upload_timeout{60000};
  std::chrono::milliseconds renewal_wait{2000};
  std::chrono::milliseconds renewal_poll{50};
  SupportDiagnosticsOptions diagnostics;
};

// Whether `url` may receive the bundle: https, or (when allowed) http to
// 127.0.0.1, localhost or [::1].
bool diagnostics_upload_url_allowed(std::string_view url, bool allow_loopback_http);

// With `include_diagnostics` exactly false, app_version, platform, locale
// and user_agent are removed. A payload that is no object: "invalid_payload".
core::Result<nlohmann::json> feedback_payload_for_sending(const nlohmann::json& payload);

// Signed in (options.cloud_user_email has a session token): sent with it.
core::Result<nlohmann::json> submit_feedback(const host::AppHandle& app, const TelemetryOptions& options,
                                             const nlohmann::json& payload);

// One attempt of the three requests; "diagnostics_session_expired" on a 401
// of the presign or the complete.
core::Result<nlohmann::json> feedback_diagnostics_upload(const account::CloudApi& api, const std::string& token,
                                                         const std::string& feedback_id, DiagnosticRange range,
                                                         const SupportDiagnostics& bundle,
                                                         const FeedbackOptions& options);

core::Result<nlohmann::json> upload_feedback_diagnostics(const host::AppHandle& app, const std::string& feedback_id,
                                                         std::string_view range, const FeedbackOptions& options);

}  // namespace quelby::telemetry
