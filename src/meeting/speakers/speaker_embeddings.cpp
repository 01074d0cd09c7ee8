/*
 * Turns 16 kHz samples into a unit-length voice vector. SpeakerEmbedder::compute loads the model
 * once, builds log-mel features and runs inference under a lock; when that yields no vector of the
 * expected size, it computes the spectral vector instead. The feature path is pre-emphasis,
 * window, power spectrum and mel filters, driven by tables built at first use and then shared
 * read-only. The two kinds of vector differ in length, so a caller has to compare sizes before it
 * compares voices.
 */
#include "meeting/speakers/speaker_embeddings.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <numbers>

#include "core/fs.h"
#include "core/log.h"
#include "stt_local/diarization_models.h"

namespace quelby::meeting {
namespace {

constexpr std::string_view kSpeakerLog = "quelby_lib::meeting::speaker";
constexpr std::size_t kFrameLength = 400;
constexpr std::size_t kFrameShift = 160;
constexpr std::size_t kFftSize = 512;
constexpr std::size_t kHalf = kFftSize / 2;
constexpr std::size_t kPowerBins = kHalf + 1;  // 257
// Has to stay a power of two: the phase index in spectral_speaker_embedding wraps with a bit mask.
constexpr std::size_t kSpectralBlock = 512;
constexpr float kPreEmphasis = 0.97f;
// Keeps the logarithm finite for silent bands: the lowest feature value is ln(1e-10), about
// -23.03.
constexpr double kEnergyFloor = 1e-10;
constexpr double kNormFloor = 1e-10;

// One triangle: its first bin and the weights from there.
struct MelFilter {
  std::size_t first = 0;
  std::vector<float> weights;
};

// The constants of the feature path, computed once so that a frame costs just multiplications and
// additions.
struct FbankTables {
  std::array<float, kFrameLength> window{};
  // e^(-2πik/256) for the half-size transform, e^(-2πik/512) for the split.
  std::array<float, kHalf / 2> tw_re{}, tw_im{};
  std::array<float, kHalf> split_re{}, split_im{};
  std::array<std::uint16_t, kHalf> bit_reverse{};
  std::array<MelFilter, kFbankBins> filters{};

