#include "settings/settings_sync.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json_file.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "settings/config_dir.h"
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

// A language-model feature's provider and base-URL settings. Its provider
// is the first of `providers` that is set (the last is llm_provider).
struct FeatureUrl {
  std::string_view provider;
  std::string_view base_url;
  bool notes_key = false;  // its key may be notes_llm_api_key
  std::array<std::string_view, 3> providers = {};
  std::string_view model;  // the model name, which belongs to the provider
};
constexpr FeatureUrl kFeatureUrls[] = {
    {"llm_provider", "llm_base_url", false, {"llm_provider"}, "llm_model"},
    {"agent_llm_provider", "agent_llm_base_url", false, {"agent_llm_provider", "llm_provider"}, "agent_llm_model"},
    {"notes_llm_provider", "notes_llm_base_url", true, {"notes_llm_provider", "llm_provider"}, "notes_llm_model"},
    {"meeting_llm_provider", "meeting_llm_base_url", false,
     {"meeting_ai_provider", "meeting_llm_provider", "llm_provider"}, "meeting_llm_model"}};
constexpr std::string_view kBaseUrlKeys[] = {"llm_base_url", "agent_llm_base_url", "notes_llm_base_url",
                                             "meeting_llm_base_url", "local_llm_base_url"};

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

// scheme://host[:port] of an address; the trimmed text when it is not a
// web URL.
std::string origin_of(std::string_view address) {
  const std::string_view text = core::text::trim(address);
  auto url = core::parse_web_url(text);
  if (!url) return std::string(text);
  std::string out = url->scheme + "://" + url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  return out;
}

// Where a feature's text goes when its provider is one whose address is a
// setting (a local server, a custom or self-hosted endpoint, the local model
// families); nothing for a provider with an address of its own.
// The provider a feature's requests go to: the first of its provider keys
// that is set.
std::string provider_of(const nlohmann::json& s, const FeatureUrl& f) {
  std::string provider;
  for (std::string_view key : f.providers) {
    if (key.empty()) break;
    provider = text_member(s, key);
    if (!provider.empty()) break;
  }
  return provider;
}

std::optional<std::string> feature_origin(const nlohmann::json& s, const FeatureUrl& f) {
  const std::string provider = provider_of(s, f);
  const std::string id = llm_canonical_provider(provider);
  if (id != "local" && id != "custom" && id != "self_hosted" && id != "local_embedded") return std::nullopt;
  std::string base = text_member(s, f.base_url);
  if (base.empty()) base = llm_config_base_url(text_member(s, "local_llm_base_url"), provider, text_member(s, "llm_base_url"));
  if (core::text::is_blank(base) && id == "local_embedded") base = std::string(kLocalModelServerUrl);
  return origin_of(base);
}

// The hosts this computer's own settings send text to or name.
std::set<std::string> hosts_used_here(const nlohmann::json& here) {
  std::set<std::string> used;
  for (const FeatureUrl& f : kFeatureUrls) {
    if (auto origin = feature_origin(here, f)) used.insert(std::move(*origin));
  }
  for (std::string_view key : kBaseUrlKeys) {
    const std::string url = text_member(here, key);
    if (!core::text::is_blank(url)) used.insert(origin_of(url));
  }
  return used;
}

// The keys of `differing` to leave as they are here so that no feature
// sends text to a host this computer has not used: a refused feature keeps
// its provider and its address (and the shared ones it falls back on). The
// hosts refused land in `refused`.
std::set<std::string_view> kept_for_hosts(const nlohmann::json& here, nlohmann::json& merged,
                                          const std::vector<std::string_view>& differing,
                                          std::set<std::string>& refused) {
  const std::set<std::string> used = hosts_used_here(here);
  std::set<std::string_view> kept;
  const auto keep = [&](std::string_view key) {
    if (std::ranges::find(differing, key) == differing.end() || !kept.insert(key).second) return;
    auto it = here.find(key);
    if (it == here.end()) {
      merged.erase(std::string(key));
    } else {
      merged[std::string(key)] = *it;
    }
  };
  for (bool again = true; again;) {
    again = false;
    for (const FeatureUrl& f : kFeatureUrls) {
      auto origin = feature_origin(merged, f);
      if (!origin || used.contains(*origin)) continue;
      const std::size_t before = kept.size();
      for (std::string_view key : f.providers) {
        if (key.empty()) break;
        keep(key);
        if (!text_member(merged, key).empty()) break;
      }
      keep(f.base_url);
      if (text_member(merged, f.base_url).empty()) {
        keep("llm_base_url");
        keep("local_llm_base_url");
      }
      // Kept as it is here, the feature may still go elsewhere: refuse it
      // only when something was kept, and look again.
      if (kept.size() != before) {
        refused.insert(*origin);
        again = true;
      }
    }
  }
  return kept;
}

