#pragma once
// The account operations around the cloud session secret: storing the
// session a sign-in delivered, reporting it at launch, signing out, deleting
// the account, the one-shot session check at start-up, and the check of the
// language-model route that dictation and the re-sign-in notice use.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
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

// The account named by sync_account.json in `config_dir`; nothing when the
// file is missing or names none (one of the wrong shape is set aside and told).
std::optional<std::string> sync_account_read(const std::filesystem::path& config_dir);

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
