// get_setup_status, get_model_inventory and get_model_health on a running
// shell.
#include <gtest/gtest.h>

#include <string>

#include "stt_local/model_shell.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

class SetupStatusTest : public testing::ModelShell {
protected:
  // Takes the settings lock because it is also called while the shell is running. The default
  // "base" is the model whose file the hint test puts on disk.
  void configure(std::string backend, std::string email, std::string whisper = "base") {
    std::lock_guard lock(settings->mutex);
    settings->value.stt_backend = std::move(backend);
    settings->value.cloud_user_email = std::move(email);
    settings->value.whisper_model = std::move(whisper);
  }
};

TEST_F(SetupStatusTest, ReportsEveryFieldInOrder) {
  {
    // The enclosing block releases the lock before the shell starts, so the mutex is free when the
    // settings are read.
    std::lock_guard lock(settings->mutex);
    settings->value.stt_backend = "whisper";
    settings->value.whisper_model = "small";
    settings->value.onboarding_completed_at = "2025-04-01T10:00:00.000Z";
  }
  put_model("small");
  start_shell();
  auto r = invoke("get_setup_status");
  ASSERT_TRUE(r) << r.error().message;
  // Compared as raw text, because parsed JSON would not show a change in the order of the keys.
  EXPECT_EQ(*r, R"({"mic_available":true,"hotkey_registered":true,"model_downloaded":true,)"
                R"("whisper_downloaded":true,"parakeet_downloaded":false,"active_model":"small",)"
                R"("active_parakeet_model":"parakeet-tdt-0.6b-v3","stt_backend":"whisper","cloud_signed_in":false,)"
                R"("onboarding_completed":true,"onboarding_completed_at":"2025-04-01T10:00:00.000Z","recovery_hint":""})");
}

TEST_F(SetupStatusTest, TheFirstProblemGivesTheHint) {
  const std::string mic = "No microphone found. Connect a microphone and restart the app.";
  const std::string cloud = "Sign in to your cloud account to enable cloud transcription.";
  const std::string parakeet_hint = "Parakeet model not downloaded. Go to Settings → Models to download it.";
  const std::string whisper_hint = "Whisper model not downloaded. Go to Settings → Models to download it.";
  struct Case {
    bool mics;
    std::string backend;
    std::string email;
    bool whisper_file;
    bool parakeet_files;
    bool model_downloaded;
    std::string hint;
  };
  // What model_downloaded means depends on the backend: for "cloud" it follows the sign-in, for
  // "parakeet" the Parakeet files, and for any other name the Whisper file. So a signed-out cloud
  // user with both models on disk gets false, and a signed-in one with neither gets true. The
  // microphone affects only the hint, not this value.
  const Case cases[] = {
      // No microphone comes first, whatever the engine state.
      {false, "whisper", "", true, true, true, mic},
      {false, "cloud", "", false, false, false, mic},
      // Cloud without an account asks for sign-in even with models on disk.
      {true, "cloud", "", true, true, false, cloud},
      {true, "cloud", "a@b.c", false, false, true, ""},
      {true, "parakeet", "", true, false, false, parakeet_hint},
      {true, "parakeet", "", false, true, true, ""},
      {true, "whisper", "a@b.c", false, true, false, whisper_hint},
      {true, "whisper", "", true, false, true, ""},
      // Engine names are compared exactly: no hint, the Whisper file decides.
      {true, "Whisper", "", false, false, false, ""},
      {true, "local", "", true, false, true, ""},
  };
  // One shell serves all the rows, so each status must reflect the disk, the microphones and the
  // settings at the time of the call, not at start-up.
  start_shell();
  for (const auto& c : cases) {
    const std::string label = c.backend + (c.mics ? " mic" : " no-mic") + (c.whisper_file ? " w" : "") +
                              (c.parakeet_files ? " p" : "") + (c.email.empty() ? "" : " signed-in");
    // Clears both kinds of model, so each row starts with nothing downloaded and adds only the
    // files it names.
    fs::remove_all(models());
    set_microphones(c.mics ? std::vector<std::string>{"Desk Mic", "Headset"} : std::vector<std::string>{});
    configure(c.backend, c.email);
    if (c.whisper_file) put_model("base");
    if (c.parakeet_files) put_parakeet();
    // The reply is parsed here, so single fields can be checked under the row's label.
    const auto s = invoke_ok("get_setup_status");
    EXPECT_EQ(s["mic_available"], c.mics) << label;
    EXPECT_EQ(s["whisper_downloaded"], c.whisper_file) << label;
    EXPECT_EQ(s["parakeet_downloaded"], c.parakeet_files) << label;
    EXPECT_EQ(s["model_downloaded"], c.model_downloaded) << label;
    EXPECT_EQ(s["cloud_signed_in"], !c.email.empty()) << label;
    EXPECT_EQ(s["recovery_hint"], c.hint) << label;
  }
}

