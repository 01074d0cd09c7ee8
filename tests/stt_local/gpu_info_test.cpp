/*
 * Follows GPU data from the text printed by nvidia-smi to the JSON reports built from it. Parsing
 * and the recommendation rules are tested on literal input first; the fixture then runs a shell
 * script in the tool's place, found through gpu_probe.search_path. Reports are mostly compared as
 * whole strings, so key order is part of what is checked. The last test covers a separate report,
 * put together from optional callbacks.
 */
#include "stt_local/gpu_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "settings/app_settings.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

TEST(GpuDevices, LinesParseStrictly) {
  // A row with fewer than five fields is dropped, while a number that can't be read becomes 0 and
  // keeps its row. The index may be negative, but "1e3" gives 0, not 1 or 1000. Memory is
  // unsigned: "-1" gives 0 instead of wrapping to a huge value, and "+5" gives 5.
  // 18446744073709551615 is the largest 64-bit value and is kept; one more overflows to 0.
  const struct {
    const char* name;
    std::string out;
    std::vector<GpuDevice> want;
  } cases[] = {
      {"one GPU", "0, NVIDIA RTX 4070, 8192, 1192, 7000\n", {{0, "NVIDIA RTX 4070", 8192, 1192, 7000}}},
      {"CRLF, no final line feed", "1, A, 10, 2, 8\r\n2, B, 20, 4, 16", {{1, "A", 10, 2, 8}, {2, "B", 20, 4, 16}}},
      {"placeholder values", "0, T4, 16384, [N/A], [Not Supported]\n", {{0, "T4", 16384, 0, 0}}},
      {"minus one in memory wraps nowhere", "0, X, -1, -0, +5\n", {{0, "X", 0, 0, 5}}},
      {"signed index", "-3, X, 1, 1, 1\n+4, Y, 1, 1, 1\n", {{-3, "X", 1, 1, 1}, {4, "Y", 1, 1, 1}}},
      {"bad index", "1e3, X, 1, 1, 1\n99999999999, Y, 1, 1, 1\n+-1, Z, 1, 1, 1\n",
       {{0, "X", 1, 1, 1}, {0, "Y", 1, 1, 1}, {0, "Z", 1, 1, 1}}},
      {"overflowing memory", "0, X, 18446744073709551616, 18446744073709551615, 0x10\n",
       {{0, "X", 0, 18446744073709551615u, 0}}},
      {"four fields skipped, six use five", "0, A, 1, 1\n1, B, 2, 2, 2, extra\n\n", {{1, "B", 2, 2, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_gpu_devices(c.out), c.want);
  }
}

TEST(GpuDevices, RecommendationsFollowMemory) {
  // With no devices the answer is -1, which can't be mistaken for the first GPU's index 0.
  EXPECT_EQ(recommended_gpu_device({}), -1);
  // Equal total memory goes to the later entry, and the result is its index field, 5, not its
  // position in the list, 1.
  EXPECT_EQ(recommended_gpu_device({{0, "a", 8192, 0, 1}, {5, "b", 8192, 0, 1}}), 5);
  EXPECT_EQ(recommended_gpu_device({{0, "a", 9000, 0, 1}, {5, "b", 8192, 0, 1}}), 0);
  // The values sit on both sides of each limit: 2047 MB free still gives "tiny" and 2048 gives
  // "small", with further steps at 4096 and 8192. Zero free memory gives no model at all.
  const struct {
    std::uint64_t free;
    std::optional<std::string> model;
  } cases[] = {{0, std::nullopt}, {1, "tiny"},           {2047, "tiny"},           {2048, "small"},
               {4095, "small"},   {4096, "large-v3-turbo"}, {8191, "large-v3-turbo"}, {8192, "large-v3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    EXPECT_EQ(recommended_whisper_model_for({{0, "a", 1, 1, c.free}}), c.model);
  }
  // The largest free memory of any device, not of the recommended one.
  EXPECT_EQ(recommended_whisper_model_for({{0, "big", 24576, 24000, 576}, {1, "small", 8192, 100, 5000}}),
            "large-v3-turbo");
}

class GpuInfoTool : public ::testing::Test {
protected:
  // Installs a script with this body as nvidia-smi and points the probe at it. A test that doesn't
  // call this has to set the search path itself.
  void tool(const std::string& body) {
    fs::create_directories(bin);
    test::write_file(bin / "nvidia-smi", "#!/bin/sh\n" + body + "\n");
    ::chmod((bin / "nvidia-smi").c_str(), 0755);
    state.gpu_probe.search_path = bin.string();
  }
  test::WhisperModelsHome home;
  test::TempDir tmp;
  // Must stay below tmp: members are initialized in declaration order, and this initializer reads
  // tmp.
  fs::path bin = tmp / "bin";
  SttLocalState state;
};

TEST_F(GpuInfoTool, WithoutTheToolNothingIsReported) {
  state.gpu_probe.search_path = (tmp / "empty").string();
  EXPECT_EQ(gpu_detection_json(detect_gpu_info(state)),
            R"({"has_nvidia":false,"has_metal":false,"devices":[],"recommended_device":-1,"whisper_backend":"CPU",)"
            R"("parakeet_backend":"CPU","embeddings_backend":"CPU","recommended_whisper_model":null})");
}

TEST_F(GpuInfoTool, OneGpuIsReportedAndListedWithSortedKeys) {
  // The script answers only this exact field list or -L, so a changed query would get no rows. The
  // fields come in the order the parser expects: index, name, total, used, free.
  tool("case \"$1\" in --query-gpu=index,name,memory.total,memory.used,memory.free) "
       "echo '3, NVIDIA RTX 4070, 8192, 1192, 7000';; -L) echo 'GPU 0: RTX';; esac");
  const GpuDetection g = detect_gpu_info(state);
  // The 7000 MB free lie between 4096 and 8191, hence "large-v3-turbo". The recommended device is
  // 3, the GPU's own index, although it is the only one listed. Of the three backends only
  // Parakeet's changes to CUDA.
  EXPECT_EQ(gpu_detection_json(g),
            R"({"has_nvidia":true,"has_metal":false,"devices":[{"index":3,"name":"NVIDIA RTX 4070","vram_mb":8192,)"
            R"("vram_used_mb":1192,"vram_free_mb":7000}],"recommended_device":3,"whisper_backend":"CPU",)"
            R"("parakeet_backend":"CUDA","embeddings_backend":"CPU","recommended_whisper_model":"large-v3-turbo"})");
  settings::AppSettings s;
  s.stt_backend = "whisper";
  s.meeting_transcription_provider = "local";
  s.whisper_model = "small";
  s.parakeet_model = "p";
  // The same detection joined with four settings, but here keys are sorted, inside each device
  // too: vram_free_mb comes before vram_mb.
  EXPECT_EQ(inference_devices_json(g, s),
            R"({"active_meeting_provider":"local","active_parakeet_model":"p","active_stt_backend":"whisper",)"
            R"("active_whisper_model":"small","devices":[{"index":3,"name":"NVIDIA RTX 4070","vram_free_mb":7000,)"
            R"("vram_mb":8192,"vram_used_mb":1192}],"embeddings_backend":"CPU","has_metal":false,"has_nvidia":true,)"
            R"("parakeet_backend":"CUDA","recommended_device":3,"recommended_whisper_model":"large-v3-turbo",)"
            R"("whisper_backend":"CPU"})");
}

TEST_F(GpuInfoTool, AFailingToolGivesNoDevices) {
  // The printed row is well formed, so only the exit status can be the reason for discarding it.
  tool("echo '0, A, 1, 1, 1'; exit 1");
  EXPECT_FALSE(detect_gpu_info(state).has_nvidia);
}

TEST(PerfBaseline, CountersAndTheCachedToken) {
  // No callback is set, so each counter falls back to 0 and each flag to false.
  PerfBaselineSources none;
  EXPECT_EQ(perf_baseline_json(none, ""),
            R"({"http_clients":{"cloud_api_initialized":false,"cloud_api_hits":0,"llm_initialized":false,)"
            R"("llm_hits":0,"streaming_token_initialized":false,"streaming_token_hits":0},"settings_disk_reads":0,)"
            R"("cloud_token_cached":false})");
  PerfBaselineSources some;
  // Counts calls to the secret lookup, so the test can tell a "no" answer from a question never
  // asked.
  int lookups = 0;
  some.cloud_api = [] { return HttpClientUse{true, 7}; };
  some.settings_disk_reads = [] { return std::uint64_t{2}; };
  some.cloud_secret_present = [&](const std::string& email) {
    ++lookups;
    return email == "a@b.c";
  };
  const nlohmann::json j = nlohmann::json::parse(perf_baseline_json(some, "a@b.c"));
  EXPECT_EQ(j["http_clients"]["cloud_api_hits"], 7);
  EXPECT_EQ(j["settings_disk_reads"], 2);
  EXPECT_EQ(j["cloud_token_cached"], true);
  EXPECT_EQ(nlohmann::json::parse(perf_baseline_json(some, ""))["cloud_token_cached"], false);
  // Two reports were made with this source, but only the one with an email asked for the secret;
  // an empty email gives false without a lookup.
  EXPECT_EQ(lookups, 1);
}

}  // namespace
}  // namespace quelby::stt_local