  FbankTables() {
    // Hamming window: 0.08 at both ends and near 1 in the middle, which softens the frame's cut
    // edges.
    for (std::size_t n = 0; n < kFrameLength; ++n)
      window[n] = float(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * double(n) / double(kFrameLength - 1)));
    for (std::size_t k = 0; k < kHalf / 2; ++k) {
      const double a = -2.0 * std::numbers::pi * double(k) / double(kHalf);
      tw_re[k] = float(std::cos(a));
      tw_im[k] = float(std::sin(a));
    }
    for (std::size_t k = 0; k < kHalf; ++k) {
      const double a = -2.0 * std::numbers::pi * double(k) / double(kFftSize);
      split_re[k] = float(std::cos(a));
      split_im[k] = float(std::sin(a));
    }
    // Reverses the 8 bits of each index: 1 becomes 128, and 6 (00000110) becomes 96 (01100000).
    for (std::size_t i = 0; i < kHalf; ++i) {
      std::size_t r = 0;
      for (std::size_t b = 1, x = i; b < kHalf; b <<= 1, x >>= 1) r = (r << 1) | (x & 1);
      bit_reverse[i] = static_cast<std::uint16_t>(r);
    }
    const auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
    const double lo = mel(20.0), hi = mel(7600.0);
    // 82 edges spaced evenly in mel give 80 triangles: filter j rises from edge j to j + 1 and
    // falls to j + 2, so neighbours overlap by half.
    std::array<double, kFbankBins + 2> bin{};
    for (std::size_t i = 0; i < bin.size(); ++i) {
      const double m = lo + (hi - lo) * double(i) / double(kFbankBins + 1);
      const double f = 700.0 * (std::exp(m / 1127.0) - 1.0);
      // Edges stay fractional bin positions: 1000 Hz lies at 32.0625. Rounding them would change
      // the weights of the narrow low filters most.
      bin[i] = 513.0 * f / 16000.0;
    }
    for (std::size_t j = 0; j < kFbankBins; ++j) {
      const double L = bin[j], C = bin[j + 1], R = bin[j + 2];
      std::vector<float> w(kPowerBins, 0.0f);
      for (std::size_t k = 0; k < kPowerBins; ++k) {
        const double x = double(k);
        // The width checks prevent a division by almost zero when two edges coincide; the peak bin
        // belongs to the rising side alone, so it is not set twice.
        if (L <= x && x <= C && C - L > 1e-10) w[k] = float((x - L) / (C - L));
        else if (C < x && x <= R && R - C > 1e-10) w[k] = float((R - x) / (R - C));
      }
      // Trims the zeros on both sides so that the inner loop visits just the filter's own bins. A
      // filter that touches no bin ends with first = 257 and no weights, and its energy is then 0.
      std::size_t first = 0, last = kPowerBins;
      while (first < kPowerBins && w[first] == 0.0f) ++first;
      while (last > first && w[last - 1] == 0.0f) --last;
      filters[j].first = first;
      filters[j].weights.assign(w.begin() + std::ptrdiff_t(first), w.begin() + std::ptrdiff_t(last));
    }
  }
};

const FbankTables& tables() {
  // A function-local static: built at the first call, and concurrent first callers wait for it.
  static const FbankTables t;
  return t;
}

// The power of bins 0..256 of a 512-point frame (the rest of `frame` past
// its length zero): the even and odd samples as one 256-point complex
// radix-2 transform, then split into the real transform's bins.
void power_spectrum(const float* frame, std::size_t length, float* power, const FbankTables& t) {
  std::array<float, kHalf> re{}, im{};
  for (std::size_t n = 0; n < kHalf; ++n) {
    // Samples are stored in bit-reversed order so that the butterflies can work in place and leave
    // the bins in natural order. Even samples go to the real part and odd ones to the imaginary
    // part; a 400-sample frame fills 200 of the 256 slots and the rest are zero.
    const std::size_t r = t.bit_reverse[n];
    re[r] = 2 * n < length ? frame[2 * n] : 0.0f;
    im[r] = 2 * n + 1 < length ? frame[2 * n + 1] : 0.0f;
  }
  // The first two stages need no multiplications (twiddles 1 and -i).
  for (std::size_t a = 0; a < kHalf; a += 4) {
    const float r0 = re[a] + re[a + 1], i0 = im[a] + im[a + 1];
    const float r1 = re[a] - re[a + 1], i1 = im[a] - im[a + 1];
    const float r2 = re[a + 2] + re[a + 3], i2 = im[a + 2] + im[a + 3];
    const float r3 = re[a + 2] - re[a + 3], i3 = im[a + 2] - im[a + 3];
    re[a] = r0 + r2;
    im[a] = i0 + i2;
    re[a + 2] = r0 - r2;
    im[a + 2] = i0 - i2;
    // (r3, i3) × -i = (i3, -r3)
    re[a + 1] = r1 + i3;
    im[a + 1] = i1 - r3;
    re[a + 3] = r1 - i3;
    im[a + 3] = i1 + r3;
  }
  // The six remaining stages, half = 4 to 128. One twiddle table serves them all through `step`:
  // at half = 4 the step is 32, so k = 1 reads e^(-2πi·32/256), an eighth of a turn.
  for (std::size_t half = 4; half < kHalf; half <<= 1) {
    const std::size_t step = kHalf / (2 * half);
    for (std::size_t start = 0; start < kHalf; start += 2 * half) {
      for (std::size_t k = 0; k < half; ++k) {
        const float wr = t.tw_re[k * step], wi = t.tw_im[k * step];
        const std::size_t a = start + k, b = a + half;
        // The product is held in br and bi because re[b] and im[b] are overwritten before re[a]
        // and im[a] are updated.
        const float br = re[b] * wr - im[b] * wi;
        const float bi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - br;
        im[b] = im[a] - bi;
        re[a] += br;
        im[a] += bi;
      }
    }
  }
  // X[k] = E[k] + W^k O[k], E and O from Z[k] and conj(Z[256 - k]).
  power[0] = (re[0] + im[0]) * (re[0] + im[0]);
  // Bins 0 and 256 both come from Z[0], whose real part is the sum of the even samples and
  // imaginary part that of the odd ones. The split factor is 1 for the first and -1 for the
  // second, hence sum and difference.
  power[kHalf] = (re[0] - im[0]) * (re[0] - im[0]);
  for (std::size_t k = 1; k < kHalf; ++k) {
    const float zr = re[k], zi = im[k], cr = re[kHalf - k], ci = -im[kHalf - k];
    const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
    // O = (Z - conj(Z[N-k])) / 2i
    const float dr = 0.5f * (zr - cr), di = 0.5f * (zi - ci);
    const float orr = di, oi = -dr;
    const float xr = er + orr * t.split_re[k] - oi * t.split_im[k];
    const float xi = ei + orr * t.split_im[k] + oi * t.split_re[k];
    power[k] = xr * xr + xi * xi;
  }
}

// Accumulated in 64 bits so that many small squares are not lost to rounding.
double norm_of(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += double(x) * double(x);
  return std::sqrt(s);
}

}  // namespace

