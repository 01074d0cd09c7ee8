/*
 * Serves the front end's language-model commands, from stored keys to note actions and previews. A
 * handler reads its arguments first, then fetches the shared state it needs, and ends by rejecting
 * or resolving its call. Connection tests and the model list do their network work inside the
 * handler, while the note action and the previews move to the blocking pool and answer from a
 * continuation. Settings are copied under their lock before a model call, so no lock is held while
 * a server is slow. The public keyring functions at the end do the work of the store and delete
 * commands.
 */
#include "llm/llm_commands.h"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "core/http_status.h"
#include "core/ids.h"
#include "core/json_io.h"
#include "core/known_secrets.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "host/async_runtime.h"
#include "llm/feature_config.h"
#include "llm/llm_services.h"
#include "llm/local_models.h"
#include "llm/providers.h"
#include "llm/stream.h"
#include "llm/tasks.h"
#include "llm/voice_command.h"
#include "settings/llm_keys.h"
#include "settings/settings_lists.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::llm {
namespace {

constexpr std::string_view kLlmCommandsLog = "quelby_lib::llm";

using commands::CommandCall;
using nlohmann::json;
using nlohmann::ordered_json;


// Bytes that are not valid UTF-8 become replacement characters instead of an exception. Model
// names and replies come from other machines, so their text cannot be assumed to be well formed.
// An indent of -1 keeps the output on one line.
std::string dump(const ordered_json& v) { return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Storing and deleting both pass through here, so a provider without a keyring account gets the
// same Invalid error from either, before the keyring is touched.
core::Result<std::string> account_of(std::string_view provider) {
  auto account = llm_provider_keyring_account(provider);
  if (!account)
    return core::fail(core::ErrorKind::Invalid,
                      fmt::format("{} does not use a stored API key.", llm_provider_display_name(provider)));
  return std::move(*account);
}

// The copy is complete before the guard releases the mutex. A command then works on one consistent
// set of values, even if the settings change while it waits for a server.
settings::AppSettings settings_copy(settings::SettingsState& state) {
  std::lock_guard lock(state.mutex);
  return state.value;
}

// What every language-model arm needs; the first missing part answers.
struct Deps {
  // Shared ownership matters here: a copy of Deps captured by a pool task keeps all three parts
  // alive until that task has finished.
  std::shared_ptr<LlmServices> services;
  std::shared_ptr<host::Keyring> keyring;
  std::shared_ptr<settings::SettingsState> settings;
};

// Handlers call this before queueing anything, so missing state is rejected at once and never from
// inside a pool task.
core::Result<Deps> deps_of(const CommandCall& call) {
  auto services = call.state<LlmServices>();
  if (!services) return core::fail(services.error());
  auto keyring = call.state<host::Keyring>();
  if (!keyring) return core::fail(keyring.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return core::fail(settings.error());
  return Deps{*services, *keyring, *settings};
}

void get_ai_model_registry(CommandCall call) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value that
  // can be tested. The plain json type sorts object keys, so the answer has them in alphabetical
  // order and not in the document's order.
  const auto doc = json::parse(model_registry_document(), nullptr, false);
  if (doc.is_discarded()) return call.reject("Failed to parse AI model registry");
  call.resolve_json(doc.dump());
}

// A key a command is given is one of ours from then on: whatever a peer
// echoes back of it, no answer, event or log line carries it.
void remember_given_key(std::string_view key) {
  if (!core::text::is_blank(key)) core::known_secrets().add(key);
}

void store_llm_api_key(CommandCall call) {
  auto provider = call.arg<std::string>("provider");
  if (!provider) return call.reject(provider.error());
  auto key = call.arg<std::string>("apiKey");
  if (!key) return call.reject(key.error());
  // This comes before the keyring is fetched, so the key is already known as a secret when any
  // later step produces an error text.
  remember_given_key(*key);
  auto keyring = call.state<host::Keyring>();
  if (!keyring) return call.reject(keyring.error());
  call.answer(keyring_llm_api_key_set(**keyring, *provider, *key));
}

void delete_llm_api_key(CommandCall call) {
  auto provider = call.arg<std::string>("provider");
  if (!provider) return call.reject(provider.error());
  auto keyring = call.state<host::Keyring>();
  if (!keyring) return call.reject(keyring.error());
  call.answer(keyring_llm_api_key_delete(**keyring, *provider));
}

// Tells the front end only whether a key exists; the key itself is not part of the answer. Entries
// carry the provider text as it was asked for. If both have an account, asking for openai, groq,
// openai yields two entries, groq and then openai.
void get_llm_key_statuses(CommandCall call) {
  auto providers = call.arg<std::vector<std::string>>("providers");
  if (!providers) return call.reject(providers.error());
  auto keyring = call.state<host::Keyring>();
  if (!keyring) return call.reject(keyring.error());
  std::map<std::string, bool> statuses;  // byte order, one entry per text
  for (const auto& p : *providers) {
    // A provider without a keyring account is left out of the answer and does not make the whole
    // request fail.
    if (!llm_provider_keyring_account(p)) continue;
    // Any lookup that yields no key counts as false, so the answer does not tell an absent entry
    // from one that could not be read.
    statuses[p] = keyring_llm_api_key_get(**keyring, p).has_value();
  }
  auto out = ordered_json::array();
  // Since `out` is an array, the two name and value pairs are appended as one object.
  for (const auto& [provider, has_key] : statuses) out.push_back({{"provider", provider}, {"has_key", has_key}});
  call.resolve_json(dump(out));
}

// Reads one entry of a server's list, or gives nothing when it has no usable id. An entry with
// only the name "x" gets "x" as both id and name, and one with only the id "a" is also named "a".
// The id 7 with the name "x" is dropped, because `name` stands in only for an absent id, not for
// one of the wrong type.
std::optional<RemoteModel> remote_model_from_json(const json& item) {
  if (!item.is_object()) return std::nullopt;
  RemoteModel m;
  if (auto id = item.find("id"); id != item.end()) {
    if (!id->is_string()) return std::nullopt;
    m.id = id->get<std::string>();
  } else {
    auto name = item.find("name");
    if (name == item.end() || !name->is_string()) return std::nullopt;
    m.id = name->get<std::string>();
  }
  auto name = item.find("name");
  m.name = name != item.end() && name->is_string() ? name->get<std::string>() : m.id;
  // These two fields are optional: a value of another type leaves the field empty and keeps the
  // model.
  if (auto d = item.find("description"); d != item.end() && d->is_string()) m.description = d->get<std::string>();
  if (auto o = item.find("owned_by"); o != item.end() && o->is_string()) m.owned_by = o->get<std::string>();
  return m;
}

// Blocks until the server answers or the time limit passes. Failures to connect, a refused request
// and an unreadable body get different error kinds, while a readable document of an unexpected
// shape is just an empty list.
core::Result<std::vector<RemoteModel>> list_remote_models(const LlmClient& client, std::string_view base_url,
                                                          const std::optional<std::string>& api_key) {
  std::string_view base = core::text::trim(base_url);
  if (base.empty()) return core::fail(core::ErrorKind::Invalid, "Endpoint URL is required");
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The base may be given with or without the final path part. After trimming, " host/v1// "
  // becomes "host/v1" and then "host/v1/models", while "host/v1/models/" only loses its slash.
  const std::string url = base.ends_with("/models") ? std::string(base) : std::string(base) + "/models";
  core::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(15);
  // 32 << 20 is 33,554,432 bytes (32 MiB), the same figure as the default of
  // LlmClient::max_reply_bytes, but set on its own here: changing one does not change the other.
  req.max_response_bytes = std::size_t{32} << 20;
  // Servers that need no key get no Authorization header at all. Trimming keeps a line break
  // pasted along with the key out of the header value.
  if (api_key && !core::text::is_blank(*api_key)) req.headers.set("Authorization", fmt::format("Bearer {}", core::text::trim(*api_key)));
  auto res = client.http.send(req);
  if (!res) return core::fail(core::ErrorKind::Network, "Failed to fetch remote models");
  if (!res->success())
    return core::fail(core::ErrorKind::Http, fmt::format("Remote model list failed ({}): {}",
                                                         core::http_status_text(res->status), res->body));
  const auto doc = core::parse_plain_or_discarded(res->body);
  if (doc.is_discarded()) return core::fail(core::ErrorKind::Parse, "Failed to parse remote models");
  std::vector<RemoteModel> out;
  // Points into `doc`, which must therefore outlive the loop below. The list is taken from `data`,
  // or from `models` only when `data` is absent; a `data` that is not an array does not fall back
  // to `models`. A bare array at the top level gives an empty list.
  const json* items = nullptr;
  if (doc.is_object()) {
    if (auto data = doc.find("data"); data != doc.end()) {
      items = &*data;
    } else if (auto models = doc.find("models"); models != doc.end()) {
      items = &*models;
    }
  }
  if (items == nullptr || !items->is_array()) return out;
  for (const auto& item : *items)
    if (auto m = remote_model_from_json(item)) out.push_back(std::move(*m));
  return out;
}

// The fields are checked by hand so that each problem is reported as an argument error of
// `request`, in the order the fields are read.
void list_openai_compatible_models(CommandCall call) {
  auto request = call.arg<json>("request");
  if (!request) return call.reject(request.error());
  if (!request->is_object()) return call.reject(call.arg_error("request", "expected struct RemoteModelsRequest"));
  auto base = request->find("baseUrl");
  if (base == request->end()) return call.reject(call.arg_error("request", "missing field `baseUrl`"));
  if (!base->is_string()) return call.reject(call.arg_error("request", "invalid type for `baseUrl`, expected a string"));
  std::optional<std::string> key;
  // An explicit null means the same as leaving the key out; any other type but a string is an
  // error.
  if (auto k = request->find("apiKey"); k != request->end() && !k->is_null()) {
    if (!k->is_string()) return call.reject(call.arg_error("request", "invalid type for `apiKey`, expected a string"));
    key = k->get<std::string>();
    remember_given_key(*key);
  }
  auto services = call.state<LlmServices>();
  if (!services) return call.reject(services.error());
  // The temporary string made from `baseUrl` lives until this call returns, which is long enough
  // for the view the function takes.
  auto models = list_remote_models((*services)->client, base->get<std::string>(), key);
  if (!models) return call.reject(models.error());
  auto out = ordered_json::array();
  for (const auto& m : *models) {
    ordered_json o;
    o["id"] = m.id;
    o["name"] = m.name;
    // Absent values are written as null, so every object in the answer has the same four keys.
    o["description"] = m.description ? ordered_json(*m.description) : ordered_json(nullptr);
    o["owned_by"] = m.owned_by ? ordered_json(*m.owned_by) : ordered_json(nullptr);
    out.push_back(std::move(o));
  }
  call.resolve_json(dump(out));
}

void answer_test(CommandCall& call, const core::Result<ConnectionTestResult>& result) {
  if (!result) return call.reject(result.error());
  call.resolve_json(connection_test_result_to_json(*result));
}

// Tests the connection the saved settings describe, with the key resolved the same way as for the
// note action and the previews.
void test_llm_connection(CommandCall call) {
  auto deps = deps_of(call);
  if (!deps) return call.reject(deps.error());
  const auto s = settings_copy(*deps->settings);
  const auto config = llm_config_from_settings(s);
  const std::string key = llm_resolve_api_key(*deps->keyring, deps->services->cloud_session.get(), s.cloud_user_email,
                                              config.provider, config.api_key);
  // Checked before the test, so an unconfigured provider gives this plain message and not a
  // connection error.
  if (!llm_provider_configured(s.local_llm_base_url, config.provider, key, config.base_url))
    return call.reject("No compatible LLM provider is configured yet.");
  answer_test(call, llm_connection_test(deps->services->client, {config.provider, key, config.model, config.base_url}));
}

// Tests the values the front end passes in, which need not be saved. The saved settings contribute
// only the cloud account's email.
void test_llm_connection_for_config(CommandCall call) {
  auto config = call.arg<json>("config");
  if (!config) return call.reject(config.error());
  if (!config->is_object()) return call.reject(call.arg_error("config", "expected struct LlmConnectionConfig"));
  // The order of `names` fixes the meaning of each index: 0 is the provider, 1 the model and 2 the
  // base URL. The code below relies on these positions, so both must change together. The first
  // missing or mistyped name is the one reported.
  std::string fields[3];
  const char* names[3] = {"provider", "model", "baseUrl"};
  for (int i = 0; i < 3; ++i) {
    auto f = config->find(names[i]);
    if (f == config->end()) return call.reject(call.arg_error("config", fmt::format("missing field `{}`", names[i])));
    if (!f->is_string())
      return call.reject(call.arg_error("config", fmt::format("invalid type for `{}`, expected a string", names[i])));
    fields[i] = f->get<std::string>();
  }
  std::optional<std::string> given;
  if (auto k = config->find("apiKey"); k != config->end() && !k->is_null()) {
    if (!k->is_string()) return call.reject(call.arg_error("config", "invalid type for `apiKey`, expected a string"));
    given = k->get<std::string>();
  }
  auto deps = deps_of(call);
  if (!deps) return call.reject(deps.error());
  const auto s = settings_copy(*deps->settings);
  const std::string& provider = fields[0];
  // The key is chosen in three steps: a non-blank key from the request, then for the cloud
  // provider the session of the saved account, and for other providers the stored key. A request
  // for openai with an `apiKey` of two spaces is thus tested with the stored key.
  std::string key;
  if (given && !core::text::is_blank(*given)) {
    key = *given;
    remember_given_key(key);
  } else if (llm_canonical_provider(provider) == "cloud") {
    // Without an account or a session service the key stays empty. The test still runs then, as
    // this command has no check for a configured provider.
    if (!core::text::is_blank(s.cloud_user_email) && deps->services->cloud_session)
      key = deps->services->cloud_session->get(s.cloud_user_email).value_or(std::string());
  } else {
    key = keyring_llm_api_key_get(*deps->keyring, provider).value_or(std::string());
  }
  answer_test(call, llm_connection_test(deps->services->client, {provider, key, fields[1], fields[2]}));
}

// Runs `op` with the key; for the cloud provider and a signed-in account
// through the session refresh, so an expired session is renewed once.
template <class T>
core::Result<T> with_session_refresh(const Deps& deps, const host::AppHandle& app, const settings::AppSettings& s,
                                     std::string_view provider, const std::string& key,
                                     const std::function<core::Result<T>(const std::string&)>& op) {
  // `op` must use the key it is handed and not one it captured, because a retry passes a renewed
  // key. Callers name T explicitly, since it cannot be deduced from a lambda passed for a
  // std::function.
  CloudSession* session = deps.services->cloud_session.get();
  if (llm_canonical_provider(provider) == "cloud" && !core::text::is_blank(s.cloud_user_email) && session != nullptr) {
    // Holds plain pointers to the session and the app handle. Both belong to the caller and need
    // to last only for this call.
    SessionRefresh refresh;
    refresh.session = session;
    refresh.account = s.cloud_user_email;
    refresh.app = &app;
    return cloud_llm_retry_after_refresh<T>(refresh, key, op);
  }
  return op(key);
}

// The note AI action, on the blocking pool.
core::Result<std::string> run_note_ai_action(const Deps& deps, const host::AppHandle& app, const std::string& note_id,
                                             const std::string& action) {
  const auto& notes = deps.services->notes;
  // Either function may still be unset if start-up has not connected the notes store, and calling
  // an empty std::function throws.
  if (!notes.live_note_content || !notes.update_content)
    return core::fail(core::ErrorKind::Unavailable, "Notes are not available");
  // This one reading serves twice: as the text sent to the model and, at the end, as the content
  // the note must still have for the update to go through.
  auto content = notes.live_note_content(note_id);
  if (!content) return core::fail(core::ErrorKind::NotFound, "Note not found");
  const auto s = settings_copy(*deps.settings);
  const auto config = notes_llm_config_from_settings(s);
  const std::string key = llm_resolve_api_key(*deps.keyring, deps.services->cloud_session.get(), s.cloud_user_email,
                                              config.provider, config.api_key);
  const std::string prompt = note_ai_action_prompt(action);
  auto reply = with_session_refresh<ChatReply>(deps, app, s, config.provider, key, [&](const std::string& k) {
    return llm_notes_ai_complete(deps.services->client, *content, prompt,
                                 {config.provider, k, config.model, config.base_url});
  });
  // The error kind is kept, because apply_ai_to_note chooses its wording by it; only the message
  // is redacted.
  if (!reply) return core::fail(reply.error().kind, core::redact_for_log(reply.error().message));
  // The reply can still be refused here, and the note has not been changed up to this point.
  auto text = note_ai_reply_to_store(std::move(*reply));
  if (!text) return core::fail(text.error());
  return notes.update_content(note_id, *content, *text, action);
}

// What a preview task answers: its value or its error text. Kept apart from
// the runtime's own failure, which the arm reports as "Preview task failed".
template <class T>
using PreviewOutcome = std::expected<T, std::string>;

// The common frame of both previews: it copies the settings, resolves the key and runs `task` with
// a ready connection. The `language` view refers to the local settings copy, so a task must not
// keep it after returning.
template <class T>
PreviewOutcome<T> run_preview(const Deps& deps, const host::AppHandle& app,
                              const std::function<core::Result<T>(const LlmClient&, const LlmConnection&,
                                                                  std::string_view language)>& task) {
  const auto s = settings_copy(*deps.settings);
  const auto config = llm_config_from_settings(s);
  const std::string key = llm_resolve_api_key(*deps.keyring, deps.services->cloud_session.get(), s.cloud_user_email,
                                              config.provider, config.api_key);
  // A fixed word in place of a sentence, passed to the front end unchanged by answer_preview.
  if (!llm_provider_configured(s.local_llm_base_url, config.provider, key, config.base_url))
    return std::unexpected(std::string("ai_unconfigured"));
  auto out = with_session_refresh<T>(deps, app, s, config.provider, key, [&](const std::string& k) {
    return task(deps.services->client, {config.provider, k, config.model, config.base_url}, s.language);
  });
  if (!out) return std::unexpected(core::redact_for_log(out.error().message));
  return std::move(*out);
}

// Capturing by reference is fine because run_preview finishes the task before it returns.
PreviewOutcome<std::string> instruction_preview_task(const Deps& deps, const host::AppHandle& app,
                                                     const std::string& input, const std::string& instruction) {
  return run_preview<std::string>(deps, app, [&](const LlmClient& client, const LlmConnection& c, std::string_view lang) {
    return llm_apply_instruction(client, input, instruction, c, std::nullopt, lang);
  });
}

PreviewOutcome<VoiceCommand> voice_command_preview_task(const Deps& deps, const host::AppHandle& app,
                                                        const std::string& utterance) {
  return run_preview<VoiceCommand>(deps, app, [&](const LlmClient& client, const LlmConnection& c, std::string_view lang) {
    return llm_interpret_voice_command(client, utterance, c, std::nullopt, lang);
  });
}

// Unpacks two layers. The outer result fails when the runtime could not complete the task, the
// inner one when the task itself reported an error. An outer message "x" is answered as "Preview
// task failed: x", while an inner "ai_unconfigured" is answered as it is.
template <class T, class Encode>
void answer_preview(CommandCall call, core::Result<PreviewOutcome<T>> result, Encode encode) {
  if (!result) return call.reject(fmt::format("Preview task failed: {}", result.error().message));
  if (!*result) return call.reject(result->error());
  call.resolve_json(encode(**result));
}

void transform_text_preview(CommandCall call) {
  auto input = call.arg<std::string>("input");
  if (!input) return call.reject(input.error());
  auto instruction = call.arg<std::string>("instruction");
  if (!instruction) return call.reject(instruction.error());
  auto deps = deps_of(call);
  if (!deps) return call.reject(deps.error());
  // The task gets its own copies of the dependencies and the app handle, and the texts are moved
  // in, since this function may return before the task runs.
  auto handle = call.app().runtime().spawn_blocking(
      [deps = *deps, app = call.app(), input = std::move(*input), instruction = std::move(*instruction)] {
        return instruction_preview_task(deps, app, input, instruction);
      });
  // The call moves into the continuation, which becomes the only place that can answer it. Nothing
  // after this line may use `call`, and the task has to be spawned earlier because that needs
  // call.app().
  std::move(handle).then([call = std::move(call)](core::Result<PreviewOutcome<std::string>> result) mutable {
    answer_preview<std::string>(std::move(call), std::move(result), [](const std::string& text) {
      // The answer must be JSON text, so the plain result is turned into a quoted and escaped
      // string.
      return dump(ordered_json(text));
    });
  });
}

void classify_command_preview(CommandCall call) {
  auto utterance = call.arg<std::string>("utterance");
  if (!utterance) return call.reject(utterance.error());
  auto deps = deps_of(call);
  if (!deps) return call.reject(deps.error());
  auto handle = call.app().runtime().spawn_blocking([deps = *deps, app = call.app(), u = std::move(*utterance)] {
    return voice_command_preview_task(deps, app, u);
  });
  std::move(handle).then([call = std::move(call)](core::Result<PreviewOutcome<VoiceCommand>> result) mutable {
    answer_preview<VoiceCommand>(std::move(call), std::move(result), voice_command_to_json);
  });
}

// Follows the same path as the previews, but the task's errors and the runtime's arrive in a
// single result type.
void apply_ai_to_note(CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto action = call.arg<std::string>("action");
  if (!action) return call.reject(action.error());
  auto deps = deps_of(call);
  if (!deps) return call.reject(deps.error());
  auto handle = call.app().runtime().spawn_blocking(
      [deps = *deps, app = call.app(), id = std::move(*note_id), action = std::move(*action)] {
        return run_note_ai_action(deps, app, id, action);
      });
  std::move(handle).then([call = std::move(call)](core::Result<std::string> result) mutable {
    if (!result) {
      // The Internal kind stands for a failure of the task as a whole. An Internal error returned
      // by the action itself gets the same prefix, as the two cannot be told apart here.
      if (result.error().kind == core::ErrorKind::Internal)
        return call.reject(fmt::format("AI action task failed: {}", result.error().message));
      return call.reject(result.error());
    }
    // The updated note is already JSON text, so encoding it again would turn the object into a
    // string.
    call.resolve_json(std::move(*result));
  });
}

// Trims every field, drops presets without a label or prompt, and keeps the first of those sharing
// an id. Given complete presets with the ids "a", " a " and "", the first stays, the second is a
// duplicate once trimmed, and the third gets a generated id.
std::vector<settings::NotesPromptPreset> normalize_presets(const std::vector<settings::NotesPromptPreset>& in) {
  std::vector<settings::NotesPromptPreset> out;
  for (const auto& p : in) {
    settings::NotesPromptPreset n;
    n.label = std::string(core::text::trim(p.label));
    n.prompt = std::string(core::text::trim(p.prompt));
    if (n.label.empty() || n.prompt.empty()) continue;
    n.id = std::string(core::text::trim(p.id));
    if (n.id.empty()) n.id = "preset-" + core::new_uuid_v4();
    bool seen = false;
    // Compares against the presets already kept, after trimming and id generation, so the ids in
    // the result are unique.
    for (const auto& kept : out) seen = seen || kept.id == n.id;
    if (!seen) out.push_back(std::move(n));
  }
  return out;
}

void save_notes_prompt_presets(CommandCall call) {
  auto raw = call.arg<json>("presets");
  if (!raw) return call.reject(raw.error());
  auto presets = settings::prompt_presets_from_json(*raw);
  if (!presets) return call.reject(call.arg_error("presets", presets.error().message));
  auto state = call.state<settings::SettingsState>();
  if (!state) return call.reject(state.error());
  auto store = call.state<settings::SettingsStore>();
  if (!store) return call.reject(store.error());
  const std::vector<settings::NotesPromptPreset> kept = normalize_presets(*presets);
  // The new list is prepared beforehand, so the update only has to assign it. The change event
  // below is sent only once this has succeeded.
  auto saved = settings::update(**state, **store, [&](settings::AppSettings& s) { s.notes_prompt_presets = kept; });
  if (!saved) return call.reject(saved.error());
  (void)call.app().emit(settings::kSettingsChangedEvent, "null");
  // Answers with the normalized list and not the one received, so the front end learns of
  // generated ids and dropped entries.
  call.resolve_json(settings::prompt_presets_to_value(kept).dump());
}

}  // namespace

// The account is looked up before the blank check, so a provider that stores no key is an error
// even when the given key is blank.
core::Status keyring_llm_api_key_set(host::Keyring& keyring, std::string_view provider, std::string_view api_key) {
  auto account = account_of(provider);
  if (!account) return core::fail(account.error());
  if (core::text::is_blank(api_key)) return keyring_llm_api_key_delete(keyring, provider);
  return settings::llm_api_key_store(keyring, provider, api_key);
}

core::Status keyring_llm_api_key_delete(host::Keyring& keyring, std::string_view provider) {
  auto account = account_of(provider);
  if (!account) return core::fail(account.error());
  auto removed = keyring.remove(settings::kLlmKeyringService, *account);
  if (removed) return core::ok();
  // No store to reach at all is a failure; anything the store says about
  // the entry itself is not.
  if (removed.error().kind == core::ErrorKind::Unavailable) return removed;
  // The log line names the account and the store's message, and the caller still sees success.
  core::log::debug(kLlmCommandsLog, "[Quelby] LLM key delete for {} returned: {}", *account, removed.error().message);
  return core::ok();
}

// The arms marked Waits do their network work before the handler returns. The note action and the
// previews need no mark, because they hand that work to the blocking pool themselves.
void register_llm_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_ai_model_registry", get_ai_model_registry);
  (void)registry.add("store_llm_api_key", store_llm_api_key);
  (void)registry.add("delete_llm_api_key", delete_llm_api_key);
  (void)registry.add("get_llm_key_statuses", get_llm_key_statuses);
  (void)registry.add("list_openai_compatible_models", list_openai_compatible_models, commands::ArmCost::Waits);
  (void)registry.add("test_llm_connection", test_llm_connection, commands::ArmCost::Waits);
  (void)registry.add("test_llm_connection_for_config", test_llm_connection_for_config, commands::ArmCost::Waits);
  (void)registry.add("apply_ai_to_note", apply_ai_to_note);
  (void)registry.add("save_notes_prompt_presets", save_notes_prompt_presets);
  (void)registry.add("transform_text_preview", transform_text_preview);
  (void)registry.add("classify_command_preview", classify_command_preview);
}

}  // namespace quelby::llm