TEST_F(SetupStatusTest, IdsThatMapToNoModelAreNotDownloaded) {
  // A synced record may carry anything: a path-like id finds no file.
  fs::create_directories(models());
  // This is the name that the id "." would give if it were placed between "ggml-" and ".bin"
  // unchecked. The file exists, so a false result shows that the id itself was turned down.
  test::write_file(models() / "ggml-..bin", "x");
  put_parakeet();
  {
    std::lock_guard lock(settings->mutex);
    settings->value.stt_backend = "parakeet";
    settings->value.whisper_model = ".";
    // The Parakeet files are on disk, so only the upper-case spelling of the id keeps the model
    // from counting as downloaded.
    settings->value.parakeet_model = "PARAKEET-TDT-0.6B-V3";
  }
  start_shell();
  const auto s = invoke_ok("get_setup_status");
  EXPECT_FALSE(s["whisper_downloaded"].get<bool>());
  EXPECT_FALSE(s["parakeet_downloaded"].get<bool>());
  // The stored id is reported as it stands, even though it matches no model.
  EXPECT_EQ(s["active_parakeet_model"], "PARAKEET-TDT-0.6B-V3");
  EXPECT_EQ(s["recovery_hint"], "Parakeet model not downloaded. Go to Settings → Models to download it.");
}

TEST_F(SetupStatusTest, AWhisperModelOutsideTheCatalogueIsNamedInTheHint) {
  {
    std::lock_guard lock(settings->mutex);
    settings->value.stt_backend = "whisper";
    settings->value.whisper_model = "large-v9";
  }
  start_shell();
  const auto s = invoke_ok("get_setup_status");
  EXPECT_FALSE(s["whisper_downloaded"].get<bool>());
  // An unknown id gets a hint of its own, because telling the user to download a model that is not
  // offered would lead nowhere.
  EXPECT_EQ(s["recovery_hint"], "Unknown Whisper model 'large-v9'. Go to Settings → Models to choose one.");
}

TEST_F(SetupStatusTest, WithoutAHotkeyBackendNothingIsRegistered) {
  // Has to come before start_shell, so that the shell comes up without a backend to register with.
  input->hotkey_backend.reset();
  start_shell();
  EXPECT_FALSE(invoke_ok("get_setup_status")["hotkey_registered"].get<bool>());
}

TEST_F(SetupStatusTest, InventoryIsTheCatalogueWithItsFiles) {
  // 4096 bytes is far below the size that the health check asks for, yet the inventory still lists
  // the model as downloaded with its actual size.
  put_model("large-v3", 4096);
  start_shell();
  const auto inv = invoke_ok("get_model_inventory");
  // The count does not depend on the disk: one model file is present and twelve entries are
  // listed, the missing ones with a null size.
  ASSERT_EQ(inv.size(), 12u);
  EXPECT_EQ(inv[0]["name"], "tiny");
  EXPECT_EQ(inv[10]["name"], "large-v3");
  EXPECT_TRUE(inv[10]["downloaded"].get<bool>());
  EXPECT_EQ(inv[10]["size_bytes"], 4096);
  EXPECT_TRUE(inv[0]["size_bytes"].is_null());
}

TEST_F(SetupStatusTest, HealthNeedsMoreThanTenMillionBytes) {
  start_shell();
  struct Case {
    std::optional<std::uintmax_t> bytes;
    bool healthy;
  };
  // The limit is exclusive: 10,000,000 bytes is still unhealthy and one byte more is healthy. A
  // missing file and an empty one are both unhealthy with size 0, and differ only in "exists".
  const Case cases[] = {{std::nullopt, false}, {0, false}, {10'000'000, false}, {10'000'001, true}};
  for (const auto& c : cases) {
    fs::remove_all(models());
    if (c.bytes) put_model("medium", *c.bytes);
    auto r = invoke("get_model_health", {{"modelName", "medium"}});
    ASSERT_TRUE(r) << r.error().message;
    const std::string label = c.bytes ? std::to_string(*c.bytes) : "missing";
    // A missing file gives size 0 here, not the null of the inventory, and its expected path is
    // reported all the same. The path goes into the expected text unescaped, so it must hold no
    // character that JSON would escape.
    EXPECT_EQ(*r, R"({"model":"medium","exists":)" + std::string(c.bytes ? "true" : "false") +
                      R"(,"size_bytes":)" + std::to_string(c.bytes.value_or(0)) + R"(,"healthy":)" +
                      (c.healthy ? "true" : "false") + R"(,"path":")" + (models() / "ggml-medium.bin").string() +
                      R"("})")
        << label;
  }
}

TEST_F(SetupStatusTest, HealthOfAnIdOutsideTheCatalogueIsRefused) {
  fs::create_directories(roaming() / "quelby");
  // A real file stands outside the model folder, so the refusals below do not come merely from
  // there being nothing to find.
  test::write_file(roaming() / "ggml-x.bin", std::string(100, 'x'));
  start_shell();
  // "BASE" differs from a catalogue id only in case and is refused like the rest. The request
  // fails outright instead of answering with "exists" set to false, and the error repeats the id
  // as given.
  for (const char* id : {"../../ggml-x", "x", "", "BASE"}) {
    auto r = invoke("get_model_health", {{"modelName", id}});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, std::string("Unknown Whisper model '") + id + "'");
  }
}

}  // namespace
}  // namespace quelby::stt_local
