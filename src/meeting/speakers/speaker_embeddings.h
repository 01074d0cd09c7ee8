#pragma once
// Speaker embeddings: a unit-length vector describing a voice, from the
// ERes2Net ONNX model (512 values) on log-mel filterbank features, or a
// cheap spectral vector (192 values) when the model is missing, the input is
// short or inference fails. Only equal-length embeddings are comparable.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quelby::meeting {

inline constexpr std::size_t kFbankBins = 80;
inline constexpr std::size_t kModelEmbeddingSize = 512;
inline constexpr std::size_t kSpectralEmbeddingSize = 192;
inline constexpr std::size_t kModelMinSamples = 8240;  // 50 frames

// Pre-emphasis, then one row of 80 log-mel energies per 25 ms frame every
// 10 ms ((n - 400) / 160 + 1 rows), flat in time order; nothing below one frame.
std::vector<float> speaker_fbank_features(std::span<const float> samples);

// re² + im² of bins 0..256 of the 512-point transform of `frame` (at most
// 512 samples, zero-padded).
std::vector<float> speaker_power_spectrum(std::span<const float> frame);

// Hann-windowed magnitudes of bins 0..191 averaged over 512-sample blocks,
// unit length; 192 zeros without a whole block.
std::vector<float> spectral_speaker_embedding(std::span<const float> samples);

// Dot product over the product of the norms (floored at 1e-10), in 64 bits.
double embedding_cosine_similarity(std::span<const float> a, std::span<const float> b);

// What stands in for the model's run: features (frames × 80) to its first
// output, or nothing when the run failed.
using SpeakerModelRunner =
    std::function<std::optional<std::vector<float>>(std::span<const float> features, std::size_t frames)>;

// One model holder: loaded once, at the first request; one model embedding
// at a time (features and inference under its lock), the fallback outside.
class SpeakerEmbedder {
public:
  // No model: every request gets the spectral embedding.
  SpeakerEmbedder();
  // The ONNX model at `model` (a missing or unloadable file: no model).
  explicit SpeakerEmbedder(std::filesystem::path model);
  explicit SpeakerEmbedder(SpeakerModelRunner runner);
  ~SpeakerEmbedder();
  SpeakerEmbedder(const SpeakerEmbedder&) = delete;
  SpeakerEmbedder& operator=(const SpeakerEmbedder&) = delete;

  std::vector<float> compute(std::span<const float> samples);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's embedder: the model in the diarization models folder as it
// is at the first request (installed later: used after a restart).
SpeakerEmbedder& process_speaker_embedder();
std::vector<float> compute_speaker_embedding(std::span<const float> samples);

}  // namespace quelby::meeting
