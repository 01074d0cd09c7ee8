#include "account/recording_config.h"

#include <condition_variable>
#include <stop_token>
#include <string>
#include <thread>

#include "account/account_state.h"
#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/http.h"
#include "core/thread.h"
#include "host/shell.h"
#include "settings/settings_state.h"

namespace quelby::account {

namespace {

using ProviderList = std::vector<MeetingRecordingProviderEntry>;
using Clock = MeetingRecordingConfigCache::Clock;

constexpr std::size_t kMaxConfigBody = std::size_t{1} << 20;

Clock::time_point config_now(const RecordingConfigOptions& options) {
  return options.now ? options.now() : Clock::now();
}

MeetingRecordingProviderEntry builtin_entry(const char* id, const char* label, bool streaming, const char* auth,
                                            std::optional<std::string> model) {
  MeetingRecordingProviderEntry e;
  e.id = id;
  e.label = label;
  e.streaming_capable = streaming;
  e.auth_mode = auth;
  e.default_model = std::move(model);
  return e;
}

// The body must arrive within its own time, counted from the head.
class BodyDeadline {
public:
  explicit BodyDeadline(std::chrono::milliseconds limit) : limit_(limit) {}
  ~BodyDeadline() {
    if (timer_.joinable()) {
      timer_.request_stop();
      timer_.join();
    }
  }
  void arm(std::stop_source cancel) {
    timer_ = std::jthread([this, cancel, limit = limit_](std::stop_token stop) mutable {
      core::set_thread_name("recording-config-body");
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
        expired_.store(true);
        cancel.request_stop();
      }
    });
  }
  bool expired() const { return expired_.load(); }

private:
  std::chrono::milliseconds limit_;
  std::atomic<bool> expired_{false};
  std::jthread timer_;
};

std::optional<ProviderList> ask_cloud(const RecordingConfigSource& source, const RecordingConfigOptions& options) {
  if (!source.settings || !source.secrets || !source.api) return std::nullopt;
  auto credentials = cloud_signed_in_credentials(*source.settings, *source.secrets);
  if (!credentials) return std::nullopt;

  std::stop_source cancel;
  core::HttpRequest request;
  request.method = "GET";
  request.url = source.api->url("/api/meeting-recording-config");
  request.headers.add("Authorization", "Bearer " + credentials->secret);
  request.timeout = options.answer_timeout;
  request.idle_timeout = options.body_timeout;
  request.cancel = cancel.get_token();
  BodyDeadline deadline(options.body_timeout);
  std::string body;
  bool too_large = false;
  auto sent = source.api->client.send_streaming(
      request,
      [&](const core::HttpResponse& head) {
        if (!head.success()) return core::StreamAction::Stop;
        deadline.arm(cancel);
        return core::StreamAction::Continue;
      },
      [&](std::string_view chunk) {
        if (body.size() + chunk.size() > kMaxConfigBody) {
          too_large = true;
          return core::StreamAction::Stop;
        }
        body.append(chunk);
        return core::StreamAction::Continue;
      });
  if (!sent || !sent->success() || too_large || deadline.expired()) return std::nullopt;
  auto list = read_meeting_recording_config(body);
  if (!list) return std::nullopt;
  return std::move(*list);
}

RecordingConfigSource source_of(const host::AppHandle& app) {
  RecordingConfigSource source;
  auto settings = app.state<settings::SettingsState>();
  auto secrets = app.state<CloudSecretStore>();
  auto api = app.state<CloudApi>();
  source.settings = settings.get();
  source.secrets = secrets.get();
  source.api = api.get();
  return source;
}

}  // namespace

ProviderList builtin_meeting_recording_providers() {
  return {builtin_entry("whisper", "Local Whisper", true, "none", std::nullopt),
          builtin_entry("parakeet", "Parakeet", true, "none", std::nullopt),
          builtin_entry("cloud", "Cloud STT (managed)", false, "managed", "whisper-large-v3-turbo"),
          builtin_entry("openai_realtime", "OpenAI Realtime (managed)", true, "managed", "gpt-realtime-whisper")};
}

std::optional<ProviderList> MeetingRecordingConfigCache::fresh(Clock::time_point now, Clock::duration max_age) const {
  std::lock_guard lock(mu_);
  if (!providers_) return std::nullopt;
  const auto age = now > stored_at_ ? now - stored_at_ : Clock::duration::zero();
  if (age >= max_age) return std::nullopt;
  return providers_;
}

void MeetingRecordingConfigCache::clear() {
  std::lock_guard lock(mu_);
  providers_.reset();
  ++version_;
}

std::uint64_t MeetingRecordingConfigCache::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::optional<ProviderList> MeetingRecordingConfigCache::stored() const {
  std::lock_guard lock(mu_);
  return providers_;
}

void MeetingRecordingConfigCache::store_if_unchanged(std::uint64_t version, const ProviderList& list,
                                                     Clock::time_point at) {
  std::lock_guard lock(mu_);
  if (version_ != version) return;
  providers_ = list;
  stored_at_ = at;
  ++version_;
}

namespace {

// Under the fetch lock: one request (or the built-in list), stored.
ProviderList fetch_and_store(MeetingRecordingConfigCache& cache, const RecordingConfigSource& source,
                             const RecordingConfigOptions& options) {
  const std::uint64_t version = cache.version();
  ProviderList result = ask_cloud(source, options).value_or(builtin_meeting_recording_providers());
  cache.store_if_unchanged(version, result, config_now(options));
  return result;
}

}  // namespace

ProviderList meeting_recording_config_fetch(MeetingRecordingConfigCache& cache, const RecordingConfigSource& source,
                                            const RecordingConfigOptions& options) {
  if (auto cached = cache.fresh(config_now(options), options.max_age)) return std::move(*cached);
  std::lock_guard turn(cache.fetch_mutex());
  // The request before ours may have stored a list meanwhile.
  if (auto cached = cache.fresh(config_now(options), options.max_age)) return std::move(*cached);
  return fetch_and_store(cache, source, options);
}

ProviderList meeting_recording_config_refresh(MeetingRecordingConfigCache& cache, const RecordingConfigSource& source,
                                              const RecordingConfigOptions& options) {
  const std::uint64_t asked_at = cache.version();
  std::lock_guard turn(cache.fetch_mutex());
  if (cache.version() != asked_at) {
    if (auto stored = cache.stored()) return std::move(*stored);
  }
  return fetch_and_store(cache, source, options);
}

ProviderList meeting_recording_config_fetch(const host::AppHandle& app) {
  auto account = app.state<AccountState>();
  if (!account) return builtin_meeting_recording_providers();
  return meeting_recording_config_fetch(account->recording_config, source_of(app));
}

ProviderList meeting_recording_config_refresh(const host::AppHandle& app) {
  auto account = app.state<AccountState>();
  if (!account) return builtin_meeting_recording_providers();
  return meeting_recording_config_refresh(account->recording_config, source_of(app));
}

}  // namespace quelby::account