// The models of `differing` to leave as they are here: a feature's model
// goes with the provider it belongs to, so it is not taken while the
// feature's provider here stays another than the document's.
std::set<std::string_view> kept_models(const nlohmann::json& merged, const nlohmann::json& wanted,
                                       const std::vector<std::string_view>& differing) {
  std::set<std::string_view> kept;
  for (const FeatureUrl& f : kFeatureUrls) {
    if (std::ranges::find(differing, f.model) == differing.end()) continue;
    if (provider_of(merged, f) != provider_of(wanted, f)) kept.insert(f.model);
  }
  return kept;
}

std::string joined(const std::set<std::string_view>& keys) {
  std::string names;
  for (auto key : keys) names += (names.empty() ? "" : ", ") + std::string(key);
  return names;
}

core::Status sync_file_refuses(std::string_view what) {
  return core::fail(core::ErrorKind::Parse, fmt::format("{} has the wrong type", what));
}

// A member of the wrong type makes the whole file unusable (read as none,
// so kept aside and told), rather than a base or an edit silently lost.
core::Status sync_base_valid(const core::Json& value) {
  const auto member_is = [&](std::string_view key, auto&& is) {
    auto it = value.find(key);
    return it == value.end() || is(*it);
  };
  if (!member_is("account", [](const core::Json& v) { return v.is_string(); })) return sync_file_refuses("account");
  for (std::string_view key : {"document", "local"}) {
    if (!member_is(key, [](const core::Json& v) { return v.is_object(); })) return sync_file_refuses(key);
  }
  const auto times_valid = [](const core::Json& times) {
    if (!times.is_object()) return false;
    return std::all_of(times.begin(), times.end(), [](const core::Json& at) { return at.is_number_unsigned(); });
  };
  if (!member_is("times", times_valid)) return sync_file_refuses("times");
  return {};
}

core::Status sync_edits_valid(const core::Json& value) {
  for (auto it = value.begin(); it != value.end(); ++it) {
    const core::Json& edit = it.value();
    const bool valid = edit.is_object() && edit.contains("value") && edit.contains("at") && edit["at"].is_number_unsigned();
    if (!valid) return sync_file_refuses("the edit of " + it.key());
  }
  return {};
}

core::JsonFile sync_file(std::string_view name) {
  core::JsonFileOptions o;
  o.kind = core::JsonKind::Object;
  // Read as empty when unusable: kept aside and told by the read that finds it.
  o.set_aside_on_load = true;
  o.validate = name == kSettingsSyncBaseFileName ? sync_base_valid : sync_edits_valid;
  return core::JsonFile(config_dir_or_current() / name, std::move(o));
}

std::optional<std::uint64_t> time_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The base of `account`; nothing when none was kept for it.
std::optional<SettingsSyncBase> base_load(const std::string& account) {
  const core::JsonLoad loaded = sync_file(kSettingsSyncBaseFileName).load();
  if (!loaded.loaded()) return std::nullopt;
  const nlohmann::json value(loaded.value);
  if (text_member(value, "account") != account) return std::nullopt;
  SettingsSyncBase base;
  base.account = account;
  if (auto it = value.find("document"); it != value.end() && it->is_object()) base.document = *it;
  if (auto it = value.find("local"); it != value.end() && it->is_object()) base.local = *it;
  const auto times_of = [&](std::string_view member, std::map<std::string, std::uint64_t, std::less<>>& into) {
    if (auto it = value.find(member); it != value.end() && it->is_object()) {
      for (const auto& [key, at] : it->items()) {
        if (at.is_number_unsigned()) into[key] = at.get<std::uint64_t>();
      }
    }
  };
  times_of("times", base.times);
  times_of("document_times", base.document_times);
  return base;
}

