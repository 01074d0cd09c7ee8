/*
 * Tests the cloud speech service end to end: it takes the signed-in credentials, copies the
 * language setting, encodes a generated tone as WAV, sends it and turns the answer into a JSON
 * reply with the time taken. The command arm fetches the shared states, runs the test and passes
 * on its reply or error text.
 */
#include "stt_cloud/cloud_stt_commands.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "audio/wav.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/text.h"
#include "host/shell.h"
#include "settings/settings_state.h"
#include "stt_cloud/cloud_stt.h"

namespace quelby::stt_cloud {

namespace {

// Stands only before errors of the request itself; credential and encoding errors are returned
// without it.
constexpr std::string_view kFailedPrefix = "Cloud STT test failed: ";

// One second at 16 kHz of a 440 Hz sine, quiet enough to carry no speech.
std::vector<float> probe_tone() {
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The phase is computed in double from the index, not summed up, so no rounding error builds
    // up. 440 / 16000 is 11 / 400, so the wave repeats exactly every 400 samples.
    samples[i] = static_cast<float>(0.015 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
  }
  return samples;
}

void cloud_test_stt_connection_arm(commands::CommandCall call) {
  // The first state that cannot be had rejects the call, before anything is sent.
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto api = call.state<account::CloudApi>();
  if (!api) return call.reject(api.error());
  auto secrets = call.state<account::CloudSecretStore>();
  if (!secrets) return call.reject(secrets.error());
  auto reply = cloud_test_stt_connection(call.app(), **settings, CloudSttEndpoint{**api, **secrets});
  if (!reply) return call.reject(reply.error());
  call.resolve_json(reply->dump());
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> cloud_test_stt_connection(const host::AppHandle& app,
                                                                             const settings::SettingsState& settings,
                                                                             const CloudSttEndpoint& endpoint) {
  auto credentials = account::cloud_signed_in_credentials(settings, endpoint.secrets);
  if (!credentials) return std::unexpected(credentials.error().message);
  std::string language;
  {
    // The lock covers only the copy, so other users of the settings do not wait for the network
    // request below.
    std::lock_guard lock(settings.mutex);
    language = settings.value.language;
  }
  // Started before the tone is made, so the reported latency includes the encoding as well as the
  // request.
  const auto started = std::chrono::steady_clock::now();
  auto wav = audio::encode_wav_16k_mono(probe_tone());
  if (!wav) return std::unexpected(wav.error().message);

  auto text = cloud_stt_test_request(endpoint, *wav, language, credentials->secret);
  if (!text) {
    // Only this exact error text drops the stored secret; any other failure leaves it in place.
    if (text.error() == "session_expired") {
      // The service no longer knows this secret: forget it and let the front
      // end ask the user to sign in again.
      (void)endpoint.secrets.remove(credentials->email);
      (void)app.emit(account::kCloudSessionExpiredEvent, "null");
    }
    return std::unexpected(std::string(kFailedPrefix) + text.error());
  }
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::string_view trimmed = core::text::trim(*text);
  // The tone holds no speech, so an empty transcript counts as success too.
  const std::string message = trimmed.empty()
                                  ? std::string("Cloud STT accepted the probe audio and returned an empty transcript.")
                                  : "Cloud STT responded: " + std::string(trimmed);
  return nlohmann::ordered_json{{"ok", true},
                                {"service", "cloud_stt"},
                                {"message", message},
                                {"latency_ms", static_cast<std::uint64_t>(latency.count())}};
}

void register_cloud_stt_commands(commands::ArmRegistry& registry) {
  (void)registry.add("cloud_test_stt_connection", cloud_test_stt_connection_arm);
}

}  // namespace quelby::stt_cloud
