/*
 * Turns per-frame speech probabilities from an ONNX model into padded speech segments of a 16 kHz
 * recording. The model wrapper carries recurrent state from one frame to the next, so an instance
 * serves one recording, fed in order. The processor buffers blocks, runs whole frames through a
 * small state machine, then turns the start and end transitions into finished segments.
 * segment_speech_each drives it: read a frame, infer, take the finished segments, and at the end
 * ask for the one still open. Positions in the shared State are absolute sample counts.
 */
#include "audio/silero_vad.h"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "audio/silero_paths.h"  // generated: QUELBY_SILERO_DEV_MODEL
#include "core/environment.h"
#include "core/fs.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/text.h"
#include "host/folders.h"

namespace quelby::audio {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;

constexpr std::string_view kSileroVadLog = "quelby::audio::silero_vad";

// Speech starts above this value, while silence is counted below kNegativeThreshold. A frame in
// between, say 0.4, neither starts speech nor counts as silence, so a wavering probability does
// not split a segment.
constexpr float kPositiveThreshold = 0.5f;
constexpr float kNegativeThreshold = 0.35f;
constexpr std::uint64_t kPreSpeechPadMs = 300;
// Has to stay below kRedemptionMs: a segment is closed only after that much silence has been fed,
// so the samples of its end pad are already there to slice.
constexpr std::uint64_t kPostSpeechPadMs = 400;
// Measured in whole frames: 66 silent frames make 1980 ms and leave the segment open, the 67th
// makes 2010 ms and closes it.
constexpr std::uint64_t kRedemptionMs = 2000;
// The timer is 0 on the first frame above the threshold and grows by 30 a frame, so it first
// passes 250 at 270, on the tenth frame.
constexpr std::uint64_t kMinSpeechMs = 250;
constexpr std::size_t kMinSegmentSamples = 800;
constexpr std::uint64_t kFrameMs = kVadFrameSamples * 1000 / kVadSampleRate;  // 30
constexpr std::uint64_t kSamplesPerMs = kVadSampleRate / 1000;                  // 16
// 128 values per state tensor. It must agree with kStateShape in build_inputs; take_state refuses
// another count.
constexpr std::size_t kStateSize = 2 * 1 * 64;

// A function-local static is built on first use, so the set-up step and silero_model_path share
// one cell whatever the order of static initialisation.
core::SetOnce<fs::path>& resource_dir_cell() {
  static core::SetOnce<fs::path> cell;
  return cell;
}

// The error_code overload does not throw for a path that cannot be examined; such a path counts as
// absent and the search moves on.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// ---- the Silero session ----------------------------------------------------

// Every session of this program's models is built the same way: level 3
// (layout) optimisation, the given intra-op thread count, loaded from memory,
// default CPU execution.
core::Result<Ort::Session> ort_session_from_memory(const Ort::Env& env, std::span<const char> bytes,
                                                   int intra_threads) {
  // Construction itself can throw, so it happens inside a try of its own, while the optional keeps
  // the object in scope for the steps after it.
  std::optional<Ort::SessionOptions> options;
  try {
    options.emplace();
  } catch (const Ort::Exception& e) {
    return core::fail(ErrorKind::Internal, fmt::format("Failed to create ORT session builder: {}", e.what()));
  }
  try {
    options->SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
  } catch (const Ort::Exception& e) {
    return core::fail(ErrorKind::Internal, fmt::format("ORT optimization level failed: {}", e.what()));
  }
  try {
    options->SetIntraOpNumThreads(intra_threads);
    // Frames come one at a time and take well under a millisecond: worker
    // threads that spin between them only take the core from the caller.
    options->AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  } catch (const Ort::Exception& e) {
    return core::fail(ErrorKind::Internal, fmt::format("ORT intra-threads failed: {}", e.what()));
  }
  try {
    // The caller's byte buffer is released while the session lives on, so no option may be added
    // above that lets the session refer to the model bytes in place. A rejected model is a Parse
    // error, a failed set-up step an Internal one.
    return Ort::Session(env, bytes.data(), bytes.size(), *options);
  } catch (const Ort::Exception& e) {
    return core::fail(ErrorKind::Parse, fmt::format("Failed to load ONNX model from memory: {}", e.what()));
  }
}

// Keeps h and c between calls, so each probability depends on the frames before it. The input
// tensors point into this object's own arrays, so it must stay at one address once they are built;
// open_silero_model hands it out behind a unique_ptr.
class SileroOnnxModel final : public VadFrameModel {
public:
  SileroOnnxModel(Ort::Env env, Ort::Session session)
      : env_(std::move(env)),
        session_(std::move(session)),
        memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session_.GetOutputCount(); ++i) {
      // Copied into a string because the allocated name is freed at the end of this statement.
      std::string name = session_.GetOutputNameAllocated(i, allocator).get();
      if (name == "output") has_output_ = true;
      if (name == "hn") has_hn_ = true;
      if (name == "cn") has_cn_ = true;
    }
    // The order fixes the result slots: "output" is always outputs[0], and the states present
    // follow. String literals are stored, so the pointers stay valid for every run.
    output_names_.push_back("output");
    if (has_hn_) output_names_.push_back("hn");
    if (has_cn_) output_names_.push_back("cn");
  }

  // Checks the frame, copies it into the wrapped buffer, runs the session, reads the first float
  // of "output" and stores the new states for the next call. ORT exceptions are turned into error
  // results here.
  core::Result<float> speech_probability(std::span<const float> frame) override {
    if (!has_output_) return core::fail(ErrorKind::Parse, "Silero output tensor 'output' missing");
    if (frame.size() != kVadFrameSamples)
      return core::fail(ErrorKind::Invalid, fmt::format("Failed to build audio tensor: {} samples where a frame "
                                                        "holds {}", frame.size(), kVadFrameSamples));
    // Building the tensors on the first call lets a failure come back as a status, which the
    // constructor could not give. The flag is set only after all four succeed, so a failed build
    // is tried again on the next call.
    if (!inputs_ready_) {
      if (auto s = build_inputs(); !s) return core::fail(s.error());
      inputs_ready_ = true;
    }
    // The input tensors wrap these buffers: the frame is copied in, the
    // state is replaced after each run.
    std::copy(frame.begin(), frame.end(), frame_.begin());

    // The order must match the slots filled in build_inputs: 0 audio, 1 rate, 2 h, 3 c.
    static constexpr std::array<const char*, 4> kInputNames{"input", "sr", "h", "c"};
    std::vector<Ort::Value> outputs;
    try {
      outputs = session_.Run(run_options_, kInputNames.data(), inputs_.data(), inputs_.size(), output_names_.data(),
                             output_names_.size());
    } catch (const Ort::Exception& e) {
      return core::fail(ErrorKind::Internal, fmt::format("ORT run failed: {}", e.what()));
    }

    float probability = 0.0f;
    try {
      auto info = outputs[0].GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return core::fail(ErrorKind::Parse, "Failed to extract output prob: the tensor does not hold 32-bit floats");
      if (info.GetElementCount() == 0) return core::fail(ErrorKind::Parse, "Silero output tensor 'output' empty");
      probability = outputs[0].GetTensorData<float>()[0];
    } catch (const Ort::Exception& e) {
      return core::fail(ErrorKind::Parse, fmt::format("Failed to extract output prob: {}", e.what()));
    }

    // Slot 0 was the probability. With both states present hn is outputs[1] and cn outputs[2];
    // without hn, cn moves up to outputs[1], hence the running index.
    std::size_t next = 1;
    if (has_hn_) {
      if (auto s = take_state(outputs[next++], h_, "hn", "h_tensor"); !s) return core::fail(s.error());
    }
    if (has_cn_) {
      if (auto s = take_state(outputs[next++], c_, "cn", "c_tensor"); !s) return core::fail(s.error());
    }
    return probability;
  }

