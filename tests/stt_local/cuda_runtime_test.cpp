/*
 * Checks how the installed CUDA server is probed, repaired and deleted, with a fake server program
 * in a temporary home. The probe starts the program for its help output and derives from the
 * outcome whether the GPU runtime resolves and which libraries are missing. Its result is kept for
 * a while in the state, and repair bypasses it, so the tests count real runs and move a clock of
 * their own. Deletion is checked through the files that remain.
 */
#include <gtest/gtest.h>

#include "cuda_server_support.h"
#include "stt_local/cuda_runtime.h"
#include "stt_local/cuda_server.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::stt_local {
namespace {

using test::CudaServerHome;
using namespace std::chrono_literals;

// The fake writes one line for each help run, so the number of line ends tells how often the
// program was really started, as opposed to a probe answered from memory.
std::size_t help_runs(const CudaServerHome& home) {
  const std::string runs = CudaServerHome::read_text(home.dir() / "fake-whisper-server.help-runs");
  return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
}

// Names are listed in the order they appear, duplicates once, with their spelling kept. The Linux
// form gives the text up to the next colon, and an empty name there is skipped. In the "because"
// form the word counts only if it ends in .dll, in upper or lower case: "ggml" is passed over, a
// bare ".dll" is taken.
TEST(CudaRuntimeProbe, LoaderErrorsNameTheMissingLibraries) {
  const struct {
    const char* err;
    std::vector<std::string> libs;
  } cases[] = {
      {"whisper-server: error while loading shared libraries: libcudart.so.12: cannot open shared object file",
       {"libcudart.so.12"}},
      {"The code execution cannot proceed because cudart64_12.dll was not found.\r\n"
       "The code execution cannot proceed because cudart64_12.dll was not found.\r\n",
       {"cudart64_12.dll"}},
      {"Cannot start because CUBLAS64_12.DLL was not found", {"CUBLAS64_12.DLL"}},
      {"failed because ggml was not found\nfailed because .dll\n", {".dll"}},
      {"x: error while loading shared libraries: : nothing\n   \nrandom text", {}},
      {"a: error while loading shared libraries: liba.so: x\nb: error while loading shared libraries: libb.so: y\n"
       "stopped because libc.dll is missing",
       {"liba.so", "libb.so", "libc.dll"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(missing_libs_from_stderr(c.err), c.libs);
  }
}

// Without a binary the verification is null and not false, which keeps "nothing to check" apart
// from "checked and failed".
TEST(CudaRuntimeProbe, NotInstalledAnswersNullsAndRepairSaysInstall) {
  test::WhisperModelsHome home;
  SttLocalState state;
  EXPECT_EQ(cuda_whisper_status_json(cuda_whisper_runtime_probe(state)),
            R"({"platform_supported":true,"available":false,"path":null,"size_bytes":null,)"
            R"("runtime_verified":null,"missing_libs":[],"lib_search_paths":[]})");
  const auto repair = repair_cuda_whisper_install(state);
  EXPECT_EQ(repair.status, "missing");
  EXPECT_EQ(repair.message, "CUDA whisper-server binary is not installed. Click Install to download it.");
}

TEST(CudaRuntimeProbe, OutcomesOfTheHelpRun) {
  const struct {
    const char* name;
    std::string conf;
    bool verified;
    std::vector<std::string> libs;
    std::string repair_message;
  } cases[] = {
      {"runs", "help=ok\n", true, {}, "CUDA whisper-server is installed and the GPU runtime resolves correctly."},
      {"misses a library", "help=missing\n", false, {"libcudart.so.12"},
       "Binary is installed but the GPU runtime is not resolving. Missing: libcudart.so.12. Install the matching "
       "CUDA runtime libraries (cudart, cuBLAS, ggml) and try Repair again."},
      {"fails unreadably", "help=fail\n", false, {},
       "Binary is installed but the GPU runtime is not resolving. Missing: (no specific library reported). Install "
       "the matching CUDA runtime libraries (cudart, cuBLAS, ggml) and try Repair again."},
      {"hangs", "help=hang\n", false, {},
       "Binary is installed but the GPU runtime is not resolving. Missing: (no specific library reported). Install "
       "the matching CUDA runtime libraries (cudart, cuBLAS, ggml) and try Repair again."},
  };
  // Failing without a readable reason and hanging lead to the same repair message, with a
  // placeholder where the library names would stand. Repair probes afresh, so the hanging case
  // waits out its one-second limit twice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CudaServerHome home;
    // Only the hang waits its time-out out; the others answer in time however loaded the machine is.
    home.state().cuda_options.probe_timeout = c.conf == "help=hang\n" ? 1s : test::kWaitLimit;
    home.configure(c.conf);
    const auto status = cuda_whisper_runtime_probe(home.state());
    EXPECT_TRUE(status.available);
    EXPECT_EQ(status.path, home.exe().string());
    EXPECT_EQ(status.runtime_verified, c.verified);
    EXPECT_EQ(status.missing_libs, c.libs);
    EXPECT_EQ(status.lib_search_paths, std::vector<std::string>{home.dir().string()});
    const auto repair = repair_cuda_whisper_install(home.state());
    EXPECT_EQ(repair.message, c.repair_message);
    EXPECT_EQ(repair.runtime_verified, c.verified);
  }
}

// The age limit is exact: at 59 seconds the result is reused, at 60 the program runs again. Reuse
// does not renew the age, or the third probe would find a result only one second old. Repair runs
// the program whatever the age.
TEST(CudaRuntimeProbe, AProbeIsReusedForAMinuteAndRepairRunsItAgain) {
  CudaServerHome home;
  Instant now{std::chrono::hours(3)};
  home.state().cuda_options.now = [&] { return now; };
  (void)cuda_whisper_runtime_probe(home.state());
  now += 59s;
  (void)cuda_whisper_runtime_probe(home.state());
  EXPECT_EQ(help_runs(home), 1u);
  now += 1s;
  (void)cuda_whisper_runtime_probe(home.state());
  EXPECT_EQ(help_runs(home), 2u);
  (void)repair_cuda_whisper_install(home.state());
  EXPECT_EQ(help_runs(home), 3u);
}

TEST(CudaRuntimeProbe, RepairStopsTheServerAndEndsTheHoldOff) {
  CudaServerHome home;
  auto server = cuda_server_ensure_running(home.state(), home.with_model().whisper_model);
  ASSERT_NE(server, nullptr);
  // The process id is noted before the test gives up its own reference, so that the process can
  // still be looked for after the repair.
  const pid_t pid = server->pid();
  server.reset();
  // Stands for an earlier failed start, which would hold off further starts. Repair has to clear
  // it.
  home.state().cuda_server_last_failure.set(Instant{});
  EXPECT_EQ(repair_cuda_whisper_install(home.state()).status, "ok");
  EXPECT_EQ(home.state().cuda_server.get(), nullptr);
  EXPECT_FALSE(home.state().cuda_server_last_failure.get().has_value());
  // The process must be gone when repair returns; nothing here waits for it.
  EXPECT_FALSE(test::pid_alive(pid));
}

TEST(CudaRuntimeRemoval, DeletesTopLevelFilesOnly) {
  CudaServerHome home;
  // The fake server is removed first so that the expected numbers cover just the files made below.
  std::filesystem::remove(home.exe());
  test::write_file(home.dir() / "a.dll", std::string(1048576, 'a'));
  test::write_file(home.dir() / "b.dll", std::string(524288, 'b'));
  test::write_file(home.dir() / "c.txt", "");
  std::filesystem::create_directories(home.dir() / "sub");
  test::write_file(home.dir() / "sub" / "kept.dll", "k");
  std::filesystem::create_symlink(home.dir() / "sub" / "kept.dll", home.dir() / "link.dll");
  test::LogCapture logs;
  auto r = delete_cuda_whisper_binary(home.state());
  ASSERT_TRUE(r.has_value());
  // 1048576 + 524288 + 0 bytes are 1572864, which is 1.5 MB and is floored to 1. The empty file
  // counts as deleted. The link and the folder do not count, and both must still be there.
  EXPECT_EQ(cuda_delete_result_json(*r), R"({"deleted_files":3,"freed_bytes":1572864,"freed_mb":1})");
  EXPECT_TRUE(std::filesystem::exists(home.dir() / "sub" / "kept.dll"));
  EXPECT_TRUE(std::filesystem::is_symlink(home.dir() / "link.dll"));
  EXPECT_EQ(logs.count("[cuda-manager] Deleted 3 files (1 MB freed)"), 1u);
  EXPECT_FALSE(cuda_whisper_runtime_probe(home.state()).available);
}

}  // namespace
}  // namespace quelby::stt_local
