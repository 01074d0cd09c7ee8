/*
 * Drives command mode end to end, from simulated key presses to the events and pills the
 * application sends back. A test sets the recogniser's answer through transcript and the model's
 * through classify_as, arms the hotkey once, and then calls speak_command as often as it likes.
 * SetUp hands the audio, settings store, account and text services to the host, and the fixture
 * keeps shared pointers to the same objects, so a test can change or read live state.
 * arm_command_hotkey must come before any tap, and classify_as before the speech it is meant to
 * answer.
 */
#pragma once
// Command mode on the simulated desktop: a microphone that plays real speech
// (espeak-ng), a stand-in recogniser answering the test's transcript, the
// fake language-model server classifying it, a settings store in a folder of
// the test's own, the program-starter stand-in and the simulated media
// sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "account/account_services.h"
#include "audio/audio_state.h"
#include "dictation/dictation_desktop.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "dictation/modes/command_mode.h"
#include "dictation/speech_mic.h"
#include "fakes/llm_fake.h"
#include "host/keyring.h"
#include "input/hotkey_backend.h"
#include "llm/llm_services.h"
#include "llm/providers.h"
#include "settings/settings_store.h"
#include "text/text_state.h"

namespace quelby::dictation::test_command {

namespace w = host::win32;

// "open my notes please", spoken once for the whole suite.
inline const std::filesystem::path& command_speech_wav() {
  // Both are built on the first call and live until the program ends, so the speech is rendered
  // once. dir comes first because the file is written into its folder.
  static test::TempDir dir;
  static const std::filesystem::path path = test_speech::espeak_wav(dir.path(), "command", "open my notes please");
  return path;
}

class CommandDesktop : public test_desktop::DictationDesktop {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", config.path().c_str(), 1);
    audio->devices = test_speech::speech_microphone(command_speech_wav());

    settings::SettingsStoreOptions so;
    so.keyring = std::make_shared<host::MemoryKeyring>();
    so.sleep = [](std::chrono::milliseconds) {};
    store = std::make_shared<settings::SettingsStore>(std::move(so));
    auto s = store->settings_snapshot();
    s.stt_backend = "local";
    s.whisper_model = "base";
    s.auto_stop_enabled = false;
    s.hotkey_mode = "toggle";
    s.media_pause_on_record = false;
    s.surrounding_field_enabled = false;
    s.language = "en";
    s.llm_enabled = false;
    s.llm_provider = "openai";
    s.llm_api_key = "sk-test";
    s.llm_model = "gpt-4o-mini";
    s.llm_base_url = fake.base_url();
    s.llm_mode = "smart";
    s.voice_launch_any_installed = false;
    // The same values go to the store and into the live settings, so a later difference between
    // the two comes from the test or the command it runs.
    ASSERT_TRUE(store->save_settings(s));
    settings->value = s;

    // The audio is ignored and transcript is read at call time, so a test can change the
    // recognised words up to the moment of recognition.
    services->cuda_server_transcribe = [this](const stt_local::DecodeOptions&, std::span<const float>,
                                              const std::optional<std::string>&) {
      return std::optional<std::string>(transcript);
    };
    account->ai_route_usable = [](const settings::AppSettings& st) {
      return llm::llm_provider_configured(st.local_llm_base_url, st.llm_provider, st.llm_api_key, st.llm_base_url);
    };
    text->launch_endpoints.google = "https://www.google.com";
    DictationDesktop::SetUp();
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    h().manage(audio);
    h().manage(store);
    h().manage(account);
    h().manage(text);
    h().manage(std::make_shared<llm::LlmServices>(
        llm::LlmServices{llm::LlmClient{*http, llm::ProviderEndpoints::all_at(fake.base_url())}, nullptr, {}}));
    input->held_trigger_vk = backend->held_trigger_vk();
    input->hotkey_backend = backend;
  }
  void TearDown() override {
    // Hotkeys stop first so that no new capture can begin, then a running session gets time to
    // finish before the base fixture is torn down. The outcome of that wait is not checked.
    backend->shutdown();
    (void)test::eventually([&] { return current_capture_mode(h()) == CaptureMode::Idle && !capture_running(h()); });
    DictationDesktop::TearDown();
    ::unsetenv("QUELBY_CONFIG_DIR");
  }

