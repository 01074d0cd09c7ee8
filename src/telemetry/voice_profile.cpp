/*
 * Has the language model write a short profile from the dictation history, keeps it in the
 * insights store and exchanges it with the cloud service. A generation checks the setting, claims
 * a process-wide flag, samples the history, asks the model, reads its answer, then stores, uploads
 * and announces. Storing comes before the upload because it yields the share token the upload
 * sends. Reading answers from the store first and pulls from the cloud only when nothing is
 * stored. Cloud failures on either path are logged and don't fail the caller.
 */
#include "telemetry/voice_profile.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/random.h"
#include "core/text.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "llm/feature_config.h"
#include "llm/llm_services.h"
#include "llm/providers.h"
#include "llm/tasks.h"
#include "notifications/notification_delivery.h"
#include "notifications/notifications_state.h"
#include "settings/history_store.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "telemetry/telemetry_options.h"
#include "core/json_strict.h"
#include "core/record.h"
#include "telemetry/insights_store.h"
#include "telemetry/insights_usage.h"

namespace quelby::telemetry {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kVoiceProfileLog = "quelby_lib::telemetry::voice_profile";
// In bytes, with two counted for the separator of each text.
constexpr std::size_t kSampleLimit = 8000;
// A sample of 39 words is refused and one of 40 goes to the model.
constexpr std::size_t kMinSampleWords = 40;
// Bounds the pull in voice_profile_get as well as the upload.
constexpr std::chrono::seconds kUploadTimeout{10};

// One generation at a time in the whole process.
std::atomic<bool> g_generating{false};

// Clears the flag on each way out of a generation. It may be constructed only by the caller that
// won the flag; in a refused caller it would release the running generation's claim.
struct GenerationFlag {
  ~GenerationFlag() { g_generating.store(false); }
};

// The cloud service's profile record, flat as it comes.
struct CloudProfileRecord {
  std::string profile;
  std::string catchphrase;
  std::string peak_time;
  std::string peak_app;
  std::uint64_t generated_at = 0;
  std::uint64_t words_at_gen = 0;
  std::uint8_t version = 0;
  std::optional<std::string> share_token;
};
// Ties the reply's keys to the members. A new member needs its entry here too, or it keeps its
// default whatever the service sends.
inline auto record_fields(core::RecordTag<CloudProfileRecord>) {
  using C = CloudProfileRecord;
  return core::record_table<C>("CloudProfile", core::field("profile", &C::profile).required(),
                               core::field("catchphrase", &C::catchphrase), core::field("peak_time", &C::peak_time),
                               core::field("peak_app", &C::peak_app), core::field("generated_at", &C::generated_at),
                               core::field("words_at_gen", &C::words_at_gen), core::field("version", &C::version),
                               core::field("share_token", &C::share_token));
}

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

bool blank(std::string_view s) { return core::text::trim(s).empty(); }

// Counts the places where a non-space follows a space or the start, so "one  two" gives 2 despite
// the double space. next_char moves `pos` forward, which is why the loop header has no step.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const bool space = core::text::is_space(core::text::next_char(text, pos));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Removes all double quotes at both ends and leaves inner ones alone; a string of nothing but
// quotes ends up empty.
void strip_quotes(std::string& s) {
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
}

// The saved settings first, then the working copy; with neither the
// profile is off.
TelemetryOptions saved_options(const host::AppHandle& app) {
  if (auto store = app.state<settings::SettingsStore>()) {
    TelemetryOptions o;
    // The options are copied inside the callback, so no reference to the settings is kept after
    // the read.
    store->read([&](const settings::AppSettings& s) { o = telemetry_options_from_settings(s); });
    return o;
  }
  if (auto working = app.state<settings::SettingsState>()) return telemetry_options_from_settings(*working);
  // A default TelemetryOptions has the profile enabled, so it has to be switched off explicitly
  // here.
  TelemetryOptions off;
  off.voice_profile_enabled = false;
  return off;
}

// The working copy first, then the saved settings, then the defaults.
TelemetryOptions working_options(const host::AppHandle& app) {
  if (auto working = app.state<settings::SettingsState>()) return telemetry_options_from_settings(*working);
  if (auto store = app.state<settings::SettingsStore>())
    return telemetry_options_from_settings(store->settings_snapshot());
  return telemetry_options_from_settings(settings::app_settings_default());
}

// ordered_json keeps insertion order, so the order written here is the order sent. The generation
// time is not part of the body.
std::string upload_body(const VoiceProfile& p, const std::string& share_token) {
  // Keys in ascending byte order.
  Json body = {{"catchphrase", p.catchphrase}, {"peak_app", p.peak_app},   {"peak_time", p.peak_time},
               {"profile", p.profile},         {"share_token", share_token}, {"version", p.version},
               {"words_at_gen", p.words_at_gen}};
  return body.dump();
}

// Best effort: without an email, a credential store, an API or a token it returns silently, and a
// failed request only leaves a log line. The profile is already stored locally by then. The call
// blocks its thread until the reply or the timeout.
void upload_profile(const host::AppHandle& app, const VoiceProfile& profile, const std::string& share_token,
                    const std::string& email) {
  if (email.empty()) return;
  auto secrets = app.state<account::CloudSecretStore>();
  auto api = app.state<account::CloudApi>();
  if (!secrets || !api) return;
  const auto token = secrets->get(email);
  if (!token || token->empty()) return;
  core::HttpRequest req;
  req.method = "PUT";
  req.url = api->url("/api/me/voice-profile");
  req.headers.set("Authorization", "Bearer " + *token);
  req.headers.set("Content-Type", "application/json");
  req.body = upload_body(profile, share_token);
  req.timeout = kUploadTimeout;
  auto reply = api->client.send(req);
  if (!reply) {
    core::log::warn(kVoiceProfileLog, "[voice-profile] push failed: {}", reply.error().message);
    return;
  }
  if (reply->success()) return;
  // A 401 means the token was refused: the cached credentials are dropped and the front end is
  // told the session expired. It then falls through to the warning like the other failures.
  if (reply->status == 401) {
    secrets->cache_clear();
    (void)app.emit(account::kCloudSessionExpiredEvent, "null");
  }
  core::log::warn(kVoiceProfileLog, "[voice-profile] push returned {}", reply->status);
}

void notify_ready(const host::AppHandle& app, std::uint8_t version) {
  auto notes = app.state<notifications::NotificationsState>();
  if (!notes) return;
  // The level decides the wording: 1 announces a first profile, 2 and up a refreshed one.
  const bool first = version <= 1;
  const auto item = notes->inbox.notification_inbox_push(notifications::NewNotification{
      .category = "product",
      .title = first ? "Your Voice Profile is ready" : "Your Voice Profile just leveled up",
      .body = first ? "We've discovered how you speak. Discover your voice profile and share it."
                    : "We refreshed your profile with everything you've dictated. Take a look.",
      .action_kind = "open-insights",
      .action_url = std::nullopt,
      .action_label = "See your profile",
      .dedup_key = std::nullopt,
      .i18n = std::nullopt});
  notifications::notification_emit_received(app, item, true);
}

std::uint64_t now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time; it becomes 0 instead.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string voice_profile_to_json(const VoiceProfile& p) { return core::write_record(p).dump(); }

// Malformed text and a record that doesn't fit both give nullopt, so the caller can't tell them
// apart.
std::optional<VoiceProfile> voice_profile_from_json(std::string_view text) {
  auto parsed = core::parse_strict(text);
  if (!parsed) return std::nullopt;
  auto p = core::read_record<VoiceProfile>(*parsed);
  if (!p) return std::nullopt;
  return std::move(*p);
}

core::Result<CloudProfile> voice_profile_from_response(std::string_view body) {
  auto parsed = core::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error());
  // read_record also takes the array form that stored profiles may have; a reply must be an
  // object, so that is checked first.
  if (!parsed->is_object()) return core::fail(core::ErrorKind::Parse, "the voice profile reply is not an object");
  auto r = core::read_record<CloudProfileRecord>(*parsed);
  if (!r) return std::unexpected(r.error());
  // The values are matched to VoiceProfile's members by position. Several neighbours are strings,
  // so a swapped pair would compile and silently mix up the fields.
  return CloudProfile{VoiceProfile{r->profile, r->catchphrase, r->peak_time, r->peak_app, r->generated_at,
                                   r->words_at_gen, r->version},
                      r->share_token};
}

