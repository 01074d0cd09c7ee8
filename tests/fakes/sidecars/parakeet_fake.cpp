// A stand-in for the Parakeet recogniser (sherpa-onnx-cli.exe). It takes the
// recogniser's command line (--tokens= --encoder= --decoder= --joiner=
// --model-type= --provider= [--decoding-method= --hotwords-file=
// --hotwords-score=] WAV) and, by default, prints a log line on standard
// error, one on standard output, then the JSON result line
//   {"lang": "", "text": " Hello from <provider>. ", "timestamps": []}
// and exits with 0. A missing option or WAV file is an error (exit 2).
// Switches, all environment variables:
//   QUELBY_FAKE_PARAKEET_LOG     file to which every run appends its
//                                arguments, one a line, then
//                                "CUDA_VISIBLE_DEVICES=<value or <unset>>"
//                                and "--end--"
//   QUELBY_FAKE_PARAKEET_STDOUT  replaces the standard output (\n, \r and
//                                \\ unescaped; written as is)
//   QUELBY_FAKE_PARAKEET_STDERR  replaces the standard error likewise
//   QUELBY_FAKE_PARAKEET_EXIT    the exit code, or "crash" (ends by SIGABRT,
//                                so there is no exit code) or "hang" (waits
//                                until it is ended, at most two minutes)
//   QUELBY_FAKE_PARAKEET_GPU_FAIL with --provider other than "cpu": this text
//                                on standard error, then an empty line, and
//                                exit 1
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sidecar_text.h"

namespace {

using quelby::fake_sidecar::put;
using quelby::fake_sidecar::unescape;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = env("QUELBY_FAKE_PARAKEET_LOG")) {
    std::ofstream out(log, std::ios::app);
    for (const auto& a : args) out << a << "\n";
    const char* cvd = env("CUDA_VISIBLE_DEVICES");
    out << "CUDA_VISIBLE_DEVICES=" << (cvd ? cvd : "<unset>") << "\n--end--\n";
  }

  std::string provider;
  bool tokens = false, encoder = false, decoder = false, joiner = false, type = false;
  std::string wav;
  for (const auto& a : args) {
    auto value = [&](std::string_view key) -> const char* {
      return a.starts_with(key) ? a.c_str() + key.size() : nullptr;
    };
    if (value("--tokens=")) tokens = true;
    else if (value("--encoder=")) encoder = true;
    else if (value("--decoder=")) decoder = true;
    else if (value("--joiner=")) joiner = true;
    else if (const char* t = value("--model-type=")) type = std::string_view(t) == "nemo_transducer";
    else if (const char* p = value("--provider=")) provider = p;
    else if (!a.starts_with("--")) wav = a;
  }
  if (!tokens || !encoder || !decoder || !joiner || !type || provider.empty()) {
    put(stderr, "usage: sherpa-onnx-cli: missing a model option\n");
    return 2;
  }
  if (wav.empty() || !std::filesystem::exists(wav)) {
    put(stderr, "Cannot open wave file\n");
    return 2;
  }

  if (const char* gpu = env("QUELBY_FAKE_PARAKEET_GPU_FAIL"); gpu && provider != "cpu") {
    put(stderr, "Loading model\n");
    put(stderr, unescape(gpu) + "\n\n");
    return 1;
  }

  if (const char* e = env("QUELBY_FAKE_PARAKEET_STDERR")) {
    put(stderr, unescape(e));
  } else {
    put(stderr, "Started\n");
  }
  if (const char* o = env("QUELBY_FAKE_PARAKEET_STDOUT")) {
    put(stdout, unescape(o));
  } else {
    put(stdout, "Done!\n");
    put(stdout, "{\"lang\": \"\", \"text\": \" Hello from " + provider + ". \", \"timestamps\": []}\n");
  }

  const char* code = env("QUELBY_FAKE_PARAKEET_EXIT");
  if (!code) return 0;
  std::string_view c(code);
  if (c == "crash") {
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
  }
  if (c == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
  }
  return std::atoi(code);
}