void base_save(const SettingsSyncBase& base) {
  const auto json_of = [](const auto& map) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, at] : map) out[key] = at;
    return out;
  };
  const nlohmann::json value = {{"account", base.account},
                                {"document", base.document},
                                {"local", base.local},
                                {"times", json_of(base.times)},
                                {"document_times", json_of(base.document_times)}};
  if (auto saved = sync_file(kSettingsSyncBaseFileName).save(core::Json(value)); !saved) {
    core::log::warn(kSettingsSyncLog, "[settings-sync] could not keep the synchronised settings: {}",
                    saved.error().message);
  }
}

// Drops the edits a sync has carried: those no newer than the time the base
// now holds for their key, and those of `taken` keys noting the very value
// taken (the merge's own save).
void edits_settle(const SettingsSyncBase& base, const nlohmann::json& taken) {
  const core::JsonFile file = sync_file(kSettingsSyncEditsFileName);
  if (!file.load().loaded()) return;
  (void)file.update([&](core::Json& value, core::JsonLoad::State) -> core::Status {
    for (auto it = value.begin(); it != value.end();) {
      const nlohmann::json edit(it.value());
      const auto at = time_member(edit, "at");
      const auto synced = base.times.find(it.key());
      const auto took = taken.find(it.key());
      const bool carried = at && synced != base.times.end() && *at <= synced->second;
      const bool noted_by_merge = took != taken.end() && edit.contains("value") && edit["value"] == *took;
      it = carried || noted_by_merge || !at ? value.erase(it) : std::next(it);
    }
    return {};
  });
}

// The latest change time this computer has seen of a key: its own value's
// when last synchronised, the document's as last merged, its own change not
// yet carried. A change made here is stamped after it.
std::uint64_t seen_time(std::string_view key, const SettingsSyncBase* base, const SettingsSyncEdits& edits) {
  std::uint64_t seen = 0;
  if (base) {
    if (auto t = base->times.find(key); t != base->times.end()) seen = std::max(seen, t->second);
    if (auto t = base->document_times.find(key); t != base->document_times.end()) seen = std::max(seen, t->second);
  }
  if (auto edit = edits.find(key); edit != edits.end()) seen = std::max(seen, edit->second.at);
  return seen;
}

// This computer's value of the key is one the program set by itself (a
// sign-in's route): it has no change time and never beats the document.
bool set_by_program(std::string_view key, const nlohmann::json* here, const SettingsSyncEdits& edits) {
  auto edit = edits.find(key);
  return here && edit != edits.end() && edit->second.by_program && edit->second.value == *here;
}

// How a key's two values compare: the later change wins (on a tie, a change
// made here over a value the document still holds as last synchronised,
// otherwise the document's, so two computers pick the same).
enum class Winner { Here, There, Same };

struct KeyState {
  const nlohmann::json* here = nullptr;  // this computer's value
  std::uint64_t here_at = 0;
  Winner winner = Winner::Here;
  std::uint64_t there_at = 0;  // the document's time for it (0: none)
};

std::uint64_t here_time(std::string_view key, const nlohmann::json* here, const SettingsSyncBase& base,
                        const SettingsSyncEdits& edits, std::uint64_t now) {
  if (!here || set_by_program(key, here, edits)) return 0;
  std::uint64_t at = 0;
  auto mine = base.local.find(key);
  const bool synced = mine != base.local.end() && *mine == *here;
  if (synced) {
    if (auto t = base.times.find(key); t != base.times.end()) at = t->second;
  }
  if (auto edit = edits.find(key); edit != edits.end() && edit->second.value == *here) {
    at = std::max(at, edit->second.at);
  } else if (!synced && mine != base.local.end()) {
    // Changed here since the last sync, when was not noted: after what was seen.
    at = core::stamp_after_ms(now, seen_time(key, &base, edits));
  }
  return at;
}