private:
  core::Status build_inputs() {
    constexpr std::array<std::int64_t, 2> kFrameShape{1, static_cast<std::int64_t>(kVadFrameSamples)};
    constexpr std::array<std::int64_t, 1> kRateShape{1};
    constexpr std::array<std::int64_t, 3> kStateShape{2, 1, 64};
    auto build = [&](std::size_t slot, std::string_view what, auto make) -> core::Status {
      try {
        inputs_[slot] = make();
        return core::ok();
      } catch (const Ort::Exception& e) {
        return core::fail(ErrorKind::Internal, fmt::format("Failed to build {} tensor: {}", what, e.what()));
      }
    };
    if (auto s = build(0, "audio", [&] {
          return Ort::Value::CreateTensor<float>(memory_, frame_.data(), frame_.size(), kFrameShape.data(),
                                                 kFrameShape.size());
        });
        !s)
      return s;
    if (auto s = build(1, "sr", [&] {
          return Ort::Value::CreateTensor<std::int64_t>(memory_, rate_.data(), rate_.size(), kRateShape.data(),
                                                        kRateShape.size());
        });
        !s)
      return s;
    if (auto s = build(2, "h", [&] {
          return Ort::Value::CreateTensor<float>(memory_, h_.data(), h_.size(), kStateShape.data(),
                                                 kStateShape.size());
        });
        !s)
      return s;
    return build(3, "c", [&] {
      return Ort::Value::CreateTensor<float>(memory_, c_.data(), c_.size(), kStateShape.data(), kStateShape.size());
    });
  }

  // Overwrites the array in place, because the h and c input tensors wrap that very memory: the
  // next run sees the new state without rebuilding them. The copy is needed since the output value
  // dies with the calling method.
  static core::Status take_state(const Ort::Value& value, std::array<float, kStateSize>& into,
                                 std::string_view output, std::string_view tensor) {
    const float* data = nullptr;
    std::size_t count = 0;
    try {
      auto info = value.GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return core::fail(ErrorKind::Parse,
                          fmt::format("Failed to extract {}: the tensor does not hold 32-bit floats", output));
      count = info.GetElementCount();
      data = value.GetTensorData<float>();
    } catch (const Ort::Exception& e) {
      return core::fail(ErrorKind::Parse, fmt::format("Failed to extract {}: {}", output, e.what()));
    }
    // Checked before the copy, which reads exactly kStateSize floats from the tensor.
    if (count != kStateSize)
      return core::fail(ErrorKind::Parse, fmt::format("Shape mismatch for {}: {} values where [2, 1, 64] holds {}",
                                                      tensor, count, kStateSize));
    std::copy_n(data, kStateSize, into.begin());
    return core::ok();
  }

  // Members are destroyed in reverse order, so the session goes before the environment it was
  // created in, and the input tensors before the buffers they wrap. Keep this order.
  Ort::Env env_;
  Ort::Session session_;
  Ort::MemoryInfo memory_;
  Ort::RunOptions run_options_;
  std::array<float, kVadFrameSamples> frame_{};
  std::array<float, kStateSize> h_{};
  std::array<float, kStateSize> c_{};
  std::array<std::int64_t, 1> rate_{kVadSampleRate};
  bool has_output_ = false;
  bool has_hn_ = false;
  bool has_cn_ = false;
  std::vector<const char*> output_names_;
  std::array<Ort::Value, 4> inputs_{Ort::Value(nullptr), Ort::Value(nullptr), Ort::Value(nullptr),
                                    Ort::Value(nullptr)};
  bool inputs_ready_ = false;
};

}  // namespace