// Takes the frame as it is, without pre-emphasis or window; samples past 512 are ignored.
std::vector<float> speaker_power_spectrum(std::span<const float> frame) {
  std::vector<float> power(kPowerBins);
  power_spectrum(frame.data(), std::min(frame.size(), kFftSize), power.data(), tables());
  return power;
}

std::vector<float> speaker_fbank_features(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n < kFrameLength) return {};
  const FbankTables& t = tables();
  std::vector<float> y(n);
  y[0] = samples[0];
  // Filters the whole signal before framing, so a frame's first sample still uses its true
  // predecessor. Reading `samples` rather than `y` keeps it a plain difference, not a recursion.
  for (std::size_t i = 1; i < n; ++i) y[i] = samples[i] - kPreEmphasis * samples[i - 1];
  // The tail that fills no whole frame is dropped: 16000 samples give 15600 / 160 + 1 = 98 frames,
  // and kModelMinSamples = 8240 gives exactly 50. The check for n < 400 above keeps the unsigned
  // subtraction from wrapping.
  const std::size_t frames = (n - kFrameLength) / kFrameShift + 1;
  std::vector<float> out(frames * kFbankBins);
  std::array<float, kFrameLength> windowed{};
  std::array<float, kPowerBins> power{};
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = y.data() + f * kFrameShift;
    for (std::size_t i = 0; i < kFrameLength; ++i) windowed[i] = frame[i] * t.window[i];
    power_spectrum(windowed.data(), kFrameLength, power.data(), t);
    float* row = out.data() + f * kFbankBins;
    for (std::size_t j = 0; j < kFbankBins; ++j) {
      const MelFilter& filter = t.filters[j];
      float e = 0;
      for (std::size_t k = 0; k < filter.weights.size(); ++k) e += filter.weights[k] * power[filter.first + k];
      row[j] = std::log(std::max(e, float(kEnergyFloor)));
    }
  }
  return out;
}

