/*
 * Answers the front end's settings commands and carries out the checked save behind them. A save
 * request is decoded, completed field by field from the working copy and the front end's last
 * read, checked, compared with the old record, written to the store and only then applied to the
 * running program. Three records stay apart: the working copy in SettingsState, the stored one in
 * SettingsStore and the last served one in SettingsRuntime. The state mutex is held just long
 * enough to copy fields, while the runtime's save lock spans a whole front-end save.
 */
#include "settings/settings_commands.h"

#include <array>
#include <mutex>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "host/keyring.h"
#include "settings/hotkey_combo.h"
#include "settings/llm_keys.h"
#include "settings/mcp_token.h"
#include "settings/runtime_fields.h"
#include "settings/settings_apply.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_sync_export.h"
#include "settings/settings_update.h"
#include "settings/settings_writer.h"

namespace quelby::settings {
namespace {

constexpr std::string_view kSettingsCommandsLog = "quelby_lib::commands";

constexpr std::array<std::string_view, 3> kSttBackends = {"cloud", "parakeet", "whisper"};
// The size is written by hand: with fewer than 17 names the rest would be empty views, and
// accepted() would then pass an empty provider.
constexpr std::array<std::string_view, 17> kLlmProviders = {
    "groq",   "qwen",   "cloud",  "local",   "llama",   "gemma",     "azure",      "openai",     "gemini",
    "custom", "vertex", "mistral", "bedrock", "anthropic", "openrouter", "openai-oss", "self_hosted"};

template <std::size_t N>
bool accepted(const std::array<std::string_view, N>& list, const std::string& value) {
  for (auto v : list)
    if (v == value) return true;
  return false;
}

// Calls fn(dst, src) with field `index` of both records.
template <class Fn>
void with_field_pair(AppSettings& dst, const AppSettings& src, std::size_t index, Fn&& fn) {
  app_settings_visit_field(dst, index, [&](const FieldInfo&, auto& d) {
    app_settings_visit_field(src, index, [&](const FieldInfo&, const auto& s) {
      // Both visits use the same index, so the types agree at run time. The test is for the
      // compiler, which instantiates the inner lambda for every pair of field types.
      if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::decay_t<decltype(s)>>) fn(d, s);
    });
  });
}

bool field_equal(const AppSettings& a, const AppSettings& b, std::size_t index) {
  bool eq = false;
  app_settings_visit_field(a, index, [&](const FieldInfo&, const auto& x) {
    app_settings_visit_field(b, index, [&](const FieldInfo&, const auto& y) {
      if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::decay_t<decltype(y)>>) eq = x == y;
    });
  });
  return eq;
}

// `text` points into the record being checked, so that record must outlive the slot.
struct Slot {
  std::string_view label;
  const std::string* text;
  bool on;
};

// The front end never sees a secret (the key-status commands tell whether
// one is stored); an empty secret it sends back means "unchanged".
void blank_secrets(AppSettings& s) {
  for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
    app_settings_visit_field(s, i, [](const FieldInfo& info, auto& value) {
      // The visitor is compiled for every field type, and clear() does not exist on a bool or a
      // number.
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
        if (info.secret()) value.clear();
      }
    });
  }
}

// Needed besides settings_complete_from_current: after a save the last read may hold real secrets,
// so a blank one differs from it and would count as an edit. As a result, sending an empty string
// cannot erase a stored secret.
void keep_unsent_secrets(AppSettings& next, const AppSettings& current) {
  for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
    if (!kSettingsFields[i].secret()) continue;
    with_field_pair(next, current, i, [](auto& d, const auto& s) {
      if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::string>) {
        if (d.empty()) d = s;
      }
    });
  }
}

// Takes its own copy, so blanking leaves the working copy intact. The blanked record is also the
// one noted as served, and only once it has been turned into JSON.
void reply_settings(commands::CommandCall& call, SettingsRuntime& runtime, AppSettings copy) {
  blank_secrets(copy);
  auto json = app_settings_to_json(copy);
  if (!json) return call.reject(json.error());
  runtime.note_served(copy);
  call.resolve_json(std::move(*json));
}

