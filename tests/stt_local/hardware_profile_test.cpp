#include "stt_local/hardware_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "host/audio.h"
#include "host/gpu.h"
#include "host/shell.h"
#include "support/log_capture.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::stt_local {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A stand-in nvidia-smi: a shell script that logs its arguments, then runs `body`.
fs::path write_tool(const fs::path& dir, const std::string& body, const std::string& name = "nvidia-smi") {
  fs::create_directories(dir);
  const fs::path tool = dir / name;
  test::write_file(tool, "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n" + body + "\n");
  ::chmod(tool.c_str(), 0755);
  return tool;
}

std::size_t calls(const fs::path& dir) {
  if (!fs::exists(dir / "calls")) return 0;
  const std::string text = test::read_file(dir / "calls");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(HardwareProfile, TierFollowsTheReportedProcessorCount) {
  struct Case {
    std::uint32_t reported;
    std::uint32_t cores;
    PerformanceTier tier;
  };
  for (const Case c : {Case{0, 2, PerformanceTier::Low}, Case{1, 1, PerformanceTier::Low},
                       Case{3, 3, PerformanceTier::Low}, Case{4, 4, PerformanceTier::Medium},
                       Case{8, 8, PerformanceTier::Medium}, Case{11, 11, PerformanceTier::Medium},
                       Case{12, 12, PerformanceTier::High}, Case{128, 128, PerformanceTier::High}}) {
    const HardwareProfile p = profile_for_cores(c.reported, false);
    EXPECT_EQ(p.cpu_cores, c.cores) << c.reported;
    EXPECT_EQ(p.tier, c.tier) << c.reported;
    EXPECT_EQ(p.gpu, GpuBackend::None);
    EXPECT_FALSE(p.flash_attn);
  }
}

TEST(HardwareProfile, JsonFormHasTheFiveKeysInOrderWithLowerCaseValues) {
  HardwareProfile p = profile_for_cores(12, true);
  EXPECT_EQ(hardware_profile_to_json(p),
            R"({"cpu_cores":12,"gpu":"none","tier":"high","flash_attn":false,"nvidia_detected":true})");
  EXPECT_EQ(performance_tier_json(PerformanceTier::Ultra), "ultra");
  EXPECT_EQ(gpu_backend_json(GpuBackend::Vulkan), "vulkan");
}

TEST(NvidiaProbe, OnlyAPlainUnsignedNumberOnTheFirstLineCounts) {
  struct Case {
    std::string out;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"8192\n", true},
      {"8192\n24576\n", true},  // two GPUs: only the first line counts
      {"8192\r\n", true},
      {" +8192 \n", true},
      {"\t8192", true},
      {"18446744073709551615\n", true},
      {"[N/A]\n", false},
      {"", false},
      {"\n8192\n", false},
      {"+\n", false},
      {"-1\n", false},
      {"8192 MiB\n", false},
      {"81 92\n", false},
      {"++8192\n", false},
      {"18446744073709551616\n", false},  // overflow
      {"\xff" "8192\n", false},
      {"[N/A]\n8192\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host::nvidia_memory_line_ok(c.out), c.ok) << '"' << c.out << '"';
}

TEST(NvidiaProbe, TheToolIsFoundOnlyInAbsoluteSearchFolders) {
  test::TempDir tmp;
  const fs::path there = tmp / "bin";
  write_tool(there, "echo 8192");
  write_tool(tmp / "noexec", "echo 8192");
  ::chmod((tmp / "noexec" / "nvidia-smi").c_str(), 0644);
  const std::string relative = fs::relative(there, fs::current_path()).string();

  EXPECT_EQ(host::find_on_search_path("nvidia-smi", there.string()), there / "nvidia-smi");
  EXPECT_EQ(host::find_on_search_path("nvidia-smi", (tmp / "noexec").string() + ":" + there.string()),
            there / "nvidia-smi");
  // Empty, "." and relative entries all mean the current folder: never searched.
  for (const std::string& path : {std::string(""), std::string(":"), std::string("."), relative,
                                  std::string("::") + relative + ":."}) {
    EXPECT_FALSE(host::find_on_search_path("nvidia-smi", path).has_value()) << path;
  }
  EXPECT_FALSE(host::find_on_search_path("./nvidia-smi", there.string()).has_value());
  EXPECT_FALSE(host::find_on_search_path("nvidia-smi", (tmp / "missing").string()).has_value());
}

TEST(NvidiaProbe, RunsTheToolWithItsQueryAndReadsTheAnswer) {
  struct Case {
    std::string name;
    std::string body;
    bool detected;
  };
  const std::vector<Case> cases = {
      {"one gpu", "echo 8192", true},
      {"two gpus", "printf '8192\\n24576\\n'", true},
      {"padded", "printf ' +8192 \\r\\n'", true},
      {"no value", "echo '[N/A]'", false},
      {"silent", "true", false},
      {"failing", "echo 8192; exit 3", false},
      {"units", "echo '8192 MiB'", false},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    write_tool(tmp.path(), c.body);
    host::GpuProbeOptions options;
    options.search_path = tmp.path().string();
    EXPECT_EQ(host::nvidia_gpu_detected(options), c.detected) << c.name;
    EXPECT_EQ(test::read_file(tmp / "calls"), "--query-gpu=memory.total --format=csv,noheader,nounits\n") << c.name;
  }
}

TEST(NvidiaProbe, AMissingToolOrOneOnlyInTheCurrentFolderMeansNone) {
  test::TempDir tmp;
  host::GpuProbeOptions options;
  options.search_path = (tmp / "empty").string();
  EXPECT_FALSE(host::nvidia_gpu_detected(options));

  write_tool(tmp.path(), "echo 8192");
  options.search_path = fs::relative(tmp.path(), fs::current_path()).string() + "::.";
  EXPECT_FALSE(host::nvidia_gpu_detected(options));
  EXPECT_EQ(calls(tmp.path()), 0u);
}

TEST(NvidiaProbe, AToolThatHangsIsGivenUpAtTheTimeOut) {
  test::TempDir tmp;
  // Prints a valid answer, then never exits.
  write_tool(tmp.path(), "echo 8192; exec sleep 600");
  host::GpuProbeOptions options;
  options.search_path = tmp.path().string();
  options.timeout = 300ms;
  EXPECT_FALSE(host::nvidia_gpu_detected(options));
}

TEST(HardwareProfileCell, DetectsOnceForEveryCallerAndLogsTheFields) {
  test::TempDir tmp;
  write_tool(tmp.path(), "echo 8192");
  test::LogCapture log;
  HardwareProbes probes;
  probes.logical_processors = [] { return 8u; };
  probes.gpu.search_path = tmp.path().string();
  HardwareProfileCell cell(std::move(probes));

  std::vector<std::jthread> callers;
  std::vector<HardwareProfile> seen(6);
  for (std::size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&cell, &seen, i] { seen[i] = cell.get(); });
  callers.clear();
  EXPECT_EQ(cell.get(), seen.front());

  for (const auto& p : seen) {
    EXPECT_EQ(p.cpu_cores, 8u);
    EXPECT_EQ(p.tier, PerformanceTier::Medium);
    EXPECT_TRUE(p.nvidia_detected);
  }
  EXPECT_EQ(calls(tmp.path()), 1u);  // a later call does not start the tool again
  EXPECT_EQ(log.count("hardware profile detected"), 1u);
  const std::string text = log.text();
  EXPECT_NE(text.find("quelby::hardware"), std::string::npos) << text;
  for (const char* field : {"cpu_cores=8", "gpu=None", "tier=Medium", "flash_attn=false", "nvidia_detected=true"})
    EXPECT_NE(text.find(field), std::string::npos) << field << " in " << text;
}

TEST(HardwareProfileCell, AHangingToolDoesNotHoldTheCellOrItsWaiters) {
  test::TempDir tmp;
  write_tool(tmp.path(), "exec sleep 600");
  HardwareProbes probes;
  probes.logical_processors = [] { return 0u; };
  probes.gpu.search_path = tmp.path().string();
  probes.gpu.timeout = 200ms;
  HardwareProfileCell cell(std::move(probes));
  std::vector<std::jthread> waiters;
  // One byte each: the threads write at once (vector<bool> would pack them into one word).
  std::array<bool, 3> detected{true, true, true};
  for (std::size_t i = 0; i < detected.size(); ++i)
    waiters.emplace_back([&cell, &detected, i] { detected[i] = cell.get().nvidia_detected; });
  waiters.clear();
  for (bool d : detected) EXPECT_FALSE(d);
  EXPECT_EQ(cell.get().cpu_cores, 2u);
  EXPECT_EQ(cell.get().tier, PerformanceTier::Low);
}

TEST(HardwareProfileCell, CountsTheRealProcessors) {
  HardwareProbes probes;
  probes.nvidia_detected = [] { return false; };
  HardwareProfileCell cell(std::move(probes));
  const auto online = static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN));
  ASSERT_GT(online, 0u);
  EXPECT_EQ(cell.get().cpu_cores, online);
  EXPECT_EQ(cell.get(), profile_for_cores(online, false));
}