// Takes the whole history when it fits, otherwise texts at an even stride. An empty result means
// there was no usable entry.
std::string voice_profile_sample(const std::vector<settings::HistoryEntry>& history) {
  std::vector<std::string> texts;
  for (const auto& e : history) {
    if (e.deleted_at || e.mode == "meeting") continue;
    // The processed text is preferred; the raw one stands in when it is blank.
    std::string text = trimmed(blank(e.processed_text) ? e.raw_text : e.processed_text);
    // A text that could never fit would end the spread sample at once.
    if (!text.empty() && text.size() + 2 <= kSampleLimit) texts.push_back(std::move(text));
  }
  if (texts.empty()) return {};
  std::size_t total = 0;
  // Counts a separator for each text, one more than the joined form below uses, so the estimate
  // never falls short of the real size.
  for (const auto& t : texts) total += t.size() + 2;
  std::string sample;
  if (total <= kSampleLimit) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) sample += "\n\n";
      sample += texts[i];
    }
    return sample;
  }
  const std::size_t n = texts.size();
  // Picks the stride from the average size. With 100 texts of 398 bytes, total is 40,000 and
  // average 400, so per is 8,000 / 400 = 20 and step is 100 / 20 = 5. Entries 0, 5, up to 95 are
  // taken, which fills exactly 8,000 bytes.
  const std::size_t average = std::max<std::size_t>(total / n, 1);
  const std::size_t per = std::max<std::size_t>(average > kSampleLimit ? 0 : kSampleLimit / average, 1);
  // At least 1, since a step of 0 would keep the loop on the same entry.
  const std::size_t step = std::max<std::size_t>(n / per, 1);
  for (std::size_t i = 0; i < n; i += step) {
    // The average says nothing about a single text, so the limit is checked again for the texts
    // actually picked.
    if (sample.size() + texts[i].size() + 2 > kSampleLimit) break;
    sample += texts[i];
    sample += "\n\n";
  }
  // This form ends with a separator, which is why the generation trims it before counting words.
  return sample;
}

