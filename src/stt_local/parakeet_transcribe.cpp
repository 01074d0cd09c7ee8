/*
 * Turns a WAV file into text by running the sherpa-onnx program as a child process and reading
 * what it prints. parakeet_transcribe drives sherpa_sidecar_run, which checks the model, builds
 * the arguments, waits for the child and passes its lines to sherpa_sidecar_result. If the first
 * attempt fails with words that point to the GPU, one more attempt is made on the CPU. That
 * decision rests on the error text, so the wording of the failure message is part of the logic.
 */
#include "stt_local/parakeet_transcribe.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <system_error>

#include "core/json_strict.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/process.h"
#include "core/text.h"
#include "host/folders.h"
#include "stt_local/parakeet_models.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kParakeetTranscribeLog = "quelby::stt";
// Each stream is kept up to this size; the rest is read and dropped.
constexpr std::size_t kMaxOutput = 4u << 20;

core::Error run_error(std::string message) { return core::Error(core::ErrorKind::Unavailable, std::move(message)); }

// Gives nothing for a path that is not valid UTF-8 instead of repairing it, because a repaired
// path would name a different file.
std::optional<std::string> utf8_path(const fs::path& p) {
  std::string s = p.string();
  if (!core::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Lines of one stream without their line ends, each decoded lossily and
// trimmed; a last line without "\n" counts, a final "\n" adds none.
std::vector<std::string> split_lines(std::string_view data) {
  std::vector<std::string> out;
  // "a\n\nb\n" gives "a", "" and "b": blank lines are kept, and the loop ends once the last line
  // end has used up the data. Empty input gives no lines.
  while (!data.empty()) {
    std::size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    out.emplace_back(core::text::trim(core::text::to_valid_utf8(line)));
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return out;
}

// For the log only: quotes inside an argument are not escaped, and the child gets the unredacted
// list.
std::string redacted_args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"' + core::redact_for_log(args[i]) + '"';
  }
  return out + "]";
}

// Diagnostic only: it logs and never stops the run. A path whose status cannot be read is reported
// the same way as a missing one.
void log_missing(const fs::path& p, std::string_view what) {
  std::error_code ec;
  (void)fs::status(p, ec);
  if (ec || !fs::exists(p, ec)) {
    core::log::error(kParakeetTranscribeLog, "[sidecar-stt] {} does NOT exist: {}", what, core::redact_for_log(p.string()));
  }
}

// A program set in the options wins; otherwise it is expected beside this application's own
// executable. Whether it exists is not checked here.
core::Result<fs::path> resolve_program(const SherpaSidecarOptions& options) {
  if (options.program) return *options.program;
  auto dir = host::executable_dir();
  if (!dir) return core::fail(core::wrap_error(dir.error(), "Failed to resolve the Parakeet sidecar binary"));
  return *dir / kSherpaProgramName;
}

}  // namespace

// Stops at the first path that cannot be passed on, with an error naming that file. The provider
// is passed through unchecked.
core::Result<std::vector<std::string>> sherpa_sidecar_args(const fs::path& wav_path, const fs::path& model_dir,
                                                           std::string_view provider,
                                                           const std::optional<fs::path>& hotwords_file) {
  struct Named {
    const char* file;
    const char* option;
    const char* error;
  };
  static constexpr Named kFiles[] = {{"tokens.txt", "--tokens=", "Invalid Parakeet tokens path"},
                                     {"encoder.int8.onnx", "--encoder=", "Invalid Parakeet encoder path"},
                                     {"decoder.int8.onnx", "--decoder=", "Invalid Parakeet decoder path"},
                                     {"joiner.int8.onnx", "--joiner=", "Invalid Parakeet joiner path"}};
  std::vector<std::string> args;
  for (const auto& f : kFiles) {
    auto p = utf8_path(model_dir / f.file);
    if (!p) return core::fail(core::ErrorKind::Invalid, f.error);
    // Option and path form a single argument, so spaces in the path need no quoting.
    args.push_back(f.option + *p);
  }
  args.emplace_back("--model-type=nemo_transducer");
  args.push_back(fmt::format("--provider={}", provider));
  if (hotwords_file) {
    // A hot-word path that cannot be passed leaves the whole group out.
    if (auto hw = utf8_path(*hotwords_file)) {
      // sherpa-onnx applies hot words only with this decoding method, so the three options are
      // added together or not at all.
      args.emplace_back("--decoding-method=modified_beam_search");
      args.push_back("--hotwords-file=" + *hw);
      args.emplace_back("--hotwords-score=1.5");
    }
  }
  auto wav = utf8_path(wav_path);
  if (!wav) return core::fail(core::ErrorKind::Invalid, "Invalid temporary WAV path");
  // The WAV path is the one argument without an option name and goes last.
  args.push_back(std::move(*wav));
  return args;
}