void get_settings(commands::CommandCall call) {
  auto state = call.state<SettingsState>();
  if (!state) return call.reject(state.error());
  AppSettings copy;
  {
    std::lock_guard lock((*state)->mutex);
    copy = (*state)->value;
  }
  reply_settings(call, *settings_runtime(call.app()), std::move(copy));
}

void settings_is_degraded(commands::CommandCall call) {
  auto store = call.state<SettingsStore>();
  if (!store) return call.reject(store.error());
  call.resolve((*store)->is_degraded());
}

// Rejects in either case; the argument is read first so that a bad `pane` gets its own message.
void open_privacy_settings(commands::CommandCall call) {
  auto pane = call.arg<std::string>("pane");
  if (!pane) return call.reject(pane.error());
  call.reject(std::string(kPrivacyPanesError));
}

void save_settings_cmd(commands::CommandCall call, const SettingsCommandOptions& options) {
  auto raw = call.arg<nlohmann::json>("newSettings");
  if (!raw) return call.reject(raw.error());
  auto decoded = app_settings_from_ui(*raw);
  if (!decoded) return call.reject(call.arg_error("newSettings", decoded.error().message));
  auto state_r = call.state<SettingsState>();
  if (!state_r) return call.reject(state_r.error());
  auto store_r = call.state<SettingsStore>();
  if (!store_r) return call.reject(store_r.error());
  SettingsState& state = **state_r;
  SettingsStore& store = **store_r;
  auto runtime = settings_runtime(call.app());

  // One save from the front end at a time, so a capture is never applied
  // over another save's result.
  std::lock_guard serial(runtime->save_mutex());

  AppSettings next = std::move(decoded->settings);
  // This snapshot both fills the gaps in `next` and serves as `old` for the save. Using one record
  // for both keeps fields the program changes meanwhile from looking like edits by the user.
  AppSettings current;
  {
    std::lock_guard lock(state.mutex);
    current = state.value;
  }
  settings_complete_from_current(next, decoded->held, current, runtime->served());
  keep_unsent_secrets(next, current);

  // Comes after the completion, since a request with few fields would otherwise look like
  // defaults. Defaults over a store that also holds defaults still go through. An ignored save
  // resolves like a successful one, and the last read stays as it was.
  if (settings_are_bare_defaults(next) &&
      !store.read([](const AppSettings& cached) { return settings_are_bare_defaults(cached); })) {
    core::log::warn(kSettingsCommandsLog,
                    "[Quelby] Ignoring a bare-defaults settings save from the UI (would reset your login + hotkeys) "
                    "— keeping the running session's real settings. Likely a stale placeholder snapshot during a "
                    "webview reload.");
    return call.resolve_null();
  }

  auto saved = settings_save_checked(call.app(), state, store, *runtime, std::move(next), current, options);
  if (!saved) return call.reject(saved.error());
  // The front end's copy is now what it saved.
  runtime->note_served(*saved);
  call.resolve_null();
}

}  // namespace

