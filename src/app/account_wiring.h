#pragma once
// What the account subsystem calls in higher parts: the first sync after a
// sign-in, the crash reporter's user, the calendar's disconnection, the
// language-model route check and the overlay's pre-flight notice.
#include <memory>
#include <string>

#include "account/account_services.h"

namespace quelby::calendar {
struct CalendarServices;
}
namespace quelby::host {
class Keyring;
}
namespace quelby::llm {
class CloudSession;
}
namespace quelby::telemetry {
class CrashReportGuard;
}

namespace quelby::app {

// `crash` may be null (no crash reporting); it must outlive the services.
// `calendar` holds the token store the calendar's disconnection revokes.
std::shared_ptr<account::AccountServices> account_services_wiring(std::shared_ptr<host::Keyring> keyring,
                                                                  std::shared_ptr<llm::CloudSession> session,
                                                                  telemetry::CrashReportGuard* crash,
                                                                  std::string app_version,
                                                                  std::shared_ptr<const calendar::CalendarServices> calendar = nullptr);

}  // namespace quelby::app