bool changed_here_since_base(std::string_view key, const nlohmann::json* here, const SettingsSyncBase& base) {
  auto mine = base.local.find(key);
  return !here || mine == base.local.end() || *mine != *here;
}

bool changed_there_since_base(std::string_view key, const nlohmann::json& in, const SettingsSyncBase& base) {
  auto was = base.document.find(key);
  return was == base.document.end() || *was != in;
}

KeyState key_state(std::string_view key, const nlohmann::json* here, const nlohmann::json& in,
                   std::uint64_t there_at, const SettingsSyncBase& base, const SettingsSyncEdits& edits,
                   std::uint64_t now) {
  KeyState k;
  k.here = here;
  k.here_at = here_time(key, here, base, edits, now);
  k.there_at = there_at;
  const bool changed_here = changed_here_since_base(key, here, base);
  const bool changed_there = changed_there_since_base(key, in, base);
  if (here && *here == in) {
    k.winner = Winner::Same;
  } else if (set_by_program(key, here, edits)) {
    k.winner = Winner::There;
  } else if (k.there_at != k.here_at) {
    k.winner = k.there_at > k.here_at ? Winner::There : Winner::Here;
  } else {
    k.winner = changed_here && !changed_there ? Winner::Here : Winner::There;
  }
  return k;
}

// The document's time of each synced key it carries: its key_updated_at
// member's (0 for a key it gives none). A document without that member was
// written by a version without key times, and each key is read against the
// base: unchanged since the last sync, the time it had then; changed there
// and not here, a change made after the value this computer holds (at the
// document's updated_at, or just after that value's time); changed on both
// sides, at the document's updated_at.
using KeyTimes = std::map<std::string, std::uint64_t, std::less<>>;
KeyTimes document_key_times(const nlohmann::json& settings, std::uint64_t updated_at, const SettingsSyncBase& base,
                            const nlohmann::json& here_values, const SettingsSyncEdits& edits, std::uint64_t now) {
  KeyTimes out;
  if (!settings.is_object()) return out;
  const nlohmann::json* given = nullptr;
  if (auto it = settings.find(kSettingsKeyTimesMember); it != settings.end() && it->is_object()) given = &*it;
  for (std::string_view key : settings_sync_keys) {
    auto in = settings.find(key);
    if (in == settings.end()) continue;
    if (given) {
      if (auto t = time_member(*given, key)) out[std::string(key)] = *t;
      continue;
    }
    std::uint64_t at = 0;
    auto h = here_values.find(key);
    const nlohmann::json* here = h == here_values.end() ? nullptr : &*h;
    if (!changed_there_since_base(key, *in, base)) {
      if (auto t = base.document_times.find(key); t != base.document_times.end()) at = t->second;
    } else if (!changed_here_since_base(key, here, base)) {
      at = core::stamp_after_ms(updated_at, here_time(key, here, base, edits, now));
    } else {
      at = updated_at;
    }
    if (at) out[std::string(key)] = at;
  }
  return out;
}

// The edits file's content as edits (one unusable entry is left out).
SettingsSyncEdits edits_from(const core::Json& file) {
  SettingsSyncEdits edits;
  for (const auto& [key, raw] : file.items()) {
    const nlohmann::json edit(raw);
    auto at = time_member(edit, "at");
    auto value = edit.find("value");
    if (!at || value == edit.end()) continue;
    auto program = edit.find("program");
    edits[key] = SettingsSyncEdit{*at, *value, program != edit.end() && program->is_boolean() && program->get<bool>()};
  }
  return edits;
}

}  // namespace

