#include "audio/silero_vad.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the detector with scripted probabilities ------------------------------

// Answers one probability per frame from a script (0 past its end); fails at
// frame `fail_at` when set.
class VadScriptedModel final : public VadFrameModel {
public:
  explicit VadScriptedModel(std::vector<float> probs, std::optional<std::size_t> fail_at = std::nullopt)
      : probs_(std::move(probs)), fail_at_(fail_at) {}
  core::Result<float> speech_probability(std::span<const float> frame) override {
    EXPECT_EQ(frame.size(), kVadFrameSamples);
    const std::size_t i = frame_++;
    if (fail_at_ && i == *fail_at_) return core::fail(core::ErrorKind::Internal, "ORT run failed: scripted");
    return i < probs_.size() ? probs_[i] : 0.0f;
  }

private:
  std::vector<float> probs_;
  std::optional<std::size_t> fail_at_;
  std::size_t frame_ = 0;
};

struct VadRun {
  std::size_t frames;
  float p;
};

std::vector<float> vad_script(std::initializer_list<VadRun> runs) {
  std::vector<float> out;
  for (const auto& r : runs) out.insert(out.end(), r.frames, r.p);
  return out;
}

// Distinct sample values, so a slice taken from the wrong place shows.
std::vector<float> vad_ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 20000) * 1e-5f + 0.01f;
  return v;
}

struct VadExpected {
  std::uint64_t start_ms;
  std::uint64_t end_ms;
  float confidence;
};

TEST(SileroVad, StateMachineFindsSegmentsWithTheirPadsAndSamples) {
  struct Case {
    const char* name;
    std::vector<float> probs;
    std::size_t samples;
    std::vector<VadExpected> expected;
  };
  const std::size_t frame = kVadFrameSamples;
  const Case cases[] = {
      {"opening frame and nine further confirm",
       vad_script({{20, 0.0f}, {10, 0.9f}, {67, 0.0f}}), 120 * frame, {{300, 1300, 0.9f}}},
      {"frames between the thresholds keep a candidate going",
       vad_script({{20, 0.0f}, {1, 0.9f}, {9, 0.4f}, {67, 0.0f}}), 120 * frame, {{300, 1300, 0.9f}}},
      {"a dip within the first eight further frames cancels",
       vad_script({{20, 0.0f}, {8, 0.9f}, {1, 0.1f}, {8, 0.9f}}), 60 * frame, {}},
      {"66 silent frames stay inside one segment",
       vad_script({{20, 0.0f}, {20, 0.9f}, {66, 0.0f}, {20, 0.9f}, {67, 0.0f}}), 200 * frame,
       {{300, 126 * 30 + 400, 0.9f}}},
      {"the 67th silent frame closes the segment",
       vad_script({{20, 0.0f}, {20, 0.9f}, {67, 0.0f}, {20, 0.9f}, {67, 0.0f}}), 200 * frame,
       {{300, 1600, 0.9f}, {107 * 30 - 300, 127 * 30 + 400, 0.9f}}},
      {"the pre-speech pad stops at the recording's start",
       vad_script({{5, 0.0f}, {20, 0.9f}, {67, 0.0f}}), 100 * frame, {{0, 25 * 30 + 400, 0.9f}}},
      {"speech from the first frame starts at 0", vad_script({{20, 0.9f}, {67, 0.0f}}), 100 * frame,
       {{0, 600 + 400, 0.9f}}},
      // 50 full frames and 100 samples: the last frame is padded with zeros,
      // which the end time counts.
      {"a segment still open at the end", vad_script({{20, 0.0f}, {40, 0.9f}}), 50 * frame + 100,
       {{300, 51 * 30, 0.8f}}},
      {"a recording shorter than one frame", vad_script({{1, 0.9f}}), 300, {}},
      // Hours of silence are not kept, but the pad before speech is.
      {"a minute of silence, then speech", vad_script({{2000, 0.0f}, {20, 0.9f}, {67, 0.0f}}), 2100 * frame,
       {{2000 * 30 - 300, 2020 * 30 + 400, 0.9f}}},
      {"speech, long silence, speech",
       vad_script({{20, 0.0f}, {20, 0.9f}, {67, 0.0f}, {1500, 0.0f}, {20, 0.9f}, {67, 0.0f}}), 1700 * frame,
       {{300, 1600, 0.9f}, {1607 * 30 - 300, 1627 * 30 + 400, 0.9f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = vad_ramp(c.samples);
    auto got = segment_speech_with(std::make_unique<VadScriptedModel>(c.probs), input);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), c.expected.size());
    // Ranges only: the same segments, each spanning the samples the kept ones hold.
    std::vector<SpeechSegment> ranges;
    ASSERT_TRUE(segment_speech_each(
        std::make_unique<VadScriptedModel>(c.probs),
        [&](std::uint64_t from, std::span<float> out) -> std::size_t {
          if (from >= input.size()) return 0;
          const std::size_t n = std::min<std::size_t>(out.size(), input.size() - std::size_t(from));
          std::copy_n(input.begin() + std::ptrdiff_t(from), n, out.begin());
          return n;
        },
        [&](SpeechSegment seg) { ranges.push_back(std::move(seg)); }, SegmentSamples::RangeOnly));
    ASSERT_EQ(ranges.size(), got->size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_TRUE(ranges[i].samples.empty()) << i;
      EXPECT_EQ(ranges[i].first_sample, (*got)[i].first_sample) << i;
      EXPECT_EQ(ranges[i].sample_count, (*got)[i].samples.size()) << i;
      EXPECT_EQ(ranges[i].sample_count, (*got)[i].sample_count) << i;
      EXPECT_EQ(ranges[i].start_ms, (*got)[i].start_ms) << i;
      EXPECT_EQ(ranges[i].end_ms, (*got)[i].end_ms) << i;
      EXPECT_EQ(ranges[i].confidence, (*got)[i].confidence) << i;
    }
    std::vector<float> padded = input;
    padded.resize((input.size() + frame - 1) / frame * frame, 0.0f);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const auto& seg = (*got)[i];
      EXPECT_EQ(seg.start_ms, c.expected[i].start_ms) << i;
      EXPECT_EQ(seg.end_ms, c.expected[i].end_ms) << i;
      EXPECT_EQ(seg.confidence, c.expected[i].confidence) << i;
      // Every segment, the open one too, holds the audio from its start to its end.
      const std::vector<float> want(padded.begin() + static_cast<std::ptrdiff_t>(seg.start_ms * 16),
                                    padded.begin() + static_cast<std::ptrdiff_t>(seg.end_ms * 16));
      EXPECT_EQ(seg.samples, want) << i;
      EXPECT_EQ(seg.first_sample, seg.start_ms * 16) << i;
    }
  }
}