// ---- model path ------------------------------------------------------------

bool set_silero_resource_dir(fs::path dir) { return resource_dir_cell().set(std::move(dir)); }

// Tries the places in order of precedence. The environment value wins without an existence check,
// so a mistyped one does not fall through to the bundled model but shows up as NotFound in
// open_silero_model.
fs::path silero_model_path_in(const SileroModelSearch& search) {
  if (search.env_value) return fs::path(*search.env_value);
  if (search.resource_dir) {
    fs::path p = *search.resource_dir / "resources" / "silero" / "silero_vad.onnx";
    if (file_exists(p)) return p;
  }
  if (search.executable_dir) {
    // "../Resources" stays as written: the path is not normalised.
    const fs::path candidates[] = {
        *search.executable_dir / "resources" / "silero" / "silero_vad.onnx",
        *search.executable_dir / ".." / "Resources" / "silero" / "silero_vad.onnx",
    };
    for (const auto& p : candidates) {
      if (file_exists(p)) return p;
    }
  }
  return search.development_path;
}

fs::path silero_model_path() {
  SileroModelSearch search;
  // A value that is not valid UTF-8 is treated as if the variable were not set.
  if (const char* env = core::env_value("QUELBY_SILERO_MODEL_PATH"); env && core::text::is_valid_utf8(env))
    search.env_value = env;
  search.resource_dir = resource_dir_cell().get();
  if (auto dir = host::executable_dir()) search.executable_dir = *dir;
  search.development_path = QUELBY_SILERO_DEV_MODEL;
  return silero_model_path_in(search);
}