SettingsSavedHook settings_sync_edits_recorder(SettingsSyncOptions options) {
  return [options = std::move(options)](const AppSettings& before, const AppSettings& after, SaveBy by) {
    const nlohmann::json was = settings_sync_export(before);
    const nlohmann::json is = settings_sync_export(after);
    if (was == is) return;
    const std::uint64_t now = options.now_ms ? options.now_ms() : system_now_ms();
    // What this computer has seen of the account's keys, so each change is
    // stamped after the value it replaces whatever this clock says.
    const std::optional<SettingsSyncBase> base =
        after.cloud_user_email.empty() ? std::nullopt : base_load(after.cloud_user_email);
    std::error_code ec;
    core::create_private_dirs(config_dir_or_current(), ec);
    auto noted = sync_file(kSettingsSyncEditsFileName).update([&](core::Json& value, core::JsonLoad::State) -> core::Status {
      const SettingsSyncEdits edits = edits_from(value);
      for (const auto& [key, v] : is.items()) {
        auto old = was.find(key);
        if (old != was.end() && *old == v) continue;
        if (by == SaveBy::Program) {
          value[key] = core::Json({{"at", 0}, {"value", core::Json(v)}, {"program", true}});
        } else {
          const std::uint64_t at = core::stamp_after_ms(now, seen_time(key, base ? &*base : nullptr, edits));
          value[key] = core::Json({{"at", at}, {"value", core::Json(v)}});
        }
      }
      return {};
    });
    if (!noted) {
      core::log::warn(kSettingsSyncLog, "[settings-sync] a settings change could not be noted for sync: {}",
                      noted.error().message);
    }
  };
}

SettingsSyncEdits settings_sync_edits_load() {
  const core::JsonLoad loaded = sync_file(kSettingsSyncEditsFileName).load();
  if (!loaded.loaded()) return {};
  return edits_from(loaded.value);
}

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