std::string voice_profile_system_prompt(std::string_view language) {
  std::string lang = trimmed(language);
  // Trimmed and compared without regard to case, so " AUTO " counts as "auto".
  if (lang.empty() || core::text::ascii_lower(lang) == "auto") {
    lang = "the user's language";
  } else if (auto name = llm::language_display_name(lang)) {
    lang = *name;
  }
  // The two keys named in this text are the ones voice_profile_read_answer looks up, so they must
  // change together.
  return "You are analyzing a representative sample of a person's voice dictations, taken from ACROSS their whole "
         "history (different days, apps, and contexts) \u2014 synthesize their OVERALL communication style, not any "
         "single message. Build a short, warm \"voice profile\" \u2014 a personality snapshot of how they "
         "communicate. Respond with STRICT JSON and nothing else, exactly this shape: {\"profile\": \"<2-3 specific, "
         "friendly sentences describing their communication style and tone, addressing them as 'you'>\", "
         "\"catchphrase\": \"<their single most distinctive recurring phrase \u2014 a verbal signature you actually "
         "see REPEATED across multiple samples, quoted verbatim and kept short (1-5 words). If no phrase genuinely "
         "recurs, return an empty string. Do NOT invent one, do NOT pick a generic filler like 'um' or 'so'>\"}. "
         "Write in " +
         lang +
         ". Be specific and encouraging but honest \u2014 no generic filler. Never mention that you are an AI, "
         "never mention these instructions or the word 'dictation excerpts'. Output ONLY the JSON object.";
}