core::Result<std::unique_ptr<VadFrameModel>> open_silero_model(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // A status error is reported as NotFound too; a file that is there but cannot be read becomes an
  // Io error below.
  if (ec || status.type() == fs::file_type::not_found)
    return core::fail(ErrorKind::NotFound,
                      fmt::format("Silero ONNX model not found at {}: it is expected among the application's "
                                  "resources, as silero/silero_vad.onnx",
                                  path.string()));
  auto bytes = core::read_file(path);
  if (!bytes)
    return core::fail(ErrorKind::Io,
                      fmt::format("Failed to read Silero ONNX model from {}: {}", path.string(), bytes.error().message));
  std::optional<Ort::Env> env;
  try {
    env.emplace(ORT_LOGGING_LEVEL_ERROR, "silero-vad");
  } catch (const Ort::Exception& e) {
    return core::fail(ErrorKind::Internal, fmt::format("Failed to create ORT session builder: {}", e.what()));
  }
  auto session = ort_session_from_memory(*env, *bytes, 2);
  if (!session) return core::fail(session.error());
  // Moving the environment passes on its handle, so the session created from it stays valid inside
  // the new object.
  return std::make_unique<SileroOnnxModel>(std::move(*env), std::move(*session));
}

// ---- the detector ----------------------------------------------------------

namespace {

struct SpeechStart {
  std::uint64_t start_ms;
};
// Carries its own copy of the samples, because drop_history removes the originals right after the
// slice is taken.
struct SpeechEnd {
  std::vector<float> samples;  // empty when only ranges are kept
  std::uint64_t first_sample;  // where the segment's samples begin
  std::uint64_t count;         // how many there are
  std::uint64_t start_ms;
  std::uint64_t end_ms;
};
using Transition = std::variant<SpeechStart, SpeechEnd>;

}  // namespace

// Positions keep the order drained <= processed <= inserted, and stored_from never passes
// processed. After a successful call fewer than 480 samples lie between processed and inserted.
struct SileroVadProcessor::State {
  explicit State(SegmentSamples kept) : keep(kept == SegmentSamples::Kept) {}

  // The samples fed since the last segment end, or, outside speech, since
  // the pre-speech pad before the next frame: absolute samples from
  // `drained` up to `inserted`. With samples kept, history holds them all
  // (history[0] is sample `stored_from` == `drained`); with ranges only, it
  // holds just what the next frame needs, from `stored_from` on.
  const bool keep;
  std::vector<float> history;
  std::uint64_t stored_from = 0;
  std::uint64_t inserted = 0;
  std::uint64_t processed = 0;  // absolute position of the next frame
  std::uint64_t drained = 0;
  // Length of the unbroken run of frames below kNegativeThreshold up to the latest frame; one
  // frame at or above it sets this back to 0.
  std::uint64_t silent_samples = 0;

  std::uint64_t candidate_start_ms = 0;
  // Set without speaking means a candidate not yet confirmed; set with speaking means confirmed
  // speech.
  std::optional<std::uint64_t> speech_timer_ms;  // absent while in silence
  bool speaking = false;

  // Follows speaking, but changes only when the transitions are applied after the frame loop, so
  // it describes whole blocks rather than frames.
  bool in_speech = false;
  std::uint64_t start_sample = 0;
  std::vector<float> accumulated;  // fed since speech was confirmed (samples kept)
  std::uint64_t accumulated_from = 0;
  std::uint64_t accumulated_count = 0;
  std::uint64_t fed_total = 0;
  std::vector<SpeechSegment> finished;

