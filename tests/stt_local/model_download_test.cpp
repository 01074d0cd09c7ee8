// Whisper model downloads through download_whisper_model on a running
// shell, against the fake download host.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fakes/download_host.h"
#include "stt_local/model_shell.h"
#include "stt_local/whisper_download.h"
#include "stt_local/whisper_models.h"
#include "gen_whisper_model/gen_whisper_model.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

// Bytes that differ from position to position, so a piece out of place shows.
std::string dl_model_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// A small but complete generated model (a different one for each seed).
std::string model_body(std::uint64_t seed = 1) {
  tools::WhisperModelSpec spec;
  spec.seed = seed;
  spec.n_state = 16;
  spec.n_head = 1;
  spec.n_audio_ctx = 16;
  spec.n_text_ctx = 16;
  auto bytes = tools::whisper_test_model_bytes(spec);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class ModelDownloadTest : public testing::ModelShell {
protected:
  void SetUp() override {
    ModelShell::SetUp();
    local->whisper_download.base_url = host.base_url();
  }
  static std::string path_of(std::string_view id) { return "/resolve/main/ggml-" + std::string(id) + ".bin"; }
  void download(std::string_view id) {
    auto r = invoke("download_whisper_model", {{"modelName", id}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "null");
  }
  // Waits for the job's one outcome event.
  bool wait_outcome(std::size_t n = 1) {
    return test::eventually([&] {
      return payloads(kModelDownloadCompleteEvent).size() + payloads(kModelDownloadErrorEvent).size() >= n;
    });
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& p : payloads(kModelDownloadErrorEvent)) out.push_back(p.get<std::string>());
    return out;
  }
  std::string url_of(std::string_view id) const { return host.base_url() + path_of(id); }

  test::FakeDownloadHost host;
};

TEST_F(ModelDownloadTest, StreamsTheModelWithProgressThenRenamesIt) {
  const std::string body = model_body();
  host.serve(path_of("tiny.en"), test::HostedFile::of(body));
  start_shell();
  download("tiny.en");
  ASSERT_TRUE(wait_outcome());
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(payloads(kModelDownloadCompleteEvent), std::vector<Json>{"tiny.en"});
  EXPECT_EQ(test::read_file(models() / "ggml-tiny.en.bin"), body);
  EXPECT_FALSE(fs::exists(models() / ".ggml-tiny.en.bin.part"));
  EXPECT_EQ(host.requested(), std::vector<std::string>{path_of("tiny.en")});

  const auto progress = payloads(kModelDownloadProgressEvent);
  ASSERT_GE(progress.size(), 2u);
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p["model"], "tiny.en");
    EXPECT_EQ(p["total"], body.size());
    EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
    last = p["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, body.size());
  EXPECT_EQ(raw_payload(0), R"({"model":"tiny.en","downloaded":)" + progress[0]["downloaded"].dump() +
                                R"(,"total":)" + std::to_string(body.size()) + "}");
  // The complete event comes after the last progress event.
  EXPECT_EQ(names().back(), kModelDownloadCompleteEvent);
  EXPECT_TRUE(invoke_ok("check_model", {{"modelName", "tiny.en"}}).get<bool>());
}

TEST_F(ModelDownloadTest, WithoutALengthTheTotalIsZeroAndTheDownloadCompletes) {
  auto file = test::HostedFile::of(model_body());
  file.send_length = false;
  file.piece = 10'000;
  host.serve(path_of("base"), file);
  start_shell();
  download("base");
  ASSERT_TRUE(wait_outcome());
  EXPECT_TRUE(errors().empty()) << errors().front();
  const auto progress = payloads(kModelDownloadProgressEvent);
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_EQ(p["total"], 0);
  EXPECT_EQ(progress.back()["downloaded"], file.body.size());
  EXPECT_EQ(test::read_file(models() / "ggml-base.bin"), file.body);
}

TEST_F(ModelDownloadTest, FollowsRedirectsAndReplacesAnOldPartialAndModel) {
  const std::string body = model_body();
  test::HostedFile redirect;
  redirect.redirect_to = "/cdn/blob";
  host.serve(path_of("small"), redirect);
  host.serve("/cdn/blob", test::HostedFile::of(body));
  fs::create_directories(models());
  // Leftovers longer than the new body: both must be replaced, not overlaid.
  test::write_file(models() / ".ggml-small.bin.part", std::string(body.size() + 40'000, 'x'));
  test::write_file(models() / "ggml-small.bin", std::string(body.size() + 40'000, 'y'));
  start_shell();
  download("small");
  ASSERT_TRUE(wait_outcome());
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(test::read_file(models() / "ggml-small.bin"), body);
  EXPECT_FALSE(fs::exists(models() / ".ggml-small.bin.part"));
  EXPECT_EQ(host.requests_for("/cdn/blob"), 1u);
}

TEST_F(ModelDownloadTest, ABodyThatIsNoModelIsRefusedBeforeItIsInstalled) {
  host.serve(path_of("tiny"), test::HostedFile::of("<html>Not a model</html>\n"));
  start_shell();
  download("tiny");
  ASSERT_TRUE(wait_outcome());
  EXPECT_EQ(errors(), std::vector<std::string>{"tiny: not a ggml Whisper model (bad magic)"});
  EXPECT_TRUE(payloads(kModelDownloadCompleteEvent).empty());
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin"));
  EXPECT_FALSE(fs::exists(models() / ".ggml-tiny.bin.part"));
  EXPECT_FALSE(invoke_ok("check_model", {{"modelName", "tiny"}}).get<bool>());
}

// A retry the outcome prompts must not be refused as a download in progress.
TEST_F(ModelDownloadTest, TheDownloadHasEndedWhenItsOutcomeIsTold) {
  test::HostedFile refused;
  refused.status = 503;
  refused.body = "Server says: no";
  host.serve(path_of("medium"), refused);
  host.serve(path_of("small"), test::HostedFile::of(model_body()));
  start_shell();
  auto running_when_told = std::make_shared<std::vector<bool>>();
  auto mu = std::make_shared<std::mutex>();
  h().subscribe_emitted([local = local, running_when_told, mu](const host::Event& ev) {
    if (ev.name != kModelDownloadErrorEvent && ev.name != kModelDownloadCompleteEvent) return;
    std::lock_guard lock(*mu);
    running_when_told->push_back(local->whisper_downloads.running(ev.name == kModelDownloadErrorEvent ? "medium" : "small"));
  });
  download("medium");
  download("small");
  ASSERT_TRUE(wait_outcome(2));
  std::lock_guard lock(*mu);
  EXPECT_EQ(*running_when_told, (std::vector<bool>{false, false}));
}

TEST_F(ModelDownloadTest, ErrorStatusesNameTheStandardPhraseAndLeaveNoFile) {
  struct Case {
    int status;
    const char* shown;
  };
  const Case cases[] = {{404, "404 Not Found"}, {503, "503 Service Unavailable"}, {599, "599 <unknown status code>"}};
  start_shell();
  std::size_t n = 0;
  for (const auto& c : cases) {
    test::HostedFile file;
    file.status = c.status;
    file.body = "Server says: no";
    host.serve(path_of("medium"), file);
    download("medium");
    ASSERT_TRUE(wait_outcome(++n));
    EXPECT_EQ(errors().back(), std::string("medium: Download failed: HTTP ") + c.shown + " for model 'medium'");
    EXPECT_FALSE(fs::exists(models() / ".ggml-medium.bin.part")) << c.status;
    EXPECT_FALSE(fs::exists(models() / "ggml-medium.bin")) << c.status;
  }
  // The real host's unknown-path answer.
  download("large-v1");
  ASSERT_TRUE(wait_outcome(++n));
  EXPECT_EQ(errors().back(), "large-v1: Download failed: HTTP 404 Not Found for model 'large-v1'");
  EXPECT_TRUE(payloads(kModelDownloadProgressEvent).empty());
  EXPECT_TRUE(payloads(kModelDownloadCompleteEvent).empty());
}

TEST_F(ModelDownloadTest, ABodyCutShortLeavesThePartialAndNoModel) {
  auto file = test::HostedFile::of(dl_model_bytes(120'000));
  file.cut_after = 40'000;
  host.serve(path_of("base.en"), file);
  start_shell();
  download("base.en");
  ASSERT_TRUE(wait_outcome());
  EXPECT_EQ(errors(), std::vector<std::string>{"base.en: Download read error"});
  EXPECT_FALSE(fs::exists(models() / "ggml-base.en.bin"));
  EXPECT_EQ(test::read_file(models() / ".ggml-base.en.bin.part"), file.body.substr(0, 40'000));
  EXPECT_FALSE(invoke_ok("check_model", {{"modelName", "base.en"}}).get<bool>());
  const auto inventory = invoke_ok("get_model_inventory");
  EXPECT_EQ(inventory.at(3)["name"], "base.en");
  EXPECT_FALSE(inventory.at(3)["downloaded"].get<bool>());
  EXPECT_TRUE(inventory.at(3)["partial_download"].get<bool>());
}

TEST_F(ModelDownloadTest, ABodyThatStopsComingFailsAfterTheReadTimeOut) {
  local->whisper_download.read_timeout = std::chrono::milliseconds(300);
  auto file = test::HostedFile::of(dl_model_bytes(60'000));
  file.hold_after = 20'000;
  host.serve(path_of("tiny"), file);
  start_shell();
  download("tiny");
  ASSERT_TRUE(wait_outcome());
  EXPECT_EQ(errors(), std::vector<std::string>{"tiny: Download read error"});
  EXPECT_EQ(fs::file_size(models() / ".ggml-tiny.bin.part"), 20'000u);
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin"));
}

TEST_F(ModelDownloadTest, AnAnswerThatNeverStartsFailsAsAConnectionError) {
  local->whisper_download.response_timeout = std::chrono::milliseconds(300);
  auto file = test::HostedFile::of("never sent");
  file.hold_head = true;
  host.serve(path_of("tiny"), file);
  start_shell();
  download("tiny");
  ASSERT_TRUE(wait_outcome());
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_TRUE(errors()[0].starts_with("tiny: Failed to connect to " + url_of("tiny") + ": ")) << errors()[0];
  EXPECT_FALSE(fs::exists(models() / ".ggml-tiny.bin.part"));
}

TEST_F(ModelDownloadTest, TheResponseTimeOutDoesNotBoundTheWholeDownload) {
  // The body takes several times the head's time-out; every gap is far
  // below the read time-out.
  local->whisper_download.response_timeout = std::chrono::milliseconds(150);
  local->whisper_download.read_timeout = std::chrono::seconds(10);
  auto file = test::HostedFile::of(model_body());
  file.piece = file.body.size() / 8 + 1;
  file.pause = std::chrono::milliseconds(100);
  host.serve(path_of("tiny"), file);
  start_shell();
  download("tiny");
  ASSERT_TRUE(wait_outcome());
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(test::read_file(models() / "ggml-tiny.bin"), file.body);
}

TEST_F(ModelDownloadTest, AnUnreachableHostIsAConnectionError) {
  // A port that was just free and is now closed.
  std::string closed;
  {
    test::FakeDownloadHost gone;
    closed = gone.base_url();
  }
  local->whisper_download.base_url = closed;
  start_shell();
  download("tiny");
  ASSERT_TRUE(wait_outcome());
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_TRUE(errors()[0].starts_with("tiny: Failed to connect to " + closed + path_of("tiny") + ": ")) << errors()[0];
}

TEST_F(ModelDownloadTest, ASecondDownloadOfTheSameModelIsRefusedWhileTheFirstRuns) {
  auto held = test::HostedFile::of(model_body(1));
  held.hold_after = 10'000;
  host.serve(path_of("tiny"), held);
  host.serve(path_of("base"), test::HostedFile::of(model_body(2)));
  start_shell();
  download("tiny");
  ASSERT_TRUE(host.wait_held(1));
  download("tiny");
  ASSERT_TRUE(wait_for(kModelDownloadErrorEvent));
  EXPECT_EQ(errors(), std::vector<std::string>{"tiny: A download of model 'tiny' is already in progress"});
  EXPECT_EQ(host.requests_for(path_of("tiny")), 1u);
  // Another model downloads side by side.
  download("base");
  ASSERT_TRUE(wait_for(kModelDownloadCompleteEvent));
  EXPECT_EQ(payloads(kModelDownloadCompleteEvent), std::vector<Json>{"base"});

  host.release();
  ASSERT_TRUE(wait_for(kModelDownloadCompleteEvent, 2));
  EXPECT_EQ(test::read_file(models() / "ggml-tiny.bin"), held.body);
  // Once it ended the model can be fetched again.
  ASSERT_TRUE(test::eventually([&] { return !local->whisper_downloads.running("tiny"); }));
  download("tiny");
  ASSERT_TRUE(wait_for(kModelDownloadCompleteEvent, 3));
  EXPECT_EQ(host.requests_for(path_of("tiny")), 2u);
  EXPECT_EQ(errors().size(), 1u);
}

TEST_F(ModelDownloadTest, NamesThatAreNoPlainFileNameOrNoCatalogueModelAreRefused) {
  start_shell();
  for (const char* name : {"", ".", "..", "../tiny", "a/b", "a\\b", "c:tiny", "/etc/passwd"}) {
    for (const char* command : {"download_whisper_model", "delete_whisper_model"}) {
      auto r = invoke(command, {{"modelName", name}});
      ASSERT_FALSE(r) << command << " " << name;
      EXPECT_EQ(r.error().message, std::string("Invalid model name '") + name + "': it must be a plain file name");
    }
  }
  for (const char* name : {"Tiny", "large-v4", "tiny.en.bin", " base"}) {
    auto r = invoke("download_whisper_model", {{"modelName", name}});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, std::string("Unknown Whisper model '") + name + "'");
  }
  auto missing = invoke("download_whisper_model", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(host.requested().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(ModelDownloadTest, FileSystemFailuresEachHaveTheirMessage) {
  host.serve(path_of("tiny"), test::HostedFile::of(dl_model_bytes(30'000)));
  host.serve(path_of("base"), test::HostedFile::of(dl_model_bytes(30'000)));
  const std::string small = model_body();
  host.serve(path_of("small"), test::HostedFile::of(small));
  fs::create_directories(models());
  // The partial file's name is taken by a folder.
  fs::create_directories(models() / ".ggml-tiny.bin.part" / "x");
  // Writes fail as on a full disk.
  fs::create_symlink("/dev/full", models() / ".ggml-base.bin.part");
  // The model's name is taken by a folder that is not empty.
  fs::create_directories(models() / "ggml-small.bin" / "x");
  start_shell();
  download("tiny");
  ASSERT_TRUE(wait_outcome(1));
  download("base");
  ASSERT_TRUE(wait_outcome(2));
  download("small");
  ASSERT_TRUE(wait_outcome(3));
  EXPECT_EQ(errors(), (std::vector<std::string>{"tiny: Failed to create temp file", "base: Failed to write model data",
                                                "small: Failed to finalize model file"}));
  EXPECT_TRUE(payloads(kModelDownloadCompleteEvent).empty());
  // The whole body stays in the partial file for another try.
  EXPECT_EQ(fs::file_size(models() / ".ggml-small.bin.part"), small.size());
}

TEST_F(ModelDownloadTest, AModelsFolderThatCannotBeMadeFailsBeforeAnyRequest) {
  fs::create_directories(app_dir());
  test::write_file(models(), "a file where the folder should be");
  host.serve(path_of("tiny"), test::HostedFile::of("x"));
  start_shell();
  download("tiny");
  ASSERT_TRUE(wait_outcome());
  EXPECT_EQ(errors(), std::vector<std::string>{"tiny: Failed to create models directory"});
  EXPECT_TRUE(host.requested().empty());
}

TEST_F(ModelDownloadTest, AnEmptyBodyIsNoModel) {
  host.serve(path_of("tiny"), test::HostedFile::of(""));
  start_shell();
  download("tiny");
  ASSERT_TRUE(wait_outcome());
  EXPECT_EQ(errors(), std::vector<std::string>{"tiny: Download failed: empty file for model 'tiny'"});
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin"));
}

TEST(WhisperDownloadConfig, TheHubComesFromTheEnvironmentWhenItIsAWebAddress) {
  struct Case {
    const char* value;
    std::string base;
  };
  const Case cases[] = {
      {nullptr, "https://huggingface.co/ggerganov/whisper.cpp"},
      {"", "https://huggingface.co/ggerganov/whisper.cpp"},
      {"http://127.0.0.1:8123/mirror/", "http://127.0.0.1:8123/mirror"},
      {"file:///etc", "https://huggingface.co/ggerganov/whisper.cpp"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("QUELBY_WHISPER_MODEL_BASE_URL", c.value, 1);
    } else {
      ::unsetenv("QUELBY_WHISPER_MODEL_BASE_URL");
    }
    EXPECT_EQ(whisper_download_config_from_environment().base_url, c.base) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QUELBY_WHISPER_MODEL_BASE_URL");
  EXPECT_EQ(whisper_model_download_url("https://huggingface.co/ggerganov/whisper.cpp", "large-v3-turbo"),
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin");
}

}  // namespace
}  // namespace quelby::stt_local
