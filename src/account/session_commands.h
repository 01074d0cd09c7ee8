#pragma once
// The account operations around the cloud session secret: storing the
// session a sign-in delivered, reporting it at launch, signing out, deleting
// the account, the one-shot session check at start-up, and the check of the
// language-model route that dictation and the re-sign-in notice use.
#include <stop_token>
#include <string_view>

#include "host/shell.h"
#include "settings/app_settings.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::account {

// Device tokens (the only ones kept for a persistent session) start with this.
inline constexpr std::string_view kDeviceTokenPrefix = "qdt_";
// Beside the settings: the account the syncs' state was made under.
inline constexpr std::string_view kSyncAccountFileName = "sync_account.json";
// The authenticated request the start-up check validates the session with.
inline constexpr std::string_view kSessionCheckPath = "/api/me/settings";

bool is_device_token(std::string_view token);

// The values double as the overlay's pre-flight notice kinds.
enum class ReauthPreflight { sign_in_required = 1, ai_not_configured = 2, ready = 4 };

// Whether the configured language-model route can be used, and if not why.
ReauthPreflight cloud_reauth_preflight(const host::AppHandle& app, const settings::AppSettings& settings);

// The start-up check of the stored session ("cloud-session-boot-check").
void cloud_session_boot_check(const host::AppHandle& app);

// cloud_store_session, cloud_restore_session, cloud_logout, delete_account,
// cloud_show_reauth_advisory.
void register_session_commands(commands::ArmRegistry& registry);

}  // namespace quelby::account
