#include "settings/settings_sync.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "core/json_strict.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "settings/llm_keys.h"
#include "settings/settings_commands.h"
#include "settings/settings_reader.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_sync_export.h"
#include "settings/settings_update.h"
#include "settings/settings_writer.h"

namespace quelby::settings {

namespace {

constexpr std::string_view kSettingsSyncLog = "quelby_lib::settings::sync";
constexpr std::string_view kSessionExpiredEvent = "cloud-session-expired";

std::uint64_t system_now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct Switch {
  std::string email;
  bool enabled = false;
  std::uint64_t stamp = 0;
};

Switch read_switch(SettingsState& state) {
  std::lock_guard lock(state.mutex);
  return {state.value.cloud_user_email, state.value.settings_sync_enabled, state.value.settings_last_sync_at_ms};
}

// Everything a request needs, or nothing when the account, the switch, the
// link or the secret is missing.
struct Session {
  std::shared_ptr<SettingsState> state;
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<SettingsSyncLink> link;
  SettingsSyncLink::Cloud cloud;
  std::string secret;
  std::uint64_t stamp = 0;
};

std::optional<Session> open_session(const host::AppHandle& app) {
  auto state = app.state<SettingsState>();
  auto store = app.state<SettingsStore>();
  auto link = app.state<SettingsSyncLink>();
  if (!state || !store || !link || !link->cloud || !link->secret) return std::nullopt;
  const Switch sw = read_switch(*state);
  if (sw.email.empty() || !sw.enabled) return std::nullopt;
  auto secret = link->secret(sw.email);
  if (!secret) return std::nullopt;
  auto cloud = link->cloud();
  if (!cloud) return std::nullopt;
  return Session{std::move(state), std::move(store), std::move(link), std::move(*cloud), std::move(*secret), sw.stamp};
}

core::Result<core::HttpResponse> send(const Session& s, std::string method, std::string body,
                                      const SettingsSyncOptions& options) {
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = s.cloud.base_url + "/api/me/settings";
  req.headers.set("Authorization", "Bearer " + s.secret);
  if (!body.empty()) {
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
  }
  req.timeout = options.timeout;
  return s.cloud.client.send(req);
}

void session_expired(const host::AppHandle& app, const Session& s) {
  if (s.link->clear_cached_secret) s.link->clear_cached_secret();
  (void)app.emit(kSessionExpiredEvent, "null");
}

// The stamp alone; a failed save leaves it advanced in memory only.
void advance_stamp(Session& s, std::uint64_t stamp) {
  (void)update(*s.state, *s.store, [&](AppSettings& v) {
    const std::uint64_t next = std::max(v.settings_last_sync_at_ms, stamp);
    if (next == v.settings_last_sync_at_ms) return false;
    v.settings_last_sync_at_ms = next;
    return true;
  });
}

// A language-model feature's provider and base-URL settings.
struct FeatureUrl {
  std::string_view provider;
  std::string_view base_url;
  bool notes_key = false;  // its key may be notes_llm_api_key
};
constexpr FeatureUrl kFeatureUrls[] = {{"llm_provider", "llm_base_url"},
                                       {"agent_llm_provider", "agent_llm_base_url"},
                                       {"notes_llm_provider", "notes_llm_base_url", true},
                                       {"meeting_llm_provider", "meeting_llm_base_url"}};

std::string text_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether this computer holds a key the provider's requests carry: one in
// the credential store or in the settings record. A store that cannot be
// asked counts as holding one.
bool key_held_here(host::Keyring* keyring, std::string_view provider, const std::string& settings_key) {
  if (!core::text::is_blank(settings_key)) return true;
  if (!keyring) return false;
  auto stored = keyring_llm_api_key_get(*keyring, provider);
  return !stored || stored->has_value();
}

// The base URLs a pull must not set: those of a feature whose provider (as
// the pull would leave it) has its key on this computer, which would then
// go to whatever host the document names. A feature without a base URL of
// its own uses llm_base_url, which is then kept too.
std::set<std::string_view> kept_base_urls(const AppSettings& current, const nlohmann::json& here,
                                          const nlohmann::json& merged, const std::vector<std::string_view>& differing,
                                          host::Keyring* keyring) {
  std::set<std::string_view> kept;
  const auto changes = [&](std::string_view key) { return std::ranges::find(differing, key) != differing.end(); };
  for (const FeatureUrl& f : kFeatureUrls) {
    const bool own_empty = text_member(here, f.base_url).empty();
    if (!changes(f.base_url) && !(own_empty && changes("llm_base_url"))) continue;
    std::string provider = text_member(merged, f.provider);
    if (provider.empty()) provider = text_member(merged, "llm_provider");
    const std::string& key = f.notes_key && !current.notes_llm_api_key.empty() ? current.notes_llm_api_key
                                                                                : current.llm_api_key;
    if (!key_held_here(keyring, provider, key)) continue;
    if (changes(f.base_url)) kept.insert(f.base_url);
    if (own_empty && changes("llm_base_url")) kept.insert("llm_base_url");
  }
  return kept;
}

}  // namespace

std::optional<CloudSettings> cloud_settings_from_response(std::string_view body) {
  auto parsed = core::parse_strict_plain(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;  // null is no document
  auto settings = parsed->find("settings");
  if (settings == parsed->end()) return std::nullopt;
  CloudSettings out;
  out.settings = std::move(*settings);
  if (auto at = parsed->find("updated_at"); at != parsed->end()) {
    if (!at->is_number_unsigned()) return std::nullopt;
    out.updated_at = at->get<std::uint64_t>();
  }
  return out;
}

bool settings_sync_apply_incoming(SettingsState& state, SettingsStore& store, const nlohmann::json& incoming,
                                  host::Keyring* keyring) {
  if (!incoming.is_object()) return false;
  bool changed = false;
  auto saved = update(state, store, [&](AppSettings& current) {
    auto value = app_settings_to_value(current);
    if (!value || !value->is_object()) return false;
    std::vector<std::string_view> differing;
    for (std::string_view key : settings_sync_keys) {
      auto in = incoming.find(key);
      if (in == incoming.end()) continue;
      auto here = value->find(key);
      if (here == value->end() || *here != *in) differing.push_back(key);
    }
    if (differing.empty()) return false;
    nlohmann::json merged = *value;
    for (auto key : differing) merged[std::string(key)] = incoming.at(key);
    if (const auto kept = kept_base_urls(current, *value, merged, differing, keyring); !kept.empty()) {
      std::string names;
      for (auto key : kept) names += (names.empty() ? "" : ", ") + std::string(key);
      core::log::warn(kSettingsSyncLog,
                      "[settings-sync] pulled {} not applied: the provider's key is stored on this computer", names);
      std::erase_if(differing, [&](std::string_view key) { return kept.contains(key); });
      if (differing.empty()) return false;
      merged = *value;
      for (auto key : differing) merged[std::string(key)] = incoming.at(key);
    }
    auto next = app_settings_from_value(merged);
    if (!next) {
      core::log::warn(kSettingsSyncLog, "[settings-sync] failed to apply incoming settings: {}", next.error().message);
      return false;
    }
    if (!settings_validate_values(*next)) {
      // Take the values one at a time and leave out those a save refuses.
      merged = *value;
      for (auto key : differing) {
        nlohmann::json trial = merged;
        trial[std::string(key)] = incoming.at(key);
        auto one = app_settings_from_value(trial);
        if (one && settings_validate_values(*one)) merged = std::move(trial);
      }
      next = app_settings_from_value(merged);
      if (!next || merged == *value) return false;
    }
    // Only the synced keys were replaced: everything else is the current
    // record as it stands under the lock.
    current = std::move(*next);
    changed = true;
    return true;
  });
  if (!saved) {
    core::log::warn(kSettingsSyncLog, "[settings-sync] failed to persist incoming settings: {}", saved.error().message);
    return false;
  }
  return changed;
}

void settings_sync_pull(const host::AppHandle& app, const SettingsSyncOptions& options) {
  auto s = open_session(app);
  if (!s) return;
  auto answer = send(*s, "GET", {}, options);
  if (!answer) {
    core::log::warn(kSettingsSyncLog, "[settings-sync] pull failed: {}", core::redact_for_log(answer.error().message));
    return;
  }
  if (answer->status == 401) return session_expired(app, *s);
  if (!answer->success()) return;
  auto document = cloud_settings_from_response(answer->body);
  if (!document) return;
  if (document->updated_at > s->stamp) {
    const bool changed = settings_sync_apply_incoming(*s->state, *s->store, document->settings,
                                                      app.state<host::Keyring>().get());
    // The stamp moves even when the merge failed: the same document is not
    // applied again.
    advance_stamp(*s, document->updated_at);
    if (changed) (void)app.emit(kSettingsChangedEvent, "null");
  } else if (document->updated_at != 0) {
    advance_stamp(*s, document->updated_at);
  }
}

void settings_sync_push(const host::AppHandle& app, const SettingsSyncOptions& options) {
  auto s = open_session(app);
  if (!s) return;
  const nlohmann::json exported = s->store->read([](const AppSettings& cached) { return settings_sync_export(cached); });
  const std::uint64_t now = options.now_ms ? options.now_ms() : system_now_ms();
  const nlohmann::json body = {{"settings", exported}, {"updated_at", now}};
  auto answer = send(*s, "PUT", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), options);
  if (!answer) {
    core::log::warn(kSettingsSyncLog, "[settings-sync] push failed: {}", core::redact_for_log(answer.error().message));
    return;
  }
  if (answer->status == 401) return session_expired(app, *s);
  if (!answer->success()) return;
  (void)update(*s->state, *s->store, [&](AppSettings& v) {
    if (v.settings_last_sync_at_ms == now) return false;
    v.settings_last_sync_at_ms = now;
    return true;
  });
}

core::Status settings_sync_pass(const host::AppHandle& app) {
  settings_sync_push(app);
  return {};
}

}  // namespace quelby::settings