// Success needs both exit code 0 and a line holding a JSON object with non-blank "text". An empty
// exit code, as after a time-out, takes the failure path even if a transcript was printed.
core::Result<std::string> sherpa_sidecar_result(const SidecarRunOutput& output) {
  if (output.exit_code && *output.exit_code == 0) {
    // Searches from the end and skips whatever does not fit, so log lines around the result do no
    // harm: for the lines {"text":"hi"} and then "done", "done" is passed over and "hi" is
    // returned. With several transcripts the last non-blank one wins.
    for (auto it = output.stdout_lines.rbegin(); it != output.stdout_lines.rend(); ++it) {
      std::string_view line = core::text::trim(*it);
      if (line.empty()) continue;
      auto json = core::parse_strict_plain(line);
      if (!json || !json->is_object()) continue;
      auto text = json->find("text");
      if (text == json->end() || !text->is_string()) continue;
      std::string_view t = core::text::trim(text->get_ref<const std::string&>());
      if (t.empty()) continue;
      // The view points into the parsed JSON, which ends with this pass of the loop, so the text
      // is copied out.
      return std::string(t);
    }
    // A clean exit with only blank text also lands here, so a recording without recognised speech
    // is an error and not an empty transcript.
    return core::fail(core::ErrorKind::Parse, "Parakeet sidecar returned no transcript text");
  }
  std::string joined;
  for (std::size_t i = 0; i < output.stderr_lines.size(); ++i) {
    if (i) joined += '\n';
    joined += core::redact_for_log(output.stderr_lines[i]);
  }
  core::log::error(kParakeetTranscribeLog, "[sidecar-stt] Sidecar exited with code {}. Full stderr ({} lines):\n{}",
                   output.exit_code ? fmt::format("Some({})", *output.exit_code) : std::string("None"),
                   output.stderr_lines.size(), joined);
  // The log has the whole stream; the caller gets just the last non-blank line, or this sentence
  // when there is none.
  std::string detail = "Parakeet sidecar exited without a detailed error";
  for (auto it = output.stderr_lines.rbegin(); it != output.stderr_lines.rend(); ++it) {
    if (!core::text::trim(*it).empty()) {
      detail = *it;
      break;
    }
  }
  // parakeet_gpu_failure looks for this exact wording, apart from case; changing it on one side
  // only would end the CPU fallback.
  return core::fail(run_error(fmt::format("Parakeet sidecar failed: {}", detail)));
}

bool parakeet_gpu_failure(std::string_view message) {
  // Only the recogniser's own complaint counts: the wrapper's words always
  // hold "failed", and a path in a set-up failure may hold anything.
  constexpr std::string_view kPrefix = "parakeet sidecar failed: ";
  // Lower-casing makes the match ignore case: "Parakeet sidecar failed: CUDA error 2" counts,
  // while "Parakeet sidecar failed: gpu 0 busy" does not, because "gpu" and "coreml" also need a
  // word of failure.
  const std::string m = core::text::ascii_lower(message);
  if (!m.starts_with(kPrefix)) return false;
  const std::string_view own = std::string_view(m).substr(kPrefix.size());
  auto has = [&](std::string_view s) { return own.find(s) != std::string_view::npos; };
  if (has("cuda error") || has("provider not available")) return true;
  if (has("coreml") && (has("failed") || has("error"))) return true;
  if (has("gpu") && (has("failed") || has("error") || has("unavailable"))) return true;
  return false;
}