bool settings_sync_apply_incoming(SettingsState& state, SettingsStore& store, const SettingsSyncIncoming& in,
                                  host::Keyring* keyring, SettingsSyncBase& base, SettingsNotTaken* not_taken) {
  const nlohmann::json& incoming = in.settings;
  if (!incoming.is_object()) return false;
  const auto time_of = [&](std::string_view key) {
    auto t = in.times.find(key);
    return t == in.times.end() ? std::uint64_t{0} : t->second;
  };
  bool changed = false;
  std::vector<std::string_view> there;  // the document's value wins
  std::map<std::string_view, std::uint64_t> there_at, same_at;
  nlohmann::json after;  // this computer's values after the merge
  SettingsNotTaken left;
  std::vector<std::string> warnings;  // written once the merge is decided
  auto saved = update(state, store, [&](AppSettings& current) {
    there.clear();
    there_at.clear();
    same_at.clear();
    left = {};
    warnings.clear();
    auto value = app_settings_to_value(current);
    if (!value || !value->is_object()) return false;
    std::vector<std::string_view> differing;
    nlohmann::json wanted = *value;  // what the document would make of the settings
    for (std::string_view key : settings_sync_keys) {
      auto in_it = incoming.find(key);
      if (in_it == incoming.end()) continue;
      wanted[std::string(key)] = *in_it;
      auto here = value->find(key);
      auto was = base.document.find(key);
      auto mine = base.local.find(key);
      // Nothing moved on either side since the last sync.
      if (was != base.document.end() && *was == *in_it && mine != base.local.end() && here != value->end() &&
          *mine == *here) {
        continue;
      }
      const KeyState k = key_state(key, here == value->end() ? nullptr : &*here, *in_it, time_of(key), base,
                                   in.edits, in.now_ms);
      if (k.winner == Winner::Same) {
        same_at[key] = std::max(k.there_at, k.here_at);
      } else if (k.winner == Winner::There) {
        there.push_back(key);
        there_at[key] = k.there_at;
        differing.push_back(key);
      }
    }
    const auto decide = [&]() -> std::optional<AppSettings> {
      if (differing.empty()) return std::nullopt;
      nlohmann::json merged = *value;
      for (auto key : differing) merged[std::string(key)] = incoming.at(key);
      const auto leave = [&](const std::set<std::string_view>& kept) {
        for (auto key : kept) left.keys.emplace_back(key);
        std::erase_if(differing, [&](std::string_view key) { return kept.contains(key); });
        merged = *value;
        for (auto key : differing) merged[std::string(key)] = incoming.at(key);
      };
      std::set<std::string_view> kept = kept_base_urls(current, *value, merged, differing, keyring);
      if (!kept.empty()) {
        warnings.push_back(fmt::format(
            "[settings-sync] pulled {} not applied: the provider's key is stored on this computer", joined(kept)));
        left.key_stored_here = true;
        leave(kept);
      }
      std::set<std::string> hosts;
      kept = kept_for_hosts(*value, merged, differing, hosts);
      if (!kept.empty()) {
        std::string where;
        for (const auto& origin : hosts) {
          const auto scheme = origin.find("://");
          std::string host = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
          where += (where.empty() ? "" : ", ") + host;
          left.hosts.push_back(std::move(host));
        }
        warnings.push_back(fmt::format(
            "[settings-sync] pulled {} not applied: it would send text to a host this computer has not used ({})",
            joined(kept), where));
        leave(kept);
      }
      kept = kept_models(merged, wanted, differing);
      if (!kept.empty()) {
        warnings.push_back(fmt::format(
            "[settings-sync] pulled {} not applied: it names a model of another provider than this computer's",
            joined(kept)));
        left.models = true;
        leave(kept);
      }
      if (differing.empty()) return std::nullopt;
      auto next = app_settings_from_value(merged);
      if (!next) {
        warnings.push_back(fmt::format("[settings-sync] failed to apply incoming settings: {}", next.error().message));
        return std::nullopt;
      }
      if (!settings_validate_values(*next)) {
        // Take the values one at a time and leave out those a save refuses.
        nlohmann::json taken = *value;
        for (auto key : differing) {
          nlohmann::json trial = taken;
          trial[std::string(key)] = incoming.at(key);
          auto one = app_settings_from_value(trial);
          if (one && settings_validate_values(*one)) taken = std::move(trial);
        }
        next = app_settings_from_value(taken);
        if (!next || taken == *value) return std::nullopt;
      }
      return std::move(*next);
    };
    auto next = decide();
    // Only the synced keys were replaced: everything else is the current
    // record as it stands under the lock.
    if (next) current = std::move(*next);
    after = settings_sync_export(current);
    changed = next.has_value();
    return changed;
  });
  for (const auto& line : warnings) core::log::warn(kSettingsSyncLog, "{}", line);
  if (!saved) {
    core::log::warn(kSettingsSyncLog, "[settings-sync] failed to persist incoming settings: {}", saved.error().message);
    changed = false;
  }
  // What the cloud now holds, and what this computer held of each key it
  // took, left or found equal, with its time: a key whose value here is
  // newer keeps its old base and goes out next.
  base.document = settings_sync_subset(incoming);
  base.document_times.clear();
  for (const auto& [key, at] : in.times) base.document_times[key] = at;
  if (!saved) return false;
  const auto keep = [&](std::string_view key, std::uint64_t at) {
    auto it = after.find(key);
    if (it == after.end()) {
      base.local.erase(std::string(key));
    } else {
      base.local[std::string(key)] = *it;
    }
    if (at) {
      base.times[std::string(key)] = at;
    } else {
      base.times.erase(std::string(key));
    }
  };
  for (std::string_view key : there) keep(key, there_at[key]);
  for (const auto& [key, at] : same_at) keep(key, at);
  nlohmann::json taken = nlohmann::json::object();
  for (std::string_view key : there) {
    auto it = after.find(key);
    if (it != after.end() && *it == incoming.at(key)) taken[std::string(key)] = *it;
  }
  edits_settle(base, taken);
  if (not_taken && !left.keys.empty()) {
    std::ranges::sort(left.keys);
    *not_taken = std::move(left);
  }
  return changed;
}