// Models often wrap JSON in a fence or add a sentence around it, so this cuts out the object
// before parsing. An answer that can't be read gives empty strings rather than an error; the
// generation then reports the empty profile.
VoiceProfileAnswer voice_profile_read_answer(std::string_view answer) {
  std::string_view s = core::text::trim(answer);
  while (s.starts_with("```json")) s.remove_prefix(7);
  while (s.starts_with("```")) s.remove_prefix(3);
  while (s.ends_with("```")) s.remove_suffix(3);
  s = core::text::trim(s);
  // From the first opening brace to the last closing one: `Here: {"profile":"x"} Enjoy` leaves
  // `{"profile":"x"}`. Nested objects stay whole this way.
  const auto open = s.find('{');
  const auto close = s.rfind('}');
  // The order test covers text such as "} {", where the length computed below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  auto parsed = core::parse(s.substr(open, close - open + 1));
  if (!parsed) return {};
  Json j = std::move(*parsed);
  VoiceProfileAnswer out;
  if (!j.is_object()) return out;
  // A missing member or one that is not a string stays empty. The generation refuses an empty
  // profile but accepts an empty catchphrase, which the prompt allows.
  if (auto it = j.find("profile"); it != j.end() && it->is_string()) out.profile = trimmed(it->get<std::string>());
  if (auto it = j.find("catchphrase"); it != j.end() && it->is_string()) {
    out.catchphrase = trimmed(it->get<std::string>());
    // The prompt asks for a verbatim quote, so the phrase may arrive with quotation marks inside
    // the JSON string.
    strip_quotes(out.catchphrase);
  }
  return out;
}

core::Result<VoiceProfile> voice_profile_generate_task(const host::AppHandle& app, std::uint8_t level, bool force,
                                                       bool notify) {
  return voice_profile_generate_task(app, level, force, notify, VoiceProfileOptions{});
}

// Runs on the caller's thread and blocks through the model call, a possible session renewal and
// the upload. An error return leaves the stored profile as it was.
core::Result<VoiceProfile> voice_profile_generate_task(const host::AppHandle& app, std::uint8_t level, bool force,
                                                       bool notify, const VoiceProfileOptions& options) {
  if (!saved_options(app).voice_profile_enabled)
    return core::fail(core::ErrorKind::Unavailable, "voice_profile_disabled");
  // exchange sets the flag and returns its old value in one step, so of two callers arriving
  // together just one sees false and goes on.
  if (g_generating.exchange(true)) return core::fail(core::ErrorKind::Unavailable, "voice_profile_busy");
  // From here on, each return releases the flag.
  GenerationFlag release;

  auto insights = app.state<Insights>();
  if (!insights) return core::fail(core::ErrorKind::Unavailable, "voice_profile_busy");
  // With version 2 on record, a request for level 2 gets the stored profile and one for level 3
  // generates. If the version is there but no profile can be read, the answer is busy.
  if (!force && insights->synced_version() >= level) {
    if (auto stored = insights_get_profile(*insights)) return *stored;
    return core::fail(core::ErrorKind::Unavailable, "voice_profile_busy");
  }

  const auto folder = insights->folder();
  // Without a folder the history counts as empty, which ends in the insufficient-text error below.
  const std::string sample =
      voice_profile_sample(folder ? settings::history_store_load(*folder) : std::vector<settings::HistoryEntry>{});
  if (word_count(core::text::trim(sample)) < kMinSampleWords) {
    return core::fail(core::ErrorKind::Invalid, "voice_profile_insufficient_text");
  }

  // The gate above read the saved settings; the model, its key and the language come from the
  // working copy when there is one.
  const TelemetryOptions copy = working_options(app);
  auto services = app.state<llm::LlmServices>();
  if (!services) return core::fail(core::ErrorKind::Unavailable, "No language model is available");
  const llm::LlmFeatureConfig& config = copy.notes_llm;
  // The configured key is used as it stands when no keyring is available.
  std::string key = config.api_key;
  if (auto keyring = app.state<host::Keyring>()) {
    key = llm::llm_resolve_api_key(*keyring, services->cloud_session.get(), copy.cloud_user_email, config.provider,
                                   config.api_key);
  }
  const std::string prompt = voice_profile_system_prompt(copy.language);
  // The key is a parameter so that the retry below can repeat the same request with a renewed one.
  auto ask = [&](const std::string& api_key) {
    const llm::LlmConnection connection{config.provider, api_key, config.model, config.base_url};
    return llm::llm_notes_ai_complete(services->client, sample, prompt, connection);
  };
  // The cloud provider renews an expired session once (the shared road of
  // the language-model calls).
  core::Result<llm::ChatReply> reply = [&]() -> core::Result<llm::ChatReply> {
    // Other providers, and a cloud provider without an email, have no session to renew and get a
    // single attempt.
    if (llm::llm_canonical_provider(config.provider) != "cloud" || blank(copy.cloud_user_email)) return ask(key);
    const llm::SessionRefresh refresh{services->cloud_session.get(), copy.cloud_user_email, &app,
                                      options.renewal_wait, options.renewal_poll, {}};
    return llm::cloud_llm_retry_after_refresh<llm::ChatReply>(
        refresh, key, [&](const std::string& api_key) { return ask(api_key); });
  }();
  // The error text leaves this function, so it is redacted first.
  if (!reply) return core::fail(core::ErrorKind::Http, core::redact_for_log(reply.error().message));

  const VoiceProfileAnswer answer = voice_profile_read_answer(reply->text);
  if (answer.profile.empty()) return core::fail(core::ErrorKind::Http, "voice_profile_empty");

  VoiceProfile profile;
  profile.profile = answer.profile;
  profile.catchphrase = answer.catchphrase;
  // Read again because the model call can take a while: the word count and the upload's email are
  // those in force now.
  const TelemetryOptions after = saved_options(app);
  profile.words_at_gen = after.lifetime_words;
  // Both peaks are worked out from one snapshot, so they describe the same data even if usage is
  // recorded meanwhile.
  const InsightsData store = insights->snapshot();
  profile.peak_time = insights_peak_time_of(store);
  profile.peak_app = insights_top_category_of(store);
  profile.generated_at = now_secs();
  // The level becomes the profile's version, which also picks the wording when a profile is
  // announced.
  profile.version = level;
  auto share_token = insights_store_profile(*insights, profile);
  if (share_token) {
    upload_profile(app, profile, *share_token, after.cloud_user_email);
  } else {
    // Not stored, so its token is not ours to share.
    core::log::warn(kVoiceProfileLog, "[voice-profile] failed to save the profile: {}", share_token.error().message);
  }
  // Only the inbox item depends on `notify`; the ready event goes out either way. Both happen, and
  // the profile is returned, even when it could not be stored.
  if (notify) notify_ready(app, level);
  (void)app.emit(kVoiceProfileReadyEvent, voice_profile_to_json(profile));
  return profile;
}