core::Result<std::string> sherpa_sidecar_run(const SherpaSidecarOptions& options, const fs::path& wav_path,
                                             const fs::path& model_dir, std::string_view provider,
                                             std::int32_t gpu_device, const std::optional<fs::path>& hotwords_file) {
  // Checked before anything is started, so a missing model gives NotFound and not an obscure
  // complaint from the child.
  if (!parakeet_model_files_present(model_dir)) {
    return core::fail(core::ErrorKind::NotFound,
                      fmt::format("Parakeet model files were not found in {}",
                                  core::text::to_valid_utf8(model_dir.string())));
  }
  auto args = sherpa_sidecar_args(wav_path, model_dir, provider, hotwords_file);
  if (!args) return core::fail(args.error());

  log_missing(model_dir / "encoder.int8.onnx", "Model file");
  log_missing(model_dir / "decoder.int8.onnx", "Model file");
  log_missing(model_dir / "joiner.int8.onnx", "Model file");
  log_missing(model_dir / "tokens.txt", "Model file");
  // A missing WAV file is only logged; the run goes on and the child reports the failure.
  log_missing(wav_path, "WAV file");
  core::log::info(kParakeetTranscribeLog, "[sidecar-stt] Spawning sherpa-onnx-cli with {} args: {}", args->size(),
                  redacted_args_text(*args));

  auto program = resolve_program(options);
  if (!program) return core::fail(program.error());

  core::ProcessOptions po;
  po.argv.push_back(program->string());
  po.argv.insert(po.argv.end(), args->begin(), args->end());
  po.env = options.env;
  // Limits the child to the chosen card. A negative index leaves the choice to CUDA, and other
  // providers do not get the variable.
  if (provider == "cuda" && gpu_device >= 0) po.env.emplace_back("CUDA_VISIBLE_DEVICES", std::to_string(gpu_device));
  po.stdin_mode = core::Stdio::Null;
  // The calling thread waits for the whole run, so the child may follow it.
  po.end_with_parent = true;

  auto run = core::run_capture(std::move(po), options.timeout, kMaxOutput);
  if (!run) return core::fail(core::wrap_error(run.error(), "Failed to launch the Parakeet sidecar process"));

  SidecarRunOutput output;
  output.stdout_lines = split_lines(run->out);
  output.stderr_lines = split_lines(run->err);
  // Notes are added after the child's own lines, so in a failed run the newest note becomes the
  // reported detail; the time-out note below outranks this one. After exit code 0 they are not
  // looked at.
  if (run->truncated) output.stderr_lines.emplace_back("output too long; the rest was dropped");
  if (run->timed_out) {
    output.stderr_lines.push_back(fmt::format("no answer within {} seconds; the recogniser was ended",
                                              std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count()));
    // Leaves a timed-out run without an exit code, which makes it a failure. Its note has no GPU
    // wording, so a time-out is not retried on the CPU.
    output.exit_code.reset();
  } else if (run->status.code) {
    // A child that ended without an exit code leaves the field empty, which also counts as
    // failure.
    output.exit_code = *run->status.code;
  }
  return sherpa_sidecar_result(output);
}

core::Result<ParakeetTranscription> parakeet_transcribe(const SherpaSidecarOptions& options, const fs::path& wav_path,
                                                        const fs::path& model_dir, std::string_view provider,
                                                        std::int32_t gpu_device,
                                                        const std::optional<fs::path>& hotwords_file) {
  auto first = sherpa_sidecar_run(options, wav_path, model_dir, provider, gpu_device, hotwords_file);
  if (first) return ParakeetTranscription{std::move(*first), false};
  // A run already on the CPU has nothing to fall back to, and errors such as a missing model or a
  // failed launch would only repeat, so they are returned unchanged.
  if (provider == "cpu" || !parakeet_gpu_failure(first.error().message)) return core::fail(first.error());
  core::log::warn(kParakeetTranscribeLog, "[sidecar-stt] GPU backend '{}' failed ({}), falling back to CPU", provider,
                  core::redact_for_log(first.error().message));
  // The retry keeps the hot words and gets the full time-out again, so the caller may wait up to
  // about twice that long. If it fails too, its error is the one returned.
  auto retry = sherpa_sidecar_run(options, wav_path, model_dir, "cpu", -1, hotwords_file);
  if (!retry) return core::fail(retry.error());
  // The flag is true only for text that came from the CPU retry.
  return ParakeetTranscription{std::move(*retry), true};
}

}  // namespace quelby::stt_local