namespace {

enum class Fetch { Stop, NoDocument, Document };

struct Fetched {
  Fetch kind = Fetch::Stop;
  CloudSettings document;
};

// The account's document. `what` names the exchange in the warning of a
// request without an answer; none: a read-back, which says nothing.
Fetched fetch_document(const host::AppHandle& app, Session& s, const char* what, const SettingsSyncOptions& options) {
  auto answer = send(s, "GET", {}, options);
  if (!answer) {
    if (what) {
      core::log::warn(kSettingsSyncLog, "[settings-sync] {} failed: {}", what, core::redact_for_log(answer.error().message));
    }
    return {};
  }
  if (answer->status == 401) {
    session_expired(app, s);
    return {};
  }
  if (!answer->success()) return {};
  auto document = cloud_settings_from_response(answer->body);
  if (!document) return {Fetch::NoDocument, {}};
  return {Fetch::Document, std::move(*document)};
}

// Merges a fetched document with the base of this account (`base` nullopt:
// none kept; the pull then takes a newer document whole, a push sends this
// computer's values); `base` then holds it and `times` its key times.
void merge_document(const host::AppHandle& app, Session& s, std::optional<SettingsSyncBase>& base, bool pushing,
                    const SettingsSyncOptions& options, const SettingsSyncEdits& edits, const CloudSettings& document,
                    KeyTimes& times) {
  const Switch sw = read_switch(*s.state);
  const nlohmann::json here = s.store->read([](const AppSettings& cached) { return settings_sync_export(cached); });
  if (!base) {
    base = SettingsSyncBase{sw.email, {}, {}, {}};
    if (pushing || document.updated_at <= sw.stamp) {
      // This computer's values go out, as before a base was kept.
      base->document = settings_sync_subset(document.settings);
    } else {
      // A newer document is taken whole, as before a base was kept.
      base->local = here;
    }
  }
  const std::uint64_t now = options.now_ms ? options.now_ms() : system_now_ms();
  times = document_key_times(document.settings, document.updated_at, *base, here, edits, now);
  SettingsSyncIncoming incoming{document.settings, document.updated_at, edits, now, times};
  SettingsNotTaken left;
  const bool changed =
      settings_sync_apply_incoming(*s.state, *s.store, incoming, app.state<host::Keyring>().get(), *base, &left);
  // The stamp moves even when the merge failed: the same document is not
  // applied again.
  if (document.updated_at != 0) advance_stamp(s, document.updated_at);
  if (changed) (void)app.emit(kSettingsChangedEvent, "null");
  if (!left.keys.empty() && s.link->not_taken) s.link->not_taken(app, left);
}

// The document a push puts: each key with the later of its two values, this
// computer's or the document's when that change is later (or this computer
// left it), and their times.
struct PushBody {
  nlohmann::json settings = nlohmann::json::object();  // without the key times
  nlohmann::json times = nlohmann::json::object();
};

PushBody push_body(const nlohmann::json& exported, const SettingsSyncBase& base, const KeyTimes& doc_times,
                   const SettingsSyncEdits& edits, std::uint64_t now) {
  PushBody out;
  for (const auto& [key, here] : exported.items()) {
    nlohmann::json value = here;
    std::uint64_t at = here_time(key, &here, base, edits, now);
    if (auto theirs = base.document.find(key); theirs != base.document.end()) {
      auto t = doc_times.find(key);
      const KeyState k =
          key_state(key, &here, *theirs, t == doc_times.end() ? 0 : t->second, base, edits, now);
      if (k.winner == Winner::There) {
        value = *theirs;
        at = k.there_at;
      } else if (k.winner == Winner::Same) {
        at = std::max(at, k.there_at);
      }
    }
    out.settings[key] = std::move(value);
    if (at) out.times[key] = at;
  }
  return out;
}

// The call's options, with the link's clock when the call gives none.
SettingsSyncOptions with_clock(const SettingsSyncOptions& given, const SettingsSyncLink& link) {
  SettingsSyncOptions options = given;
  if (!options.now_ms) options.now_ms = link.now_ms;
  return options;
}

}  // namespace

void settings_sync_pull(const host::AppHandle& app, const SettingsSyncOptions& given) {
  auto s = open_session(app);
  if (!s) return;
  const SettingsSyncOptions options = with_clock(given, *s->link);
  std::lock_guard serial(s->link->exchange);
  std::optional<SettingsSyncBase> base = base_load(read_switch(*s->state).email);
  const Fetched fetched = fetch_document(app, *s, "pull", options);
  if (fetched.kind != Fetch::Document) return;
  KeyTimes times;
  merge_document(app, *s, base, false, options, settings_sync_edits_load(), fetched.document, times);
  base_save(*base);
}