TEST(SystemAudioProbe, AnswersWhetherALoopbackClientCanBeHad) {
  host::AudioSystem audio;
  EXPECT_TRUE(host::process_loopback_available(audio));
  audio.set_process_loopback(host::LoopbackActivation::Fail);
  EXPECT_FALSE(host::process_loopback_available(audio));
  // A completion that never comes is waited for only until the time-out.
  audio.set_process_loopback(host::LoopbackActivation::Never);
  EXPECT_FALSE(host::process_loopback_available(audio, 100ms));
  audio.set_process_loopback(host::LoopbackActivation::Succeed);
  EXPECT_TRUE(host::process_loopback_available(audio));
  EXPECT_EQ(audio.activations(), 4u);  // no state kept: every call probes again
}

TEST(GetHardwareProfile, AnswersTheProcessProfileThroughTheDispatcher) {
  commands::ArmRegistry arms;
  register_hardware_profile_commands(arms);
  auto dispatcher = commands::Dispatcher::create(std::move(arms));
  host::ShellBuilder builder;
  builder.invoke_handler(dispatcher->handler());
  auto app = test::RunningApp::start(builder);
  ASSERT_TRUE(app.has_value()) << app.error().message;

  auto first = app->handle().invoke("get_hardware_profile", "{}", "main");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto j = nlohmann::ordered_json::parse(*first);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_cores", "gpu", "tier", "flash_attn", "nvidia_detected"}));
  EXPECT_EQ(j["cpu_cores"].get<std::uint32_t>(), hardware_profile().cpu_cores);
  EXPECT_EQ(j["gpu"], "none");
  EXPECT_EQ(j["tier"], std::string(performance_tier_json(hardware_profile().tier)));
  EXPECT_EQ(*app->handle().invoke("get_hardware_profile", "{}", "main"), *first);
}

}  // namespace
}  // namespace quelby::stt_local
