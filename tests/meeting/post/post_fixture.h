#pragma once
// Meeting folders for the post-processing tests: espeak-ng speech at 16 kHz,
// WAV files written the way meeting finalisation writes them, and a roaming
// home so the meetings folder and the models folder are the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/silero_vad.h"
#include "core/process.h"
#include "meeting/post/channel_transcribe.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"
#include "stt_local/diarization_models.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_engine.h"
#include "stt_local/whisper_transcribe.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"
#include "test_paths.h"

namespace quelby::meeting::test_post {

inline constexpr std::size_t kRate = 16000;

// espeak-ng saying `text` in `voice`, at 16 kHz; made once per pair.
inline const std::vector<float>& espeak(const std::string& text, const std::string& voice = "en") {
  static std::mutex mu;
  static std::map<std::string, std::vector<float>> made;
  std::lock_guard lock(mu);
  const std::string key = voice + "|" + text;
  if (auto it = made.find(key); it != made.end()) return it->second;
  test::TempDir tmp;
  const auto path = tmp / "speech.wav";
  auto r = core::run_capture({"espeak-ng", "-v", voice, "-w", path.string(), text}, std::chrono::seconds(30));
  EXPECT_TRUE(r && r->status.success()) << "espeak-ng";
  auto samples = read_meeting_wav_16k(path);
  EXPECT_TRUE(samples) << (samples ? "" : samples.error().message);
  return made.emplace(key, samples ? *samples : std::vector<float>{}).first->second;
}

// `samples` laid into a track of `total_ms` at `at_ms`, added to what is there.
inline void lay(std::vector<float>& track, const std::vector<float>& samples, std::uint64_t at_ms, float gain = 1.0f) {
  const std::size_t at = at_ms * 16;
  if (track.size() < at + samples.size()) track.resize(at + samples.size(), 0.0f);
  for (std::size_t i = 0; i < samples.size(); ++i) track[at + i] += gain * samples[i];
}

inline std::vector<float> tone(std::size_t samples, float amplitude = 0.1f, float hz = 220.0f) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i)
    out[i] = amplitude * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / float(kRate));
  return out;
}

inline void write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  auto w = write_meeting_wav(path, samples);
  ASSERT_TRUE(w) << w.error().message;
}

// The usable speech segments of `path` as the detector finds them in the
// whole track read at once, each with its own samples.
inline std::vector<audio::SpeechSegment> speech_of(const std::filesystem::path& path) {
  auto found = audio::silero_vad_segment_speech(read_meeting_wav_16k(path).value());
  EXPECT_TRUE(found);
  return found ? keep_usable_speech_segments(std::move(*found)) : std::vector<audio::SpeechSegment>{};
}

// The pieces one stretch went in: back to back, each at most `max`, the
// stretch's samples in order, each moved by its distance from the start.
inline void expect_pieces_of(const std::vector<std::vector<float>>& decodes, std::size_t& next,
                      const std::vector<float>& stretch, std::uint64_t start_ms, std::size_t max,
                      std::vector<std::uint64_t>& offsets) {
  std::size_t at = 0;
  while (at < stretch.size()) {
    ASSERT_LT(next, decodes.size()) << "a stretch's samples are missing from " << at;
    const auto& piece = decodes[next++];
    ASSERT_FALSE(piece.empty());
    ASSERT_LE(piece.size(), max);
    ASSERT_LE(at + piece.size(), stretch.size());
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), stretch.begin() + std::ptrdiff_t(at)))
        << "piece at " << at << " of the stretch at " << start_ms << " ms";
    EXPECT_EQ(at % 16, 0u) << "a cut between milliseconds";
    offsets.push_back(start_ms + at / 16);
    at += piece.size();
  }
}

// The bytes write_meeting_wav makes of `samples`.
inline std::string wav_bytes_of(const std::vector<float>& samples) {
  test::TempDir dir;
  EXPECT_TRUE(write_meeting_wav(dir / "made.wav", samples));
  return test::read_file(dir / "made.wav");
}

