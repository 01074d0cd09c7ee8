// A stand-in for the sherpa-onnx offline speaker-diarization program. It
// takes the program's command line (eight --options then the WAV path) and,
// by default, prints nothing and exits with 0. A wrong argument count or a
// missing WAV file is an error (exit 2, a line on standard error).
// Switches, all environment variables:
//   QUELBY_FAKE_DIARIZATION_LOG          file to which every run appends its
//                                        arguments, one a line, then "--end--"
//   QUELBY_FAKE_DIARIZATION_STDOUT       standard output, e.g. RTTM or "--"
//                                        lines (\n, \r, \t and a doubled
//                                        backslash unescaped)
//   QUELBY_FAKE_DIARIZATION_STDOUT_FILE  a file whose bytes are the output
//   QUELBY_FAKE_DIARIZATION_STDERR       standard error likewise
//   QUELBY_FAKE_DIARIZATION_FLOOD        this many bytes of log lines on
//                                        standard error before the above
//   QUELBY_FAKE_DIARIZATION_EXIT         the exit code, or "hang" (waits until
//                                        it is ended, at most two minutes)
//   QUELBY_FAKE_DIARIZATION_WAIT_FILE    before any output, waits until this
//                                        file exists (a latch the test opens;
//                                        at most two minutes)
//   QUELBY_FAKE_DIARIZATION_PID_FILE     its process id is written to this
//                                        file (whole, by a rename) as it starts
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sidecar_text.h"

using quelby::fake_sidecar::put;
using quelby::fake_sidecar::unescape;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* pid_file = std::getenv("QUELBY_FAKE_DIARIZATION_PID_FILE")) {
    const std::string part = std::string(pid_file) + ".part";
    std::ofstream(part) << ::getpid() << "\n";
    std::filesystem::rename(part, pid_file);
  }
  if (const char* log = std::getenv("QUELBY_FAKE_DIARIZATION_LOG")) {
    std::ofstream out(log, std::ios::app);
    for (const auto& a : args) out << a << "\n";
    out << "--end--\n";
  }
  if (args.size() != 9) {
    put(stderr, "usage: sherpa-onnx-offline-speaker-diarization [options] foo.wav\n");
    return 2;
  }
  if (!std::filesystem::exists(args.back())) {
    put(stderr, "Failed to read " + args.back() + "\n");
    return 2;
  }
  if (const char* latch = std::getenv("QUELBY_FAKE_DIARIZATION_WAIT_FILE")) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(latch) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (const char* flood = std::getenv("QUELBY_FAKE_DIARIZATION_FLOOD")) {
    const std::size_t bytes = std::strtoull(flood, nullptr, 10);
    const std::string line = "segmentation progress: processing chunk of the recording ...\n";
    std::string block;
    while (block.size() < 64 * 1024) block += line;
    for (std::size_t done = 0; done < bytes; done += block.size()) put(stderr, block);
  }
  if (const char* file = std::getenv("QUELBY_FAKE_DIARIZATION_STDOUT_FILE")) {
    std::ifstream in(file, std::ios::binary);
    put(stdout, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  if (const char* out = std::getenv("QUELBY_FAKE_DIARIZATION_STDOUT")) put(stdout, unescape(out));
  if (const char* err = std::getenv("QUELBY_FAKE_DIARIZATION_STDERR")) put(stderr, unescape(err));
  const char* exit_env = std::getenv("QUELBY_FAKE_DIARIZATION_EXIT");
  const std::string exit_text = exit_env ? exit_env : "0";
  if (exit_text == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
  }
  return std::atoi(exit_text.c_str());
}