core::Result<AppSettings> settings_save_checked(const host::AppHandle& app, SettingsState& state, SettingsStore& store,
                                                SettingsRuntime& runtime, AppSettings next,
                                                const std::optional<AppSettings>& old,
                                                const SettingsCommandOptions& options) {
  // Runs before the keyring step, so a refused record moves no key.
  if (auto valid = settings_validate(next, options.generate_mcp_token); !valid) return core::fail(valid.error());

  bool legacy_cleared = false;
  if (auto keyring = app.state<host::Keyring>()) {
    legacy_cleared = migrate_llm_keys_to_keyring(next, *keyring);
  }

  // With stt_backend "whisper", a meeting provider of "openai_realtime" becomes "whisper". This
  // and the key migration must precede the capture and settings_fields_changed, or their edits to
  // `next` would be missing from the set of fields written.
  if (next.stt_backend != "cloud" && next.meeting_transcription_provider == "openai_realtime") {
    next.meeting_transcription_provider = next.stt_backend;
    core::log::info(kSettingsCommandsLog, "[Quelby] meeting_transcription_provider reset to '{}' (stt_backend is not cloud)",
                    next.meeting_transcription_provider);
  }

  SettingsChangeCapture capture =
      old ? settings_change_capture(*old, runtime, next) : settings_change_capture(state, runtime, next);
  capture.legacy_keys_cleared = legacy_cleared;
  // Only what this save changes, into the record as it stands under the
  // lock: lists a dictionary cycle pulled, a cursor or a dictation's totals
  // saved meanwhile are never put back. The working copy takes the fields
  // after the write (settings_apply).
  const FieldSet changed = settings_fields_changed(capture.old, next);
  // `was` is the stored record before the edit. Runtime fields are put back from it into `next` as
  // well, because `next` is what gets applied and returned. The sync flag compares stored with
  // stored, not with the working copy.
  auto saved = update(store, [&](AppSettings& stored) {
    const AppSettings was = stored;
    settings_fields_copy(stored, next, changed);
    settings_keep_runtime_fields(stored, was);
    settings_keep_runtime_fields(next, was);
    capture.synced_subset_changed = settings_sync_export(was) != settings_sync_export(stored);
  });
  // Leaving here keeps the listeners and the working copy on the old settings when the write
  // fails.
  if (!saved) return core::fail(saved.error());

  settings_apply(app, state, runtime, next, capture);
  return next;
}

core::Status settings_validate(AppSettings& next, const std::function<core::Result<std::string>()>& generate_mcp_token) {
  // The order decides the wording of a conflict: the later slot is named first. Dictation has no
  // switch and is always checked.
  const Slot slots[] = {
      {"Dictation", &next.hotkey, true},
      {"Voice command", &next.command_hotkey, next.command_hotkey_enabled},
      {"AI instruction", &next.ai_instruction_hotkey, next.ai_instruction_hotkey_enabled},
      {"Agent", &next.agent_hotkey, next.agent_hotkey_enabled},
      {"Meeting", &next.meeting_hotkey, next.meeting_hotkey_enabled},
  };
  std::vector<std::pair<const Slot*, std::string>> seen;
  for (const Slot& slot : slots) {
    // A slot that is switched off may be empty or repeat another combination.
    if (!slot.on) continue;
    std::string combo = parse_hotkey_combo(*slot.text);
    if (combo.empty()) return core::fail(core::ErrorKind::Invalid, fmt::format("{} hotkey cannot be empty.", slot.label));
    // Parsed forms are compared, but the message quotes the earlier slot's text as entered. With
    // "Right Ctrl" in both, it reads "Voice command hotkey conflicts with Dictation hotkey: Right
    // Ctrl."
    for (const auto& [earlier, earlier_combo] : seen) {
      if (earlier_combo == combo) {
        return core::fail(core::ErrorKind::Invalid, fmt::format("{} hotkey conflicts with {} hotkey: {}.", slot.label,
                                                                 earlier->label, *earlier->text));
      }
    }
    seen.emplace_back(&slot, std::move(combo));
  }
  if (next.mcp_port == 0) return core::fail(core::ErrorKind::Invalid, "MCP port must be between 1 and 65535.");
  // A token of blanks counts as missing. An existing token is kept, and none is made while the
  // switch is off.
  if (next.mcp_auth_token_enabled && core::text::trim(next.mcp_auth_token).empty()) {
    auto token = generate_mcp_token ? generate_mcp_token() : mcp_generate_token();
    if (!token) return core::fail(token.error());
    next.mcp_auth_token = std::move(*token);
  }
  return settings_validate_values(next);
}

