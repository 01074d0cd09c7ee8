// The model file commands on a running shell: listing, checking, deleting,
// cleaning up and showing the data folder.
#include <gtest/gtest.h>

#include <string>

#include "stt_local/model_shell.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

class ModelCommandsTest : public testing::ModelShell {
protected:
  void set_active(std::string model) {
    std::lock_guard lock(settings->mutex);
    settings->value.whisper_model = std::move(model);
  }
  std::string active() {
    std::lock_guard lock(settings->mutex);
    return settings->value.whisper_model;
  }
  std::string remove(std::string_view id) { return invoke_ok("delete_whisper_model", {{"modelName", id}}).get<std::string>(); }
};

TEST_F(ModelCommandsTest, ListsTheCatalogueAsPairs) {
  start_shell();
  put_model("small");
  const auto list = invoke_ok("list_models");
  ASSERT_EQ(list.size(), whisper_model_catalogue().size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i], (Json::array({whisper_model_catalogue()[i].id, whisper_model_catalogue()[i].caption})));
  }
  EXPECT_EQ(list.front(), (Json::array({"tiny", "~75 MB — fastest, lower accuracy"})));
  EXPECT_EQ(list.back()[0], "large-v3-turbo");
}

TEST_F(ModelCommandsTest, ChecksAndLocatesCatalogueModelsOnly) {
  start_shell();
  put_model("base");
  EXPECT_TRUE(invoke_ok("check_model", {{"modelName", "base"}}).get<bool>());
  EXPECT_FALSE(invoke_ok("check_model", {{"modelName", "small"}}).get<bool>());
  // A file planted under a name outside the catalogue is never looked at.
  test::write_file(models() / "ggml-..bin", "x");
  for (const char* name : {"..", "../quelby/models/ggml-base", "Base", ""}) {
    EXPECT_FALSE(invoke_ok("check_model", {{"modelName", name}}).get<bool>()) << name;
  }
  EXPECT_EQ(invoke_ok("get_model_path", {{"modelName", "medium.en"}}), (models() / "ggml-medium.en.bin").string());
  auto outside = invoke("get_model_path", {{"modelName", "../../x"}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "Unknown Whisper model '../../x'");
  auto mistyped = invoke("check_model", {{"modelName", 3}});
  ASSERT_FALSE(mistyped);
  EXPECT_TRUE(mistyped.error().message.starts_with("invalid args `modelName` for command `check_model`"))
      << mistyped.error().message;
}

TEST_F(ModelCommandsTest, DeletingTheActiveModelPicksAReplacement) {
  struct Case {
    std::vector<std::string> files;  // besides the one deleted
    std::string active;
    std::string deleted;
    std::string after;
    std::string message;
    bool saved;
  };
  const Case cases[] = {
      {{"tiny"}, "small", "small", "tiny", "Removed 'small'. Active model switched to 'tiny'.", true},
      {{"tiny", "base", "large-v2"}, "small", "small", "base", "Removed 'small'. Active model switched to 'base'.", true},
      {{"medium", "large-v2"}, "small", "small", "medium", "Removed 'small'. Active model switched to 'medium'.", true},
      {{}, "small", "small", "base", "Removed 'small'. Active model switched to 'base'.", true},
      // Nothing else is downloaded: the value stays, yet the settings are saved.
      {{}, "base", "base", "base", "Removed 'base'.", true},
      // Not the active model: the settings are left alone.
      {{"base"}, "base", "tiny", "base", "Removed 'tiny'.", false},
  };
  start_shell();
  for (const auto& c : cases) {
    fs::remove_all(models());
    fs::remove_all(config() / "settings.json");
    clear();
    for (const auto& f : c.files) put_model(f);
    put_model(c.deleted);
    set_active(c.active);
    EXPECT_EQ(remove(c.deleted), c.message);
    EXPECT_FALSE(fs::exists(models() / ("ggml-" + c.deleted + ".bin")));
    EXPECT_EQ(active(), c.after) << c.message;
    const std::vector<std::string> expected_events =
        c.saved ? std::vector<std::string>{"settings-changed", "model-removed"} : std::vector<std::string>{"model-removed"};
    EXPECT_EQ(names(), expected_events) << c.message;
    EXPECT_EQ(payloads("model-removed"), std::vector<Json>{c.deleted});
    if (c.saved) {
      EXPECT_TRUE(payloads("settings-changed").at(0).is_null());
      EXPECT_EQ(settings_file()["whisper_model"], c.after) << c.message;
    } else {
      EXPECT_FALSE(fs::exists(config() / "settings.json"));
    }
  }
}

TEST_F(ModelCommandsTest, DeletingAPartialOnlyOrNothing) {
  start_shell();
  put_partial("medium");
  EXPECT_EQ(remove("medium"), "Removed 'medium'.");
  EXPECT_FALSE(fs::exists(models() / ".ggml-medium.bin.part"));
  EXPECT_EQ(payloads("model-removed"), std::vector<Json>{"medium"});
  clear();
  EXPECT_EQ(remove("medium"), "No model files found for 'medium'.");
  EXPECT_TRUE(events().empty());
}

TEST_F(ModelCommandsTest, DeletingReleasesTheLoadedContextOfThatModelOnly) {
  int dummy = 0;
  std::atomic<int> freed{0};
  const auto make_context = [&] {
    return WhisperContextRef(reinterpret_cast<whisper_context*>(&dummy), [&](whisper_context*) { ++freed; });
  };
  {
    std::lock_guard lock(local->whisper_context_cache->mutex);
    local->whisper_context_cache->value.model_id = "base";
    local->whisper_context_cache->value.context = make_context();
  }
  start_shell();
  put_model("small");
  put_model("base");
  remove("small");
  EXPECT_EQ(freed.load(), 0);
  EXPECT_EQ(local->whisper_context_cache->get().model_id, "base");
  remove("base");
  EXPECT_EQ(freed.load(), 1);
  EXPECT_FALSE(local->whisper_context_cache->get().model_id);
  EXPECT_FALSE(local->whisper_context_cache->get().context);
}

TEST_F(ModelCommandsTest, ASaveFailureFailsTheDeleteWithoutEvents) {
  start_shell();
  put_model("small");
  put_model("tiny");
  set_active("small");
  files->fail = true;
  auto r = invoke("delete_whisper_model", {{"modelName", "small"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "disk full (os error 28)");
  EXPECT_TRUE(events().empty());
  // The file is gone and the running value moved on.
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin"));
  EXPECT_EQ(active(), "tiny");
}

TEST_F(ModelCommandsTest, FilesThatCannotBeDeletedStopTheDelete) {
  start_shell();
  set_active("small");
  // A model "file" that is a folder with something in it.
  fs::create_directories(models() / "ggml-small.bin" / "inside");
  auto r = invoke("delete_whisper_model", {{"modelName", "small"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to delete model file '" + (models() / "ggml-small.bin").string() + "'");
  fs::remove_all(models() / "ggml-small.bin");
  put_model("small");
  fs::create_directories(models() / ".ggml-small.bin.part" / "inside");
  r = invoke("delete_whisper_model", {{"modelName", "small"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Failed to delete partial model file '" + (models() / ".ggml-small.bin.part").string() + "'");
  // The model file deleted first stays deleted; nothing else changed.
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin"));
  EXPECT_EQ(active(), "small");
  EXPECT_TRUE(events().empty());
}

TEST_F(ModelCommandsTest, PartialCleanUpCountsInItsMessage) {
  start_shell();
  EXPECT_EQ(invoke_ok("cleanup_whisper_model_artifacts"), "No partial model downloads needed cleanup.");
  put_partial("tiny");
  EXPECT_EQ(invoke_ok("cleanup_whisper_model_artifacts"), "Removed 1 partial model download.");
  for (const char* id : {"tiny", "base", "large-v3"}) put_partial(id);
  put_model("base");
  EXPECT_EQ(invoke_ok("cleanup_whisper_model_artifacts"), "Removed 3 partial model downloads.");
  EXPECT_TRUE(fs::exists(models() / "ggml-base.bin"));
  fs::remove_all(models());
  test::write_file(models(), "not a folder");
  auto r = invoke("cleanup_whisper_model_artifacts");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to read " + models().string());
}

TEST_F(ModelCommandsTest, CleanUpRemovesPartialsAndAnInstalledParakeetModel) {
  {
    std::lock_guard lock(settings->mutex);
    settings->value.stt_backend = "parakeet";
  }
  start_shell();
  put_partial("tiny");
  put_partial("small");
  put_parakeet();
  const auto r = invoke("cleanup_model");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, R"({"whisper_partials_removed":2,"parakeet_removed":true,)"
                      R"("message":"Removed 2 partial Whisper download(s). Removed Parakeet model."})");
  EXPECT_FALSE(fs::exists(parakeet()));
  EXPECT_EQ(settings->value.stt_backend, "whisper");
  EXPECT_EQ(settings_file()["stt_backend"], "whisper");
  EXPECT_EQ(names(), std::vector<std::string>{"settings-changed"});
}

TEST_F(ModelCommandsTest, CleanUpCases) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string backend;
    std::string message;
    bool parakeet_removed;
    bool folder_after;
  };
  const Case cases[] = {
      {"nothing", [] {}, "parakeet", "Nothing to clean up.", false, false},
      {"incomplete Parakeet folder", [&] { put_parakeet(false); }, "parakeet", "Nothing to clean up.", false, true},
      {"unknown Parakeet model id",
       [&] {
         put_parakeet();
         std::lock_guard lock(settings->mutex);
         settings->value.parakeet_model = "parakeet-tdt-0.6b-v2";
       },
       "parakeet", "Nothing to clean up.", false, true},
      {"Whisper engine", [&] { put_parakeet(); }, "whisper", "Removed Parakeet model.", true, false},
      {"one partial", [&] { put_partial("base"); }, "cloud", "Removed 1 partial Whisper download(s).", false, false},
  };
  start_shell();
  for (const auto& c : cases) {
    fs::remove_all(models());
    fs::create_directories(models());
    clear();
    {
      std::lock_guard lock(settings->mutex);
      settings->value.parakeet_model = "parakeet-tdt-0.6b-v3";
      settings->value.stt_backend = c.backend;
    }
    c.arrange();
    const auto r = invoke_ok("cleanup_model");
    EXPECT_EQ(r["message"], c.message) << c.name;
    EXPECT_EQ(r["parakeet_removed"], c.parakeet_removed) << c.name;
    EXPECT_EQ(fs::exists(parakeet()), c.folder_after) << c.name;
    // Only a change away from Parakeet is saved and announced.
    EXPECT_EQ(settings->value.stt_backend, c.backend) << c.name;
    EXPECT_TRUE(events().empty()) << c.name;
  }
}

TEST_F(ModelCommandsTest, CleanUpIgnoresASaveFailure) {
  {
    std::lock_guard lock(settings->mutex);
    settings->value.stt_backend = "parakeet";
  }
  start_shell();
  put_parakeet();
  files->fail = true;
  const auto r = invoke_ok("cleanup_model");
  EXPECT_EQ(r["message"], "Removed Parakeet model.");
  EXPECT_EQ(settings->value.stt_backend, "whisper");
  EXPECT_EQ(names(), std::vector<std::string>{"settings-changed"});
}

TEST_F(ModelCommandsTest, OpensTheApplicationDataFolder) {
  ::setenv("QUELBY_CONFIG_DIR", (tmp.path() / "elsewhere").c_str(), 1);
  start_shell();
  EXPECT_TRUE(invoke_ok("open_model_cache_folder").is_null());
  EXPECT_TRUE(fs::is_directory(app_dir()));
  EXPECT_EQ(file_manager->opened_folders(), std::vector<fs::path>{app_dir()});

  file_manager->inject_start_failure("The system cannot find the file specified. (os error 2)");
  auto r = invoke("open_model_cache_folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "explorer failed: The system cannot find the file specified. (os error 2)");
  file_manager->inject_start_failure(std::nullopt);

  fs::remove_all(app_dir());
  test::write_file(app_dir(), "a file where the folder should be");
  r = invoke("open_model_cache_folder");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Cache folder does not exist and could not be created: "))
      << r.error().message;
  EXPECT_EQ(file_manager->opened_folders().size(), 1u);
}

}  // namespace
}  // namespace quelby::stt_local
