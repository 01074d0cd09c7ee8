#include "meeting/session/meeting_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/main_settings.h"
#include "meeting/capture/loopback_device.h"
#include "settings/llm_keys.h"

namespace quelby::meeting {
namespace {

using settings::AppSettings;
using llm::testing::main_settings;


CloudSecretGet no_cloud_secret() {
  return [](std::string_view) -> core::Result<std::optional<std::string>> {
    ADD_FAILURE() << "cloud secret asked for a non-cloud provider";
    return std::nullopt;
  };
}

TEST(MeetingConnection, KeySourceByProvider) {
  struct Case {
    std::string_view name;
    std::string llm_provider, meeting_llm_provider, meeting_ai_provider;
    std::optional<std::string> groq_entry, openai_entry;
    std::string want_provider, want_key;
  };
  const Case cases[] = {
      {"stored key of the main provider", "groq", "", "", "gk", std::nullopt, "groq", "gk"},
      {"legacy key when the same provider has none stored", "groq", "", "", std::nullopt, std::nullopt, "groq",
       "legacy"},
      {"same provider spelled differently", "groq", "", " GROQ", std::nullopt, std::nullopt, " GROQ", "legacy"},
      {"meeting_ai_provider wins", "groq", "anthropic", "openai", "gk", "ok", "openai", "ok"},
      {"other provider never gets the main legacy key", "groq", "openai", "", "gk", std::nullopt, "openai", ""},
      {"accountless provider gets no stored key", "groq", "bedrock", "", "gk", std::nullopt, "bedrock", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    host::MemoryKeyring keyring;
    if (c.groq_entry) {
      ASSERT_TRUE(keyring.set(settings::kLlmKeyringService, "groq", *c.groq_entry).has_value());
    }
    if (c.openai_entry) {
      ASSERT_TRUE(keyring.set(settings::kLlmKeyringService, "openai", *c.openai_entry).has_value());
    }
    AppSettings s = main_settings();
    s.llm_provider = c.llm_provider;
    s.meeting_llm_provider = c.meeting_llm_provider;
    s.meeting_ai_provider = c.meeting_ai_provider;
    auto conn = meeting_llm_connection_resolve(s, keyring, no_cloud_secret());
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(conn->provider, c.want_provider);
    EXPECT_EQ(conn->api_key, c.want_key);
  }
}

TEST(MeetingConnection, ModelDefaultsAndBaseUrl) {
  host::MemoryKeyring keyring;
  AppSettings s = main_settings();
  s.llm_model = "";
  s.meeting_ai_provider = "anthropic";
  s.cloud_user_email = "a@b.example";
  auto conn = meeting_llm_connection_resolve(s, keyring, no_cloud_secret());
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->model, "claude-haiku-4-5");
  EXPECT_EQ(conn->base_url, "https://main.example/v1");
  EXPECT_EQ(conn->cloud_user_email, "a@b.example");

  s.meeting_llm_model = "pinned";
  conn = meeting_llm_connection_resolve(s, keyring, no_cloud_secret());
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->model, "pinned");
}

TEST(MeetingConnection, CloudUsesSessionSecretOfTheSignedInAccount) {
  host::MemoryKeyring keyring;
  keyring.fail_with(core::Error(core::ErrorKind::Internal, "must not be asked"));
  std::vector<std::string> asked;
  std::optional<std::string> secret = "session-token";
  CloudSecretGet get = [&](std::string_view account) -> core::Result<std::optional<std::string>> {
    asked.emplace_back(account);
    return secret;
  };
  AppSettings s = main_settings();
  s.meeting_ai_provider = "cloud";

  s.cloud_user_email = "  ";
  auto conn = meeting_llm_connection_resolve(s, keyring, get);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->api_key, "");  // never the legacy llm_api_key
  EXPECT_TRUE(asked.empty());

  s.cloud_user_email = "me@example.com";
  conn = meeting_llm_connection_resolve(s, keyring, get);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->api_key, "session-token");
  EXPECT_EQ(asked, std::vector<std::string>{"me@example.com"});

  secret.reset();
  conn = meeting_llm_connection_resolve(s, keyring, get);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->api_key, "");
}

