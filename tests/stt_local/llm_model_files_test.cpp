// The local language-model files through their commands on a running
// shell: the server program search, the listing, and the download of one
// model file from the fake download host on a thread of its own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/download_host.h"
#include "stt_local/llm_model_files.h"
#include "stt_local/model_shell.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLlmId = "qwen3.5-2b-q4_k_m";
constexpr const char* kLlmFile = "Qwen_Qwen3.5-2B-Q4_K_M.gguf";
const std::string kLlmPath = "/bartowski/Qwen_Qwen3.5-2B-GGUF/resolve/main/Qwen_Qwen3.5-2B-Q4_K_M.gguf";

// One reply of an invocation made without waiting for it.
struct LlmReply {
  void set(core::Result<std::string> r) {
    std::lock_guard lock(mu);
    value = std::move(r);
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::kWaitLimit, [&] { return value.has_value(); });
  }
  bool arrived() {
    std::lock_guard lock(mu);
    return value.has_value();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Result<std::string>> value;
};

class LocalLlmFilesTest : public testing::ModelShell {
protected:
  void SetUp() override {
    ModelShell::SetUp();
    local->llm_download.hub = host.base_url();
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    fs::create_directories(path_dir());
    ::setenv("PATH", path_dir().c_str(), 1);
    ::unsetenv("QUELBY_LLAMA_SERVER");
  }
  void TearDown() override {
    ModelShell::TearDown();
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("QUELBY_LLAMA_SERVER");
  }
  fs::path llm_dir() const { return app_dir() / "llm-models"; }
  fs::path path_dir() const { return tmp.path() / "path-bin"; }
  Json model_entry(const Json& list, std::string_view id) {
    for (const auto& m : list)
      if (m["id"] == id) return m;
    ADD_FAILURE() << "no model " << id;
    return Json();
  }

  test::FakeDownloadHost host;
  std::string saved_path;
};

TEST_F(LocalLlmFilesTest, StatusWithoutAServerProgram) {
  start_shell();
  const Json s = invoke_ok("get_local_llm_status");
  EXPECT_EQ(s.dump(), Json::parse(R"({"models_dir":")" + llm_dir().string() +
                                  R"(","llama_server_path":null,"llama_server_available":false,)"
                                  R"("gpu_backend":"cpu","gpu_available":false,"downloaded_count":0})")
                          .dump());
  EXPECT_TRUE(fs::is_directory(llm_dir()));
}

// Which candidate the search settles on, given what exists where.
struct ServerCase {
  const char* name;
  bool env_is_file;    // QUELBY_LLAMA_SERVER names a file (else a folder)
  bool in_bin;         // bin/llama-server.exe in the application folder
  bool in_path;        // a file of that name in the PATH folder
  bool path_is_folder; // ... or a folder of that name there
  const char* expected;  // "env", "bin", "path" or "" for none
};

class LlamaServerSearchTest : public LocalLlmFilesTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(LlamaServerSearchTest, FirstRegularFileWins) {
  const auto& c = GetParam();
  const fs::path env = tmp.path() / "custom" / "llama-server";
  fs::create_directories(env.parent_path());
  fs::create_directories(app_dir() / "bin");
  if (c.env_is_file) {
    test::write_file(env, "elf");
  } else {
    fs::create_directories(env);
  }
  ::setenv("QUELBY_LLAMA_SERVER", env.c_str(), 1);
  const fs::path bin = app_dir() / "bin" / "llama-server.exe";
  if (c.in_bin) test::write_file(bin, "elf");
  const fs::path on_path = path_dir() / "llama-server.exe";
  if (c.in_path) test::write_file(on_path, "elf");
  if (c.path_is_folder) fs::create_directories(on_path);
  start_shell();
  const Json s = invoke_ok("get_local_llm_status");
  const std::string want = c.expected;
  if (want.empty()) {
    EXPECT_TRUE(s["llama_server_path"].is_null()) << s;
    EXPECT_FALSE(s["llama_server_available"]);
    return;
  }
  const fs::path expected = want == "env" ? env : want == "bin" ? bin : on_path;
  EXPECT_EQ(s["llama_server_path"], expected.string());
  EXPECT_TRUE(s["llama_server_available"]);
}