  // The model's classification of whatever is said next.
  void classify_as(const std::string& action, const std::string& value, const std::string& description = "") {
    fake.set_reply(nlohmann::json{{"action", action}, {"value", value}, {"description", description}}.dump());
  }

  // Registers the command hotkey on the simulated desktop.
  void arm_command_hotkey() {
    // Slot 1 is the command hotkey. The wait at the end keeps a tap from arriving before the
    // combination is registered.
    ASSERT_TRUE(backend->hotkey_post_update(1, "Ctrl+Shift+K"));
    ASSERT_TRUE(backend->hotkey_set_slot_enabled(1, true));
    backend->hotkey_backend_start(std::make_shared<HotkeyActionHandler>(h()));
    ASSERT_TRUE(test::eventually([&] { return desktop->registered_hotkeys().size() == 1; }));
  }
  void tap_command_hotkey() {
    desktop->key_down(w::VK_LCONTROL);
    desktop->key_down(w::VK_LSHIFT);
    desktop->key_down('K');
    desktop->key_up('K');
    desktop->key_up(w::VK_LSHIFT);
    desktop->key_up(w::VK_LCONTROL);
  }
  std::size_t buffered() const {
    std::lock_guard lock(audio->capture.buffer->mutex);
    return audio->capture.buffer->value.size();
  }
  // Press, speak a moment, press again; waits until the session has ended.
  void speak_command() {
    // One session sends command-mode twice, true at the start and false at the end, hence before +
    // 2; counting from before lets a test speak several times. The mode going off is not enough,
    // since the pill or error that tells the outcome can come later, so idle, stopped and reported
    // must hold together.
    const auto before = payloads_of("command-mode").size();
    tap_command_hotkey();
    ASSERT_TRUE(test::eventually([&] { return capture_running(h()); }));
    ASSERT_TRUE(test::eventually([&] { return buffered() >= 24000; }));
    tap_command_hotkey();
    ASSERT_TRUE(test::eventually([&] { return payloads_of("command-mode").size() >= before + 2; }));
    ASSERT_TRUE(test::eventually([&] {
      return current_capture_mode(h()) == CaptureMode::Idle && !capture_running(h()) && session_reported();
    }));
  }
  // The session ends with a result, a pre-flight pill or no transcript.
  bool session_reported() {
    // Only the newest pill counts, so a label that has been replaced no longer marks the end,
    // while a recorded transcription-error does whatever the pill says.
    const auto labels = pill_labels();
    return !labels.empty() && (labels.back() == "Command complete" || labels.back() == "Command failed" ||
                               labels.back() == "AI not configured" || !payloads_of("transcription-error").empty());
  }
  std::vector<std::string> results() {
    std::vector<std::string> out;
    for (auto& [n, p] : events()) {
      if (n == "command-result") out.push_back(p.get<std::string>());
    }
    return out;
  }
  settings::AppSettings saved_settings() { return store->load_settings(); }

  test::TempDir config;
  test::FakeLlmServer fake;
  std::string transcript = "open my notes please";
  std::shared_ptr<audio::AudioState> audio = std::make_shared<audio::AudioState>();
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<account::AccountServices> account = std::make_shared<account::AccountServices>();
  std::shared_ptr<text::TextState> text = std::make_shared<text::TextState>();
  std::shared_ptr<input::HotkeyBackend> backend =
      std::make_shared<input::HotkeyBackend>(desktop, std::make_shared<input::HeldTriggerVk>(0));
};

}  // namespace quelby::dictation::test_command