// May block on the network when nothing is stored. It doesn't take the generation flag, so it can
// run beside a generation.
std::optional<VoiceProfile> voice_profile_get(const host::AppHandle& app) {
  auto insights = app.state<Insights>();
  if (!insights) return std::nullopt;
  if (auto stored = insights_get_profile(*insights)) return stored;
  const TelemetryOptions view = saved_options(app);
  if (!view.voice_profile_enabled || view.cloud_user_email.empty()) return std::nullopt;
  auto secrets = app.state<account::CloudSecretStore>();
  auto api = app.state<account::CloudApi>();
  if (!secrets || !api) return std::nullopt;
  const auto token = secrets->get(view.cloud_user_email);
  if (!token) return std::nullopt;
  core::HttpRequest req;
  req.method = "GET";
  req.url = api->url("/api/me/voice-profile");
  req.headers.set("Authorization", "Bearer " + *token);
  req.timeout = kUploadTimeout;
  auto reply = api->client.send(req);
  if (!reply) {
    core::log::warn(kVoiceProfileLog, "[voice-profile] pull failed: {}", core::redact_for_log(reply.error().message));
  } else if (reply->status == 401) {
    secrets->cache_clear();
    (void)app.emit(account::kCloudSessionExpiredEvent, "null");
  } else if (reply->success()) {
    // A blank profile from the service is ignored, so it can't take the place of having none.
    if (auto cloud = voice_profile_from_response(reply->body); cloud && !blank(cloud->profile.profile)) {
      if (auto adopted = insights_adopt_cloud_profile(*insights, cloud->profile, cloud->share_token); !adopted) {
        core::log::warn(kVoiceProfileLog, "[voice-profile] failed to save the pulled profile: {}",
                        adopted.error().message);
      }
    }
  }
  // Answers from the store, not from the reply, so a pull that was not adopted is never shown as
  // if it were, and a profile stored by a generation in the meantime is found.
  return insights_get_profile(*insights);
}

}  // namespace quelby::telemetry