// Uses a direct transform, 192 × 512 steps a block, with sine and cosine read from tables made at
// the first call. Samples after the last whole block have no effect.
std::vector<float> spectral_speaker_embedding(std::span<const float> samples) {
  static const auto trig = [] {
    struct Trig {
      std::array<double, kSpectralBlock> hann{}, cos{}, sin{};
    } t;
    for (std::size_t q = 0; q < kSpectralBlock; ++q) {
      t.hann[q] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(q) / double(kSpectralBlock - 1)));
      t.cos[q] = std::cos(2.0 * std::numbers::pi * double(q) / double(kSpectralBlock));
      t.sin[q] = std::sin(2.0 * std::numbers::pi * double(q) / double(kSpectralBlock));
    }
    return t;
  }();
  const std::size_t blocks = samples.size() / kSpectralBlock;
  std::vector<float> out(kSpectralEmbeddingSize, 0.0f);
  // The zero vector has similarity 0 to any other, so input this short matches no voice.
  if (blocks == 0) return out;
  std::array<double, kSpectralEmbeddingSize> sums{};
  std::array<double, kSpectralBlock> windowed{};
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* x = samples.data() + b * kSpectralBlock;
    for (std::size_t q = 0; q < kSpectralBlock; ++q) windowed[q] = double(x[q]) * trig.hann[q];
    for (std::size_t m = 0; m < kSpectralEmbeddingSize; ++m) {
      double re = 0, im = 0;
      std::size_t phase = 0;  // m·q mod 512
      for (std::size_t q = 0; q < kSpectralBlock; ++q) {
        re += windowed[q] * trig.cos[phase];
        im -= windowed[q] * trig.sin[phase];
        // Steps through the table instead of multiplying: for m = 100 the phase goes 400, 500,
        // then 600 & 511 = 88.
        phase = (phase + m) & (kSpectralBlock - 1);
      }
      // Magnitudes are summed, not complex values, so blocks with different phases cannot cancel
      // each other.
      sums[m] += std::sqrt(re * re + im * im);
    }
  }
  double norm = 0;
  for (double& s : sums) {
    s /= double(blocks);
    norm += s * s;
  }
  // For silence the floor avoids 0 / 0, and the result stays all zeros.
  norm = std::max(std::sqrt(norm), kNormFloor);
  for (std::size_t m = 0; m < kSpectralEmbeddingSize; ++m) out[m] = float(sums[m] / norm);
  return out;
}

// With unequal lengths the dot product covers the shared prefix while the norms cover the full
// vectors, so the value says nothing about the voices. A zero vector gives 0, not NaN.
double embedding_cosine_similarity(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0;
  for (std::size_t i = 0; i < n; ++i) dot += double(a[i]) * double(b[i]);
  return dot / std::max(norm_of(a) * norm_of(b), kNormFloor);
}

// The shared state behind compute: `loaded` guards the one load, `lock` the model's use. `env` is
// declared before `session` and so is destroyed after it, as the session depends on it.
struct SpeakerEmbedder::Impl {
  std::optional<std::filesystem::path> model_path;
  SpeakerModelRunner runner;
  std::once_flag loaded;
  std::mutex lock;
  // The ONNX session, when the model loaded.
  std::optional<Ort::Env> env;
  std::optional<Ort::Session> session;
  std::string input_name, output_name;

  // Called through call_once. A missing file or an ONNX error returns normally, which counts as
  // done: the embedder then stays without a model for its lifetime.
  void load() {
    if (!model_path || !core::entry_exists(*model_path)) return;
    try {
      env.emplace(ORT_LOGGING_LEVEL_WARNING, "speaker");
      Ort::SessionOptions options;
      options.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
      session.emplace(*env, model_path->c_str(), options);
      Ort::AllocatorWithDefaultOptions allocator;
      if (session->GetInputCount() == 0 || session->GetOutputCount() == 0) throw Ort::Exception("no input or output", ORT_FAIL);
      // Copied into a string at once, because the allocated name is freed at the end of the
      // statement.
      input_name = session->GetInputNameAllocated(0, allocator).get();
      output_name = session->GetOutputNameAllocated(0, allocator).get();
    } catch (const Ort::Exception&) {
      // The session may already exist when the input and output check throws; left in place, it
      // would make has_model report a usable model.
      session.reset();
      return;
    }
    core::log::info(kSpeakerLog, "[speaker] ERes2Net speaker embedding model loaded (512-dim, CPU)");
  }