INSTANTIATE_TEST_SUITE_P(Cases, LlamaServerSearchTest,
                         ::testing::Values(ServerCase{"EnvFile", true, true, true, false, "env"},
                                           ServerCase{"EnvFolderFallsToBin", false, true, true, false, "bin"},
                                           ServerCase{"EnvFolderFallsToPath", false, false, true, false, "path"},
                                           ServerCase{"FolderOnPathIsNoProgram", false, false, false, true, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalLlmFilesTest, ListingShowsFileStateAndTheHubLocation) {
  fs::create_directories(llm_dir());
  test::write_file(llm_dir() / kLlmFile, "gguf");
  test::write_file(llm_dir() / "Qwen3-8B-Q4_K_M.gguf.part", "not the partial name");
  test::write_file(llm_dir() / ".Qwen_Qwen3.5-4B-Q4_K_M.gguf.part", "half");
  start_shell();
  const Json list = invoke_ok("list_local_llm_models");
  ASSERT_TRUE(list.is_array());
  const Json two = model_entry(list, kLlmId);
  EXPECT_TRUE(two["downloaded"]);
  EXPECT_FALSE(two["partial_download"]);
  EXPECT_EQ(two["download_url"], host.base_url() + kLlmPath);
  EXPECT_EQ(two["path"], (llm_dir() / kLlmFile).string());
  const Json four = model_entry(list, "qwen3.5-4b-q4_k_m");
  EXPECT_FALSE(four["downloaded"]);
  EXPECT_TRUE(four["partial_download"]);
  EXPECT_FALSE(model_entry(list, "qwen3-8b-q4_k_m")["partial_download"]);
  EXPECT_EQ(invoke_ok("get_local_llm_status")["downloaded_count"], 1);
}

TEST_F(LocalLlmFilesTest, DownloadRunsOffTheDispatchingThreadAndAnswersTheFreshStatus) {
  auto file = test::HostedFile::of(std::string(150'000, 'G'));
  file.hold_head = true;
  host.serve(kLlmPath, file);
  start_shell();
  LlmReply reply;
  h().invoke_async("download_local_llm_model", {false, Json{{"modelId", kLlmId}}.dump()}, "main",
                   [&](core::Result<std::string> r) { reply.set(std::move(r)); });
  // The dispatching call has returned while the host still holds the answer.
  ASSERT_TRUE(host.wait_held(1));
  EXPECT_FALSE(reply.arrived());
  // And the dispatcher serves other commands meanwhile.
  EXPECT_EQ(invoke_ok("get_local_llm_status")["downloaded_count"], 0);
  host.release();
  ASSERT_TRUE(reply.wait());
  ASSERT_TRUE(*reply.value) << reply.value->error().message;
  const Json status = Json::parse(**reply.value);
  EXPECT_EQ(status["id"], kLlmId);
  EXPECT_TRUE(status["downloaded"]);
  EXPECT_FALSE(status["partial_download"]);
  EXPECT_EQ(test::read_file(llm_dir() / kLlmFile), std::string(150'000, 'G'));
  EXPECT_FALSE(fs::exists(llm_dir() / (std::string(".") + kLlmFile + ".part")));

  // Present now: answered without asking the host again.
  EXPECT_TRUE(invoke_ok("download_local_llm_model", {{"modelId", kLlmId}})["downloaded"]);
  EXPECT_EQ(host.requests_for(kLlmPath), 1u);
}

TEST_F(LocalLlmFilesTest, UnknownModelFailsWithoutTouchingAnything) {
  start_shell();
  auto r = invoke("download_local_llm_model", {{"modelId", "../../etc/passwd"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unknown local LLM model: ../../etc/passwd");
  EXPECT_TRUE(host.requested().empty());
  EXPECT_TRUE(!fs::exists(llm_dir()) || fs::is_empty(llm_dir()));
}

TEST_F(LocalLlmFilesTest, HttpFailureNamesStatusAndModel) {
  auto file = test::HostedFile::of("missing");
  file.status = 404;
  host.serve(kLlmPath, file);
  start_shell();
  auto r = invoke("download_local_llm_model", {{"modelId", kLlmId}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::string("Download failed: HTTP 404 Not Found for ") + kLlmId);
  EXPECT_FALSE(fs::exists(llm_dir() / kLlmFile));
}

TEST_F(LocalLlmFilesTest, EachReadHasItsOwnTimeLimitAndThePartialFileStays) {
  auto file = test::HostedFile::of(std::string(100'000, 'G'));
  file.hold_after = 30'000;
  file.piece = 10'000;
  host.serve(kLlmPath, file);
  local->llm_download.read_timeout = std::chrono::milliseconds(300);
  start_shell();
  auto r = invoke("download_local_llm_model", {{"modelId", kLlmId}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  host.release();
  EXPECT_FALSE(fs::exists(llm_dir() / kLlmFile));
  EXPECT_TRUE(model_entry(invoke_ok("list_local_llm_models"), kLlmId)["partial_download"]);
}

TEST_F(LocalLlmFilesTest, AnswerThatNeverStartsFailsAsNotSent) {
  auto file = test::HostedFile::of("x");
  file.hold_head = true;
  host.serve(kLlmPath, file);
  local->llm_download.response_timeout = std::chrono::milliseconds(200);
  start_shell();
  auto r = invoke("download_local_llm_model", {{"modelId", kLlmId}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to download " + host.base_url() + kLlmPath);
  host.release();
}

TEST_F(LocalLlmFilesTest, UnwritableModelsFolderIsAClearError) {
  fs::create_directories(app_dir());
  test::write_file(llm_dir(), "not a folder");
  host.serve(kLlmPath, test::HostedFile::of("gguf"));
  start_shell();
  auto r = invoke("download_local_llm_model", {{"modelId", kLlmId}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to create local LLM models directory");
  EXPECT_TRUE(host.requested().empty());
}

}  // namespace
}  // namespace quelby::stt_local

namespace quelby::stt_local {
namespace {

TEST_F(LocalLlmFilesTest, DeletingAModelRemovesItsFileAndItsPartialDownload) {
  start_shell();
  EXPECT_EQ(invoke("delete_local_llm_model", {{"modelId", "no-such-model"}}).error().message,
            "Unknown local LLM model: no-such-model");
  EXPECT_EQ(invoke_ok("delete_local_llm_model", {{"modelId", kLlmId}}), false);  // never downloaded
  fs::create_directories(llm_dir());
  const auto partial = llm_dir() / (std::string(".") + kLlmFile + ".part");
  { std::ofstream(partial) << "half"; }
  EXPECT_EQ(invoke_ok("delete_local_llm_model", {{"modelId", kLlmId}}), true);
  EXPECT_FALSE(fs::exists(partial));
  { std::ofstream(llm_dir() / kLlmFile) << "model"; }
  { std::ofstream(partial) << "half"; }
  EXPECT_EQ(invoke_ok("delete_local_llm_model", {{"modelId", kLlmId}}), true);
  EXPECT_FALSE(fs::exists(llm_dir() / kLlmFile));
  EXPECT_FALSE(fs::exists(partial));
  // A path that cannot be removed stops the deletion with its name.
  fs::create_directories(llm_dir() / kLlmFile / "inside");
  { std::ofstream(partial) << "half"; }
  EXPECT_EQ(invoke("delete_local_llm_model", {{"modelId", kLlmId}}).error().message,
            "Failed to delete " + (llm_dir() / kLlmFile).string());
  EXPECT_TRUE(fs::exists(partial));
}

}  // namespace
}  // namespace quelby::stt_local