core::Status settings_validate_values(const AppSettings& next) {
  if (next.whisper_energy_gate < 0) {
    return core::fail(core::ErrorKind::Invalid, "Whisper energy gate must be 0 or higher.");
  }
  // Checked even when data_retention_enabled is off.
  if (next.data_retention_days < 1 || next.data_retention_days > 365) {
    return core::fail(core::ErrorKind::Invalid, "Data retention days must be between 1 and 365.");
  }
  if (!accepted(kSttBackends, next.stt_backend)) return core::fail(core::ErrorKind::Invalid, "Unsupported STT backend.");
  if (!accepted(kLlmProviders, next.llm_provider)) {
    return core::fail(core::ErrorKind::Invalid, "Unsupported LLM provider.");
  }
  return core::ok();
}

// Example with history_limit: last read 50, now 80. Sent back as 50, it becomes 80; sent as 60, it
// differs from the last read, counts as an edit and stays 60.
void settings_complete_from_current(AppSettings& next, const FieldSet& held, const AppSettings& current,
                                    const std::optional<AppSettings>& served) {
  for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
    if (!held.test(i)) with_field_pair(next, current, i, [](auto& d, const auto& s) { d = s; });
  }
  // Without a last read, a stale value cannot be told from an edit, so what was sent stands.
  if (!served) return;
  for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
    if (!held.test(i)) continue;
    // Sent back unchanged from the last read, but changed here since: the
    // program's newer value wins over the stale copy.
    if (field_equal(next, *served, i) && !field_equal(current, *served, i)) {
      with_field_pair(next, current, i, [](auto& d, const auto& s) { d = s; });
    }
  }
}

core::Result<SaveOutcome> dictionary_fields_adopt_from_cache(SettingsState& state, SettingsStore& store,
                                                             std::string_view stamp) {
  // Under the save lock, so the lists are the last saved ones and no save
  // lands between the read and the copy.
  return store.save_under_lock([&]() -> std::optional<AppSettings> {
    AppSettings stored = store.settings_snapshot();
    const bool moved = stored.dictionary_last_sync_at != stamp;
    stored.dictionary_last_sync_at = std::string(stamp);
    // A degraded store's lists do not replace those in the working copy; the stamp is still handed
    // on for saving.
    if (!store.is_degraded()) {
      FieldSet lists;
      for (Field f : {Field::filler_words, Field::custom_dictionary, Field::user_vocabulary, Field::word_suggestions,
                      Field::dismissed_suggestions, Field::snippets, Field::dictionary_last_sync_at}) {
        lists.set(static_cast<std::size_t>(f));
      }
      // Locks are taken store first, then state. Starting a save while holding state.mutex would
      // reverse that order and could deadlock.
      std::lock_guard lock(state.mutex);
      settings_fields_copy(state.value, stored, lists);
    }
    // An unchanged stamp skips only the write; the lists have been copied by now.
    if (!moved) return std::nullopt;
    return stored;
  });
}

void register_settings_commands(commands::ArmRegistry& registry, SettingsCommandOptions options) {
  auto add = [&registry](std::string_view name, commands::Arm arm,
                         commands::ArmCost cost = commands::ArmCost::MayBlock) {
    // A failed registration is logged and the remaining commands are still added.
    if (auto st = registry.add(name, std::move(arm), cost); !st) {
      core::log::error(kSettingsCommandsLog, "[Quelby] settings command not registered: {}", st.error().message);
    }
  };
  // These three answer from memory.
  add("get_settings", get_settings, commands::ArmCost::Quick);
  add("settings_is_degraded", settings_is_degraded, commands::ArmCost::Quick);
  add("open_privacy_settings", open_privacy_settings, commands::ArmCost::Quick);
  // The options move into the closure, which outlives this call. The default cost, MayBlock,
  // applies because a save waits for locks and writes the store.
  add("save_settings_cmd", [options = std::move(options)](commands::CommandCall call) {
    save_settings_cmd(std::move(call), options);
  });
}

}  // namespace quelby::settings