TEST(SileroVad, InferenceFailureDiscardsSegmentsFoundSoFar) {
  const auto probs = vad_script({{20, 0.0f}, {20, 0.9f}, {67, 0.0f}, {20, 0.9f}});
  auto got = segment_speech_with(std::make_unique<VadScriptedModel>(probs, 150), vad_ramp(200 * kVadFrameSamples));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "ORT run failed: scripted");
}

TEST(SileroVad, FeedRunsEveryCompleteFrameOfUnevenBlocks) {
  // Blocks that do not line up with frames: the detector carries the rest
  // over and reaches the same segment as with whole frames.
  const auto probs = vad_script({{20, 0.0f}, {20, 0.9f}, {67, 0.0f}});
  SileroVadProcessor processor(std::make_unique<VadScriptedModel>(probs));
  const auto input = vad_ramp(120 * kVadFrameSamples);
  std::size_t pos = 0;
  std::vector<SpeechSegment> segments;
  for (std::size_t n = 1; pos < input.size(); n = n * 3 % 1001 + 7) {
    const std::size_t take = std::min(n, input.size() - pos);
    ASSERT_TRUE(processor.silero_vad_infer(std::span<const float>(input).subspan(pos, take)));
    pos += take;
    for (auto& s : processor.take_segments()) segments.push_back(std::move(s));
  }
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start_ms, 300u);
  EXPECT_EQ(segments[0].end_ms, 1600u);
  EXPECT_EQ(segments[0].samples.size(), (1600u - 300u) * 16);
  EXPECT_EQ(segments[0].samples.front(), input[300 * 16]);
  EXPECT_FALSE(processor.open_segment());
}

TEST(SileroVad, RangesOnlyHoldNoMoreThanAFrameThroughHoursOfSpeech) {
  // A model that hears speech in every frame: one segment, open at the end.
  class AlwaysSpeech final : public VadFrameModel {
  public:
    core::Result<float> speech_probability(std::span<const float>) override { return 0.9f; }
  };
  SileroVadProcessor processor(std::make_unique<AlwaysSpeech>(), SegmentSamples::RangeOnly);
  const std::vector<float> block(16000, 0.25f);
  const std::size_t seconds = 2 * 3600;
  for (std::size_t i = 0; i < seconds; ++i) {
    ASSERT_TRUE(processor.silero_vad_infer(block));
    ASSERT_TRUE(processor.take_segments().empty());
  }
  const auto open = processor.open_segment();
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->samples.empty());
  EXPECT_EQ(open->first_sample, 0u);
  EXPECT_EQ(open->sample_count, seconds * 16000);
  EXPECT_EQ(open->end_ms, seconds * 1000);
  // Two hours of samples would be 460 MB; the detector holds under a frame.
  EXPECT_LT(processor.held_samples(), kVadFrameSamples);
}