TEST(MeetingConnection, StoreReadErrorIsReportedNotReplacedByLegacyKey) {
  host::MemoryKeyring keyring;
  keyring.fail_with(core::Error(core::ErrorKind::Unavailable, "store locked"));
  AppSettings s = main_settings();  // groq with a legacy key that would otherwise be the fallback
  auto conn = meeting_llm_connection_resolve(s, keyring, no_cloud_secret());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message, "store locked");

  s.meeting_ai_provider = "cloud";
  s.cloud_user_email = "me@example.com";
  CloudSecretGet failing = [](std::string_view) -> core::Result<std::optional<std::string>> {
    return core::fail(core::ErrorKind::Unavailable, "session store locked");
  };
  conn = meeting_llm_connection_resolve(s, keyring, failing);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message, "session store locked");
}

meeting::Meeting meeting_with_language(std::optional<std::string> language) {
  meeting::Meeting m;
  m.meeting_language = std::move(language);
  return m;
}

TEST(MeetingLanguage, MeetingThenSettingThenLanguage) {
  struct Case {
    std::optional<std::string> own;
    std::string setting, language, want;
  };
  const Case cases[] = {
      {" de ", "fr", "en", "de"},
      {"   ", " fr ", "en", "fr"},
      {std::nullopt, "", " en ", " en "},  // the base language is used as stored
      {"", "\t", "es", "es"},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.meeting_language = c.setting;
    s.language = c.language;
    EXPECT_EQ(resolve_meeting_language(meeting_with_language(c.own), s), c.want) << c.want;
  }
}

TEST(SystemAudioMethod, PreferenceAndProbes) {
  struct Case {
    std::string_view preference;
    bool endpoint, process, loopback;
    std::string_view want;
  };
  const Case cases[] = {
      {"process", true, true, true, "wasapi-process-loopback"},
      {"process", true, false, true, "wasapi-endpoint-loopback"},
      {"endpoint", true, true, true, "wasapi-endpoint-loopback"},
      {"endpoint", false, true, true, "wasapi-process-loopback"},
      {"", false, true, false, "wasapi-process-loopback"},
      {"Process", true, true, false, "wasapi-endpoint-loopback"},  // exact match only
      {"endpoint", false, false, true, "loopback"},
      {"process", false, false, false, "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preference) + " -> " + std::string(c.want));
    std::vector<std::string> order;
    SystemAudioProbes probes{
        [&] { order.emplace_back("endpoint"); return c.endpoint; },
        [&] { order.emplace_back("process"); return c.process; },
        [&] { order.emplace_back("loopback"); return c.loopback; },
    };
    EXPECT_EQ(system_audio_method_resolve(c.preference, probes), c.want);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "endpoint");  // both probes always run, endpoint first
    EXPECT_EQ(order[1], "process");
  }
}

TEST(LoopbackInputDevice, MarkerRulesInOrder) {
  const struct {
    const char* name;
    std::optional<std::string_view> rule;
  } cases[] = {
      {"Stereo Mix (Realtek Audio)", "loopback"},
      {"CABLE Output (VB-Audio Virtual Cable)", "virtual"},
      {"BlackHole 2ch", "virtual"},
      {"Loopback Audio", "virtual"},
      {"alsa_output.pci.analog-stereo.monitor", "monitor"},
      {"Virtual Loopback.MONITOR", "monitor"},  // monitor first even with other markers
      {"Microphone (USB)", std::nullopt},
      {"Virtual Microphone (NVIDIA Broadcast)", std::nullopt},  // records the user, not the playback
      {"Monitor of Built-in Audio", std::nullopt},
      {"STEREO MIX", "loopback"},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_marker_rule(c.name), c.rule) << c.name;

  const std::vector<CaptureDeviceInfo> none = {{"1", "Microphone (USB)"}, {"2", "Headset"}};
  auto missing = find_loopback_input_device(none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("No system audio loopback device found. On Windows, enable"));
  const std::vector<CaptureDeviceInfo> two = {
      {"1", "Microphone"}, {"2", "CABLE Output (VB-Audio Virtual Cable)"}, {"3", "Stereo Mix (Realtek Audio)"}};
  EXPECT_EQ(find_loopback_input_device(two)->id, "2");  // the first in list order
}

}  // namespace
}  // namespace quelby::meeting