  // Where a slice from `from` begins, and where one to `to` ends, clamped
  // to what has been fed since `drained`.
  std::uint64_t slice_begin(std::uint64_t from) const { return std::clamp(from, drained, inserted); }
  // The lower bound is the slice's own beginning, so an end that falls before it gives an empty
  // slice, not a negative length. With drained at 48001, a slice from 0 to 1000 begins and ends at
  // 48001.
  std::uint64_t slice_end(std::uint64_t from, std::uint64_t to) const {
    return std::clamp(to, slice_begin(from), inserted);
  }
  // The samples between two absolute positions (none when only ranges are kept).
  std::vector<float> slice(std::uint64_t from, std::uint64_t to) const {
    // In range-only mode the older samples are gone from history, so the offsets below would not
    // fit it.
    if (!keep) return {};
    const std::uint64_t begin = slice_begin(from) - stored_from;
    const std::uint64_t end = slice_end(from, to) - stored_from;
    return {history.begin() + static_cast<std::ptrdiff_t>(begin), history.begin() + static_cast<std::ptrdiff_t>(end)};
  }
  // The first `n` samples since `drained` go (no more than were fed).
  void drop_history(std::uint64_t n) {
    // In range-only mode just drained moves; the frame loop still reads history through
    // stored_from, which silero_vad_infer advances at its end.
    const std::uint64_t drop = std::min(n, inserted - drained);
    drained += drop;
    if (keep) {
      history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(drop));
      stored_from = drained;
    }
  }
};

SileroVadProcessor::SileroVadProcessor(std::unique_ptr<VadFrameModel> model, SegmentSamples samples)
    : model_(std::move(model)), state_(std::make_unique<State>(samples)) {}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
SileroVadProcessor::~SileroVadProcessor() = default;

