#pragma once
// A running shell with the dictation's state on the simulated desktop (its
// input layer managed too), a history folder of the test's own and a fake
// cloud service on 127.0.0.1.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/http.h"
#include "core/process.h"
#include "host/audio.h"
#include "host/keyring.h"
#include "dictation/dictation_state.h"
#include "dictation/dictation_services.h"
#include "fakes/http_fake.h"
#include "host/win32.h"
#include "input/app_classifier.h"
#include "input/foreground_elevation.h"
#include "input/input_state.h"
#include "input/text_injector.h"
#include "settings/settings_state.h"
#include "dictation/simulated_desktop.h"
#include "dictation/speech_mic.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::dictation::test_desktop {


// The default microphone playing `words` as espeak-ng speaks them (made once
// per text), four times faster than real time.
inline std::shared_ptr<host::AudioSystem> spoken_microphone(const std::string& words) {
  static test::TempDir dir;
  static std::mutex made_mu;
  static std::map<std::string, std::filesystem::path> made;
  std::filesystem::path wav;
  {
    std::lock_guard lock(made_mu);
    auto& path = made[words];
    if (path.empty()) path = test_speech::espeak_wav(dir.path(), "speech" + std::to_string(made.size()), words);
    wav = path;
  }
  return test_speech::speech_microphone(wav);
}

class DictationDesktop : public test::RecordingShell, protected SimulatedDesktop {
protected:
  void SetUp() override {
    services->config_dir = dir.path();
    cloud.respond("POST", "/api/telemetry/dictation-observation", 200, "{}");
    start([&](host::ShellBuilder& b) {
      b.manage(settings);
      b.manage(input);
      b.manage(dictation);
      b.manage(services);
      b.manage(std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud.base_url()}));
      b.manage(secrets);
      if (extra_setup) extra_setup(b);
    });
  }
  void TearDown() override { desktop->shutdown(); }

  // The labels of the pill states sent.
  std::vector<std::string> pill_labels() {
    std::vector<std::string> out;
    for (auto& [n, p] : events()) {
      if (n == "overlay-state") out.push_back(p.value("label", ""));
    }
    return out;
  }
  std::vector<std::string> payloads_of(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [n, p] : events()) {
      if (n == name) out.push_back(p.dump());
    }
    return out;
  }
  template <class T>
  std::vector<T> locked(const std::vector<T>& v) {
    std::lock_guard lock(mu);
    return v;
  }

  test::TempDir dir;
  test::FakeHttpServer cloud;
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<DictationState> dictation = std::make_shared<DictationState>();
  std::shared_ptr<DictationServices> services = std::make_shared<DictationServices>();

  std::mutex mu;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<account::CloudSecretStore> secrets = std::make_shared<account::CloudSecretStore>(keyring);
  // More for the shell, set before SetUp runs (an invoke handler, ...).
  std::function<void(host::ShellBuilder&)> extra_setup;
};

}  // namespace quelby::dictation::test_desktop