  std::optional<std::vector<float>> run(std::span<const float> features, std::size_t frames) {
    // A supplied runner takes precedence over the session.
    if (runner) return runner(features, frames);
    if (!session) return std::nullopt;
    try {
      const std::array<std::int64_t, 3> shape{1, std::int64_t(frames), std::int64_t(kFbankBins)};
      auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      // The tensor borrows the feature memory instead of copying it, so `features` has to outlive
      // Run. The API takes a non-const pointer even for an input, hence the cast.
      auto input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(features.data()), features.size(),
                                                   shape.data(), shape.size());
      const char* in = input_name.c_str();
      const char* out = output_name.c_str();
      auto outputs = session->Run(Ort::RunOptions{nullptr}, &in, &input, 1, &out, 1);
      if (outputs.empty() || !outputs[0].IsTensor()) return std::nullopt;
      auto info = outputs[0].GetTensorTypeAndShapeInfo();
      // GetTensorData does not convert: reading another element type as float would give garbage.
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::nullopt;
      const float* data = outputs[0].GetTensorData<float>();
      // Copied out before `outputs` releases the tensor. The shape is flattened, so an output of
      // {1, 512} becomes 512 values.
      return std::vector<float>(data, data + info.GetElementCount());
    } catch (const Ort::Exception&) {
      return std::nullopt;
    }
  }

  // Lets compute skip the feature work when there is nothing to run.
  bool has_model() const { return runner || session; }
};

SpeakerEmbedder::SpeakerEmbedder() : impl_(std::make_unique<Impl>()) {}
SpeakerEmbedder::SpeakerEmbedder(std::filesystem::path model) : impl_(std::make_unique<Impl>()) {
  impl_->model_path = std::move(model);
}
SpeakerEmbedder::SpeakerEmbedder(SpeakerModelRunner runner) : impl_(std::make_unique<Impl>()) {
  impl_->runner = std::move(runner);
}
SpeakerEmbedder::~SpeakerEmbedder() = default;

std::vector<float> SpeakerEmbedder::compute(std::span<const float> samples) {
  // Outside `lock`: call_once itself makes other callers wait until the load has finished, so
  // has_model sees its result.
  std::call_once(impl_->loaded, [this] { impl_->load(); });
  std::vector<float> result;  // empty: no model embedding
  {
    std::lock_guard held(impl_->lock);
    if (impl_->has_model() && samples.size() >= kModelMinSamples) {
      const std::vector<float> features = speaker_fbank_features(samples);
      if (auto out = impl_->run(features, features.size() / kFbankBins)) {
        // Any other size is dropped and leads to the spectral vector, so callers receive just the
        // two known lengths.
        if (out->size() == kModelEmbeddingSize) {
          result = std::move(*out);
        } else {
          core::log::warn(kSpeakerLog, "[speaker] Unexpected embedding dim {}, expected 512", out->size());
        }
      }
    }
    if (!result.empty()) {
      float norm = 0;
      for (float v : result) norm += v * v;
      // Floored so that an all-zero model output stays zero instead of becoming NaN.
      norm = std::max(std::sqrt(norm), float(kNormFloor));
      for (float& v : result) v /= norm;
    }
  }
  if (!result.empty()) {
    core::log::debug(kSpeakerLog, "[speaker] using ERes2Net ONNX embedding");
    return result;
  }
  // Reached without the lock, so slow spectral work does not hold up a thread waiting for the
  // model.
  return spectral_speaker_embedding(samples);
}

SpeakerEmbedder& process_speaker_embedder() {
  static SpeakerEmbedder embedder(stt_local::diarization_embedding_model_path());
  return embedder;
}

std::vector<float> compute_speaker_embedding(std::span<const float> samples) {
  return process_speaker_embedder().compute(samples);
}

}  // namespace quelby::meeting