// Works in two passes: the frame loop records transitions, then these are applied to the block as
// a whole. A block may have any length; 1000 samples give two frames and leave 40 for the next
// call.
core::Status SileroVadProcessor::silero_vad_infer(std::span<const float> block) {
  State& s = *state_;
  s.history.insert(s.history.end(), block.begin(), block.end());
  s.inserted += block.size();
  const std::uint64_t frames = (s.inserted - s.processed) / kVadFrameSamples;

  std::vector<Transition> transitions;
  for (std::uint64_t f = 0; f < frames; ++f) {
    // Worked out anew for each frame, together with the span, because closing a segment in the
    // previous round may have shortened history and moved stored_from.
    const auto offset = static_cast<std::size_t>(s.processed - s.stored_from);
    auto p = model_->speech_probability(std::span<const float>(s.history).subspan(offset, kVadFrameSamples));
    if (!p) return core::fail(p.error());

    const std::uint64_t silent_before = s.silent_samples;
    if (*p < kNegativeThreshold) {
      s.silent_samples += kVadFrameSamples;
    } else {
      s.silent_samples = 0;
    }

    if (!s.speech_timer_ms) {
      if (*p > kPositiveThreshold) {
        // For a first loud frame at sample 16320 this is 1020 ms, so the candidate starts at 720
        // ms. A frame at 240 ms gives 0, as the unsigned subtraction would wrap.
        const std::uint64_t frame_ms = s.processed * 1000 / kVadSampleRate;
        s.candidate_start_ms = frame_ms > kPreSpeechPadMs ? frame_ms - kPreSpeechPadMs : 0;
        s.speech_timer_ms = 0;
        s.speaking = false;
      }
    } else {
      *s.speech_timer_ms += kFrameMs;
      // Tested before the silence check, so the tenth frame confirms the candidate even when that
      // frame is itself silent.
      if (!s.speaking && *s.speech_timer_ms > kMinSpeechMs) {
        s.speaking = true;
        transitions.emplace_back(SpeechStart{s.candidate_start_ms});
      }
      if (*p < kNegativeThreshold) {
        // Before confirmation a single silent frame discards the candidate, so a click of a few
        // frames leaves no segment.
        if (!s.speaking) {
          s.speech_timer_ms.reset();
        } else if (s.silent_samples * 1000 / kVadSampleRate > kRedemptionMs) {
          // processed is the start of the current frame and silent_before excludes that frame, so
          // the difference is where the silence began. With silence from sample 48000, the 67th
          // silent frame starts at 79680 and silent_before is 31680: back to 48000, 3000 ms, and
          // end_ms is 3400.
          const std::uint64_t raw_end_ms = (s.processed - silent_before) / kSamplesPerMs;
          const std::uint64_t end_ms = raw_end_ms + kPostSpeechPadMs;
          const std::uint64_t from = s.candidate_start_ms * kSamplesPerMs;
          const std::uint64_t to = end_ms * kSamplesPerMs;
          std::vector<float> samples = s.slice(from, to);
          // Taken, like the count, before drop_history moves drained, since both are clamped
          // against it. With a start at 720 ms and an end at 3400 ms the range begins at 11520 and
          // holds 42880 samples.
          const std::uint64_t first_sample = s.slice_begin(from);
          const std::uint64_t count = s.slice_end(from, to) - first_sample;
          const std::uint64_t raw_end_sample = raw_end_ms * kSamplesPerMs;
          // Drops up to and including the sample at the raw end: 48000 leaves drained at 48001.
          // The guard keeps the unsigned difference from wrapping when that point is already gone.
          const std::uint64_t upto = raw_end_sample >= s.drained ? raw_end_sample - s.drained + 1 : 0;
          s.drop_history(upto);
          transitions.emplace_back(
              SpeechEnd{std::move(samples), first_sample, count, s.candidate_start_ms, end_ms});
          s.speech_timer_ms.reset();
          s.speaking = false;
        }
      }
    }
    s.processed += kVadFrameSamples;
  }

  for (auto& t : transitions) {
    if (auto* start = std::get_if<SpeechStart>(&t)) {
      s.in_speech = true;
      s.start_sample = start->start_ms * kSamplesPerMs;
      s.accumulated.clear();
      // fed_total does not yet include this block, so this is the block's first sample; the whole
      // block is accumulated below.
      s.accumulated_from = s.fed_total;
      s.accumulated_count = 0;
    } else {
      auto& end = std::get<SpeechEnd>(t);
      s.in_speech = false;
      // The count is tested rather than the samples, which are also empty for a good range when
      // only ranges are kept.
      const bool from_accumulated = end.count == 0;
      SpeechSegment seg;
      seg.first_sample = from_accumulated ? s.accumulated_from : end.first_sample;
      seg.sample_count = from_accumulated ? s.accumulated_count : end.count;
      seg.samples = from_accumulated ? std::move(s.accumulated) : std::move(end.samples);
      seg.start_ms = end.start_ms;
      seg.end_ms = end.end_ms;
      seg.confidence = 0.9f;
      s.finished.push_back(std::move(seg));
      // After the move above the vector's content is unspecified; clearing it makes it definitely
      // empty.
      s.accumulated.clear();
      s.accumulated_count = 0;
    }
  }
  if (s.in_speech) {
    if (s.keep) s.accumulated.insert(s.accumulated.end(), block.begin(), block.end());
    s.accumulated_count += block.size();
  }
  s.fed_total += block.size();
  // Outside speech, no segment can start before the pre-speech pad behind
  // the next frame: what lies before it goes, so hours of silence are not
  // kept (in steps, so a long recording is not moved frame by frame).
  constexpr std::uint64_t kKeep = (kPreSpeechPadMs + kFrameMs) * kSamplesPerMs;
  // Fed frame by frame from 0, this first holds at 11040 processed samples: 5760 are dropped and
  // 5280 stay, then again every twelve frames. A pending candidate blocks it, because its start
  // may lie at the edge of the kept part.
  if (!s.speech_timer_ms && !s.in_speech && s.processed > s.drained + 2 * kKeep) {
    s.drop_history(s.processed - kKeep - s.drained);
  }
  if (!s.keep) {
    // Only the part frame not yet run stays.
    s.history.erase(s.history.begin(), s.history.begin() + static_cast<std::ptrdiff_t>(s.processed - s.stored_from));
    // Must move together with the erase, or the next call would compute its frame offset from the
    // wrong place.
    s.stored_from = s.processed;
  }
  return core::ok();
}

std::vector<SpeechSegment> SileroVadProcessor::take_segments() {
  // Leaves an empty list behind, so a segment is handed out once.
  return std::exchange(state_->finished, {});
}