// ---- the model file --------------------------------------------------------

class VadEnvGuard {
public:
  explicit VadEnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~VadEnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SileroVad, ModelPathTakesTheFirstCandidateThatHoldsTheModel) {
  test::TempDir dir;
  const fs::path res = dir / "res";
  const fs::path exe = dir / "app" / "bin";
  auto place = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    test::write_file(p, "model");
    return p;
  };
  const fs::path dev = dir / "dev" / "silero_vad.onnx";
  SileroModelSearch search{std::nullopt, res, exe, dev};

  EXPECT_EQ(silero_model_path_in(search), dev);  // nothing exists: the development path, unchecked
  const fs::path up = place(exe / ".." / "Resources" / "silero" / "silero_vad.onnx");
  EXPECT_EQ(silero_model_path_in(search), up);
  const fs::path beside = place(exe / "resources" / "silero" / "silero_vad.onnx");
  EXPECT_EQ(silero_model_path_in(search), beside);
  const fs::path in_res = place(res / "resources" / "silero" / "silero_vad.onnx");
  EXPECT_EQ(silero_model_path_in(search), in_res);

  search.env_value = (dir / "nowhere.onnx").string();  // returned without a check
  EXPECT_EQ(silero_model_path_in(search), dir / "nowhere.onnx");

  // Before set-up records the resource folder that candidate is skipped.
  search.env_value.reset();
  search.resource_dir.reset();
  EXPECT_EQ(silero_model_path_in(search), beside);
}

TEST(SileroVad, ModelThatCannotBeOpenedGivesAWarningAndNoSegments) {
  test::TempDir dir;
  fs::create_directories(dir / "a_folder.onnx");
  test::write_file(dir / "corrupt.onnx", std::string(4096, '\x5a'));
  struct Case {
    fs::path path;
    std::string error;    // how open_silero_model fails
    std::string logged;   // the start of the error as the log shows it (paths redacted)
  };
  const Case cases[] = {
      {dir / "missing.onnx", "Silero ONNX model not found at " + (dir / "missing.onnx").string(),
       "Silero ONNX model not found at "},
      {dir / "a_folder.onnx", "Failed to read Silero ONNX model from " + (dir / "a_folder.onnx").string(),
       "Failed to read Silero ONNX model from "},
      {dir / "corrupt.onnx", "Failed to load ONNX model from memory: ", "Failed to load ONNX model from memory: "},
  };
  VadEnvGuard env("QUELBY_SILERO_MODEL_PATH");
  const auto speech = vad_ramp(16000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto model = open_silero_model(c.path);
    ASSERT_FALSE(model);
    EXPECT_TRUE(model.error().message.starts_with(c.error)) << model.error().message;

    env.set(c.path.string());
    test::LogCapture log;
    auto got = silero_vad_segment_speech(speech);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    EXPECT_NE(text.find("[silero-vad] processor init failed (" + c.logged), std::string::npos) << text;
    EXPECT_NE(text.find(") — caller should fall through"), std::string::npos) << text;
  }
}

// ---- the real model on synthetic speech ------------------------------------

std::vector<float> vad_read_f32(const fs::path& p) {
  const std::string bytes = test::read_file(p);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

bool vad_run(const std::vector<std::string>& argv) {
  auto r = core::run_capture(argv, 60s);
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().message;
    return false;
  }
  if (!r->status.success()) {
    ADD_FAILURE() << argv[0] << ": " << r->err;
    return false;
  }
  return true;
}

// One utterance at 16 kHz and where sox finds its speech: sox's silence effect
// trims what lies below 0.5% of full scale (-46 dBFS) until 20 ms in a row lie
// above it; run forwards it finds the onset, on the reversed audio the offset.
struct VadUtterance {
  std::vector<float> samples;
  std::size_t onset = 0;   // first sample of speech
  std::size_t offset = 0;  // one past the last sample of speech
};