void settings_sync_push(const host::AppHandle& app, const SettingsSyncOptions& given) {
  auto s = open_session(app);
  if (!s) return;
  const SettingsSyncOptions options = with_clock(given, *s->link);
  std::lock_guard serial(s->link->exchange);
  const std::string account = read_switch(*s->state).email;
  std::optional<SettingsSyncBase> base = base_load(account);
  // What the cloud holds first, so a key changed elsewhere is never put back.
  Fetched fetched = fetch_document(app, *s, "push", options);
  // The service has no conditional write: the document is read back once
  // after the PUT, and when another computer's write landed in between it is
  // merged and, if this computer still holds something it lacks, put again.
  for (int round = 0; fetched.kind != Fetch::Stop && round < 2; ++round) {
    const SettingsSyncEdits edits = settings_sync_edits_load();
    KeyTimes doc_times;
    const bool merged = fetched.kind == Fetch::Document;
    if (merged) {
      merge_document(app, *s, base, true, options, edits, fetched.document, doc_times);
    } else {
      base = SettingsSyncBase{account, {}, {}, {}};
    }
    const nlohmann::json exported =
        s->store->read([](const AppSettings& cached) { return settings_sync_export(cached); });
    const std::uint64_t now = options.now_ms ? options.now_ms() : system_now_ms();
    PushBody built = push_body(exported, *base, doc_times, edits, now);
    nlohmann::json settings = built.settings;
    settings[std::string(kSettingsKeyTimesMember)] = built.times;
    if (round > 0 && settings == fetched.document.settings) {
      // The document already holds everything this computer has.
      base_save(*base);
      return;
    }
    // Later than the document it replaces, so a version that orders
    // documents by this time takes it.
    const std::uint64_t seen = std::max(merged ? fetched.document.updated_at : 0, read_switch(*s->state).stamp);
    const std::uint64_t push_at = core::stamp_after_ms(now, seen);
    const nlohmann::json body = {{"settings", settings}, {"updated_at", push_at}};
    auto answer = send(*s, "PUT", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), options);
    if (!answer) {
      core::log::warn(kSettingsSyncLog, "[settings-sync] push failed: {}", core::redact_for_log(answer.error().message));
      if (merged) base_save(*base);
      return;
    }
    if (answer->status == 401) return session_expired(app, *s);
    if (!answer->success()) {
      if (merged) base_save(*base);
      return;
    }
    base->document = std::move(built.settings);
    base->local = exported;
    base->times.clear();
    for (const auto& [key, at] : built.times.items()) base->times[key] = at.get<std::uint64_t>();
    base->document_times = base->times;
    base_save(*base);
    edits_settle(*base, nlohmann::json::object());
    (void)update(*s->state, *s->store, [&](AppSettings& v) {
      if (v.settings_last_sync_at_ms == push_at) return false;
      v.settings_last_sync_at_ms = push_at;
      return true;
    });
    if (round > 0) return;
    Fetched back = fetch_document(app, *s, nullptr, options);
    if (back.kind != Fetch::Document ||
        (back.document.settings == settings && back.document.updated_at == push_at)) {
      return;
    }
    fetched = std::move(back);
  }
}

void settings_forget_account_cursors(AppSettings& s) {
  s.notes_last_sync_at.clear();
  s.transcriptions_last_sync_at.clear();
  s.agent_conversations_last_sync_at.clear();
  s.dictionary_last_sync_at.clear();
  s.meeting_last_sync_at.clear();
  s.boards_last_sync_at.clear();
  s.attachments_last_sync_at.clear();
  s.settings_last_sync_at_ms = 0;
  s.insights_last_sync_at = 0;
}

core::Status settings_sync_start_afresh(SettingsState& state, SettingsStore& store) {
  auto saved = update_by_program(state, &store, [](AppSettings& s) {
    const AppSettings before = s;
    settings_forget_account_cursors(s);
    return !(before == s);
  });
  // Read first: a base that cannot be used is kept aside and told, not lost.
  const core::JsonFile base = sync_file(kSettingsSyncBaseFileName);
  std::error_code ec;
  if (base.load().loaded()) std::filesystem::remove(base.path(), ec);
  if (!saved) return core::fail(std::move(saved.error()));
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  return core::ok();
}

core::Status settings_sync_pass(const host::AppHandle& app) {
  settings_sync_push(app);
  return {};
}

}  // namespace quelby::settings