// Copies and changes nothing, so feeding can go on afterwards. An unconfirmed candidate gives no
// segment, as in_speech is set only by a SpeechStart.
std::optional<SpeechSegment> SileroVadProcessor::open_segment() const {
  const State& s = *state_;
  if (!s.in_speech || s.accumulated_count == 0) return std::nullopt;
  SpeechSegment seg;
  // From the segment's start (its pre-speech pad included), as for a segment
  // closed by silence; nothing since then has been dropped.
  seg.samples = s.slice(s.start_sample, s.fed_total);
  seg.first_sample = s.slice_begin(s.start_sample);
  seg.sample_count = s.slice_end(s.start_sample, s.fed_total) - seg.first_sample;
  seg.start_ms = s.start_sample * 1000 / kVadSampleRate;
  seg.end_ms = s.fed_total * 1000 / kVadSampleRate;
  seg.confidence = 0.8f;
  return seg;
}

// With samples kept, an open segment's blocks sit in both buffers and are counted twice here, as
// they are in memory.
std::size_t SileroVadProcessor::held_samples() const { return state_->history.size() + state_->accumulated.size(); }

// Feeds exactly one frame per call, so no part frame is ever left over. on_segment runs between
// reads, on the caller's thread, and has already received earlier segments when a later frame
// fails.
core::Status segment_speech_each(std::unique_ptr<VadFrameModel> model, const SampleReader& read,
                                 const std::function<void(SpeechSegment)>& on_segment, SegmentSamples samples) {
  SileroVadProcessor processor(std::move(model), samples);
  auto keep = [&](std::vector<SpeechSegment> segments) {
    for (auto& seg : segments) {
      // The length filter applies here, to closed and open segments alike; the processor itself
      // passes on short ones.
      if (seg.sample_count >= kMinSegmentSamples) on_segment(std::move(seg));
    }
  };
  std::array<float, kVadFrameSamples> frame{};
  for (std::uint64_t pos = 0;; pos += kVadFrameSamples) {
    const std::size_t got = read(pos, frame);
    if (got == 0) break;
    // The last part frame is filled with silence.
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(got), frame.end(), 0.0f);
    if (auto s = processor.silero_vad_infer(frame); !s) return core::fail(s.error());
    keep(processor.take_segments());
    // A short read is the last one. A recording of 960 samples ends through the got == 0 test
    // instead, on the third read.
    if (got < kVadFrameSamples) break;
  }
  std::vector<SpeechSegment> tail;
  if (auto open = processor.open_segment()) tail.push_back(std::move(*open));
  keep(std::move(tail));
  return core::ok();
}

namespace {

// Captures the span, not the samples: the caller's buffer must outlive the reader.
SampleReader sample_reader_of(std::span<const float> samples) {
  return [samples](std::uint64_t from, std::span<float> out) -> std::size_t {
    // Also keeps the subtraction below from wrapping. For 1000 samples, a read from 960 gives 40
    // and one from 1440 gives 0.
    if (from >= samples.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), samples.size() - std::size_t(from));
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(from), n, out.begin());
    return n;
  };
}

}  // namespace

core::Result<std::vector<SpeechSegment>> segment_speech_with(std::unique_ptr<VadFrameModel> model,
                                                             std::span<const float> samples) {
  // Filled through the callback; on an inference error the segments found so far are discarded
  // with it.
  std::vector<SpeechSegment> result;
  auto done = segment_speech_each(std::move(model), sample_reader_of(samples),
                                  [&](SpeechSegment seg) { result.push_back(std::move(seg)); });
  if (!done) return core::fail(done.error());
  return result;
}

core::Status silero_vad_segment_speech_each(const SampleReader& read, const std::function<void(SpeechSegment)>& on_segment,
                                           SegmentSamples samples) {
  // The model is loaded afresh for each call, so each recording starts with zeroed h and c.
  auto model = open_silero_model(silero_model_path());
  if (!model) {
    core::log::warn(kSileroVadLog, "[silero-vad] processor init failed ({}) — caller should fall through",
                    model.error().message);
    // Success without segments looks the same to the caller as a silent recording; the warning is
    // what tells them apart. Inference errors after a good load are still returned.
    return core::ok();
  }
  return segment_speech_each(std::move(*model), read, on_segment, samples);
}

core::Result<std::vector<SpeechSegment>> silero_vad_segment_speech(std::span<const float> samples) {
  std::vector<SpeechSegment> result;
  auto done = silero_vad_segment_speech_each(sample_reader_of(samples),
                                             [&](SpeechSegment seg) { result.push_back(std::move(seg)); });
  if (!done) return core::fail(done.error());
  return result;
}

}  // namespace quelby::audio
