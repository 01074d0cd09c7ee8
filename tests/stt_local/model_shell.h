#pragma once
// The model and setup commands through the dispatcher on a running shell:
// the roaming folder (where every model folder lives) and the configuration
// folder in a fresh temp folder, a real settings store whose writes can be
// made to fail, the file-manager stand-in, the hotkey backend and the audio
// device stand-in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_state.h"
#include "commands/dispatch.h"
#include "host/audio.h"
#include "host/file_manager.h"
#include "host/win32.h"
#include "host/keyring.h"
#include "input/hotkey_backend.h"
#include "input/input_state.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "audio/audio_services.h"
#include "stt_local/engine_benchmark.h"
#include "stt_local/diarization_models.h"
#include "stt_local/llm_model_files.h"
#include "stt_local/model_commands.h"
#include "stt_local/parakeet_commands.h"
#include "stt_local/setup_status.h"
#include "stt_local/stt_local_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::stt_local::testing {

// The real settings file, refusing writes while `fail` is set.
class FailingSettingsFiles : public settings::SettingsFiles {
public:
  core::Status write_atomic(const std::filesystem::path& target, std::string_view bytes) override {
    if (fail.load()) return core::fail(core::ErrorKind::Io, "disk full (os error 28)");
    return SettingsFiles::write_atomic(target, bytes);
  }
  std::atomic<bool> fail{false};
};

class ModelShell : public test::RecordingShell {
protected:
  using Json = nlohmann::json;

  void SetUp() override {
    std::filesystem::create_directories(roaming());
    std::filesystem::create_directories(config());
    ::setenv("XDG_CONFIG_HOME", roaming().c_str(), 1);
    ::setenv("QUELBY_CONFIG_DIR", config().c_str(), 1);
    settings::SettingsStoreOptions so;
    so.keyring = std::make_shared<host::MemoryKeyring>();
    so.files = files;
    so.sleep = [](std::chrono::milliseconds) {};
    store = std::make_shared<settings::SettingsStore>(std::move(so));
    input->hotkey_backend = std::make_shared<input::HotkeyBackend>(std::make_shared<host::win32::Desktop>(), nullptr);
    set_microphones({"Desk Mic"});
  }
  void TearDown() override {
    // The commands' threads end before the environment they read changes.
    app_.reset();
    dispatcher.reset();
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("QUELBY_CONFIG_DIR");
  }

  void set_microphones(const std::vector<std::string>& names) {
    host::AudioSystemOptions o;
    for (const auto& n : names) {
      host::AudioDevice d;
      d.id = n;
      d.name = n;
      d.is_default = o.capture_devices.empty();
      d.config = {1, 48000, host::SampleFormat::F32};
      o.capture_devices.push_back(std::move(d));
    }
    audio->devices = std::make_shared<host::AudioSystem>(std::move(o));
  }

  void start_shell() {
    commands::ArmRegistry arms;
    register_model_commands(arms);
    register_setup_status_commands(arms);
    register_parakeet_commands(arms);
    register_engine_benchmark_commands(arms);
    register_diarization_commands(arms);
    register_llm_model_file_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(local).manage(settings).manage(store).manage(file_manager).manage(input).manage(audio).manage(audio_services);
      b.invoke_handler(dispatcher->handler());
    });
  }

  core::Result<std::string> invoke(std::string_view command, const Json& args = Json::object()) {
    return h().invoke(command, args.dump(), "main");
  }
  Json invoke_ok(std::string_view command, const Json& args = Json::object()) {
    auto r = invoke(command, args);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().message);
    return r ? Json::parse(*r) : Json();
  }

  std::vector<Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& [n, p] : events()) out.push_back(n);
    return out;
  }
  bool wait_for(std::string_view name, std::size_t n = 1) {
    return test::eventually([&] { return payloads(name).size() >= n; });
  }

  std::filesystem::path roaming() const { return tmp.path() / "roaming"; }
  std::filesystem::path config() const { return tmp.path() / "config"; }
  std::filesystem::path app_dir() const { return roaming() / "quelby"; }
  std::filesystem::path models() const { return app_dir() / "models"; }
  std::filesystem::path parakeet() const { return models() / "parakeet"; }
  // A model file of `bytes` bytes (sparse: its size is all that is read).
  void put_model(std::string_view id, std::uintmax_t bytes = 3) {
    std::filesystem::create_directories(models());
    const auto p = models() / ("ggml-" + std::string(id) + ".bin");
    test::write_file(p, "");
    std::filesystem::resize_file(p, bytes);
  }
  void put_partial(std::string_view id) {
    std::filesystem::create_directories(models());
    test::write_file(models() / (".ggml-" + std::string(id) + ".bin.part"), "half");
  }
  // The Parakeet model's files, the joiner left out unless `complete`.
  void put_parakeet(bool complete = true) {
    const auto dir = parakeet() / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
    std::filesystem::create_directories(dir);
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}) test::write_file(dir / f, "w");
    if (complete) test::write_file(dir / "joiner.int8.onnx", "w");
  }
  Json settings_file() { return Json::parse(test::read_file(config() / "settings.json")); }

  test::TempDir tmp;
  std::shared_ptr<SttLocalState> local = std::make_shared<SttLocalState>();
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<FailingSettingsFiles> files = std::make_shared<FailingSettingsFiles>();
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<host::FileManager> file_manager = std::make_shared<host::FileManager>();
  std::shared_ptr<input::InputState> input = std::make_shared<input::InputState>();
  std::shared_ptr<audio::AudioState> audio = std::make_shared<audio::AudioState>();
  std::shared_ptr<audio::AudioServices> audio_services = std::make_shared<audio::AudioServices>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

}  // namespace quelby::stt_local::testing