// One chunk upload per usable speech segment of `track`: its samples,
// padded with silence to 1.1 s, as a 16-bit WAV.
inline std::vector<std::string> speech_chunks_of(const std::filesystem::path& track) {
  std::vector<std::string> out;
  for (auto& seg : speech_of(track)) {
    if (seg.samples.size() < kServerChunkMinSamples) seg.samples.resize(kServerChunkMinSamples, 0.0f);
    out.push_back(wav_bytes_of(seg.samples));
  }
  return out;
}

// Two stretches of `text` said twice 0.6 s apart (each one speech segment
// longer than a read block) at `first_ms` and `second_ms`.
inline std::vector<float> long_speech_track(const std::string& text, std::uint64_t first_ms, std::uint64_t second_ms,
                                            std::uint64_t total_ms) {
  std::vector<float> track(total_ms * 16, 0.0f);
  const auto& said = espeak(text);
  for (std::uint64_t at : {first_ms, second_ms}) {
    lay(track, said, at);
    lay(track, said, at + said.size() / 16 + 600);
  }
  return track;
}

// The diarization models (placeholders) and the fake program in the current
// roaming folder; the fake's switches are QUELBY_FAKE_DIARIZATION_* variables.
inline void install_diarization(bool models = true, bool program = true) {
  if (models) {
    const auto seg = stt_local::diarization_segmentation_model_path();
    std::filesystem::create_directories(seg.parent_path());
    test::write_file(seg, "segmentation");
    const auto emb = stt_local::diarization_embedding_model_path();
    std::filesystem::create_directories(emb.parent_path());
    test::write_file(emb, "embedding");
  }
  if (program) {
    std::filesystem::create_directories(stt_local::diarization_binary_dir());
    const auto exe = stt_local::diarization_binary_dir() / std::string(stt_local::kDiarizationNames.program);
    std::filesystem::copy_file(QUELBY_FAKE_DIARIZATION, exe, std::filesystem::copy_options::overwrite_existing);
  }
}

// A roaming home (meetings and models folders) and one loaded scripted model.
class PostHome {
public:
  explicit PostHome(std::string script = "the meeting went well") : script_(std::move(script)) {}

  // The home's meetings folder.
  const MeetingStore& store() const { return store_; }
  std::filesystem::path meetings() const { return store_.root(); }
  std::filesystem::path folder(const std::string& id) const { return meetings() / id; }

  // A stored record with status recorded and an end time.
  Meeting make_meeting(const std::string& id) const {
    Meeting m;
    m.id = id;
    m.title = "Meeting " + id;
    m.status = MeetingStatus::Recorded;
    m.started_at = "2026-12-17T10:00:00Z";
    m.ended_at = "2026-12-17T10:30:00Z";
    m.duration_ms = 1;
    auto saved = store_.save(m);
    EXPECT_TRUE(saved) << saved.error().message;
    return m;
  }

  // The scripted model, loaded once per home.
  const stt_local::WhisperContextRef& context() {
    if (!context_) {
      // A short audio context: the encoder's cost falls tenfold, the
      // decode's 30 s windows stay.
      tools::WhisperModelSpec spec;
      spec.n_audio_ctx = 150;
      spec.script = tools::WhisperScript{script_, "en"};
      auto loaded = stt_local::whisper_context_from_file(test::generated_whisper_model(spec), stt_local::HardwareProfile{});
      EXPECT_TRUE(loaded) << loaded.error().message;
      if (loaded) context_ = *loaded;
    }
    return context_;
  }
  stt_local::WhisperDecodeEnv& env() { return env_; }

  const std::string& script() const { return script_; }

private:
  test::WhisperModelsHome home_;
  MeetingStore store_{meetings_root_from_environment()};
  std::string script_;
  stt_local::WhisperContextRef context_;
  stt_local::CachedAutoLanguage language_;
  stt_local::WhisperDecodeEnv env_{language_, std::nullopt};
};

}  // namespace quelby::meeting::test_post