std::optional<VadUtterance> vad_utterance(const test::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string wav = (dir / (name + ".wav")).string();
  const std::string raw = (dir / (name + ".raw")).string();
  const std::string lead = (dir / (name + ".lead.raw")).string();
  const std::string trail = (dir / (name + ".trail.raw")).string();
  const std::vector<std::string> raw_in = {"-t", "f32", "-r", "16000", "-c", "1", raw};
  auto sox = [&](const std::string& out, std::vector<std::string> effects) {
    std::vector<std::string> argv = {"sox"};
    argv.insert(argv.end(), raw_in.begin(), raw_in.end());
    argv.insert(argv.end(), {"-t", "f32", out});
    argv.insert(argv.end(), effects.begin(), effects.end());
    return vad_run(argv);
  };
  if (!vad_run({"espeak-ng", "-w", wav, text}) || !vad_run({"sox", wav, "-t", "f32", "-r", "16000", "-c", "1", raw}) ||
      !sox(lead, {"silence", "1", "0.02", "0.5%"}) || !sox(trail, {"reverse", "silence", "1", "0.02", "0.5%", "reverse"}))
    return std::nullopt;
  VadUtterance u;
  u.samples = vad_read_f32(raw);
  u.onset = u.samples.size() - vad_read_f32(lead).size();
  u.offset = vad_read_f32(trail).size();
  return u;
}

TEST(SileroVad, SegmentsSpeechWhereSoxFindsIt) {
  if (std::getenv("QUELBY_SILERO_MODEL_PATH")) GTEST_SKIP() << "QUELBY_SILERO_MODEL_PATH points elsewhere";
  ASSERT_TRUE(fs::exists(silero_model_path())) << silero_model_path() << ": run scripts/setup";
  test::TempDir dir;
  std::vector<VadUtterance> parts;
  for (const auto& [name, text] : {std::pair{"one", "The quick brown fox jumps over the lazy dog."},
                                   std::pair{"two", "Every meeting is cut into pieces of speech before it is transcribed."},
                                   std::pair{"three", "Please send the notes to everyone who took part."}}) {
    auto u = vad_utterance(dir, name, text);
    ASSERT_TRUE(u);
    parts.push_back(std::move(*u));
  }
  // Silences longer than the detector's 2 s redemption time between them.
  const std::size_t gaps[] = {16000 * 3 / 2, 16000 * 3, 16000 * 4};
  std::vector<float> recording;
  struct Edge {
    double start_ms, end_ms;
  };
  std::vector<Edge> edges;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    recording.insert(recording.end(), gaps[i], 0.0f);
    edges.push_back({(recording.size() + parts[i].onset) / 16.0, (recording.size() + parts[i].offset) / 16.0});
    recording.insert(recording.end(), parts[i].samples.begin(), parts[i].samples.end());
  }
  recording.insert(recording.end(), 16000 * 3, 0.0f);

  auto got = silero_vad_segment_speech(recording);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& seg = (*got)[i];
    SCOPED_TRACE(fmt::format("segment {}: {}-{} ms, sox speech {:.0f}-{:.0f} ms", i, seg.start_ms, seg.end_ms,
                             edges[i].start_ms, edges[i].end_ms));
    // Without the detector's pads (300 ms before, 400 ms after) its edges
    // lie within 100 ms of sox's. The model's probability falls some frames
    // after a fading last sound (a closing "-ing" measured 96 ms late, "today"
    // 107 ms), and a dip within 240 ms of the onset restarts the candidate
    // (a first "Mee-" moved the start 180 ms): the sentences here have neither.
    EXPECT_NEAR(static_cast<double>(seg.start_ms) + 300, edges[i].start_ms, 100);
    EXPECT_NEAR(static_cast<double>(seg.end_ms) - 400, edges[i].end_ms, 100);
    EXPECT_LE(static_cast<double>(seg.start_ms), edges[i].start_ms);  // no speech cut off
    EXPECT_GE(static_cast<double>(seg.end_ms), edges[i].end_ms);
    EXPECT_EQ(seg.confidence, 0.9f);
    EXPECT_EQ(seg.samples.size(), (seg.end_ms - seg.start_ms) * 16);
  }
}

TEST(SileroVad, SilenceAndQuietNoiseHoldNoSpeech) {
  if (std::getenv("QUELBY_SILERO_MODEL_PATH")) GTEST_SKIP() << "QUELBY_SILERO_MODEL_PATH points elsewhere";
  test::TempDir dir;
  const std::string noise = (dir / "noise.raw").string();
  ASSERT_TRUE(vad_run({"sox", "-n", "-t", "f32", "-r", "16000", "-c", "1", noise, "synth", "8", "pinknoise", "vol", "0.01"}));
  std::vector<float> recording(16000 * 4, 0.0f);
  const auto n = vad_read_f32(noise);
  recording.insert(recording.end(), n.begin(), n.end());
  auto got = silero_vad_segment_speech(recording);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace quelby::audio
