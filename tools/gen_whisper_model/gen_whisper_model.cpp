#include "gen_whisper_model/gen_whisper_model.h"

#include <whisper.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <set>
#include <span>

#include "core/fs.h"

namespace quelby::tools {
namespace {

// The multilingual vocabulary's layout (99 languages), as whisper.cpp derives
// it from n_vocab: text tokens first, then the special tokens, then 1501
// timestamps 0.00 .. 30.00.
constexpr std::int32_t kVocab = 51865;
constexpr std::int32_t kTextTokens = 50257;  // ids 0 .. 50256
constexpr std::int32_t kEot = 50257;
constexpr std::int32_t kSot = 50258;
constexpr std::int32_t kBeg = 50364;                     // <|0.00|>
constexpr std::int32_t kLastTimestamp = kBeg + 1500;     // <|30.00|>
constexpr std::uint32_t kMagic = 0x67676d6c;             // "ggml"
constexpr std::int32_t kFtypeF16 = 1;
constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
constexpr std::int32_t kFftBins = 201;  // 400-point FFT: bins 0 .. Nyquist

constexpr std::int32_t kTranscribe = 50359;
constexpr std::int32_t kNoTimestamps = 50363;

// Scripted decoding: how far the pull towards the next token outweighs the
// token read (the end pulls towards <|30.00|> first and the end of text
// second), how much longer than an ordinary row a token it says is, and the
// gate of the hidden units that recognise the token read.
constexpr float kPull = 6.0f;
constexpr float kEndPull = 4.0f;
constexpr float kLoud = 4.0f;
constexpr float kGate = 20.0f;

// splitmix64: the same numbers on every machine and library.
class Random {
public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  // Box-Muller; one value per call keeps it simple.
  float normal() {
    const double u1 = 1.0 - uniform();  // (0, 1]
    const double u2 = uniform();
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
  }

private:
  std::uint64_t state_;
};

// IEEE half precision, round to nearest even; the values here are small and
// finite, overflow saturates to infinity as the hardware would.
std::uint16_t to_half(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xff) - 127 + 15;
  std::uint32_t mant = x & 0x7fffffu;
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (exp <= 0) {
    if (exp < -10) return static_cast<std::uint16_t>(sign);
    mant |= 0x800000u;
    const int shift = 14 - exp;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1);
    const std::uint32_t midway = 1u << (shift - 1);
    if (rest > midway || (rest == midway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into the exponent: correct
  return static_cast<std::uint16_t>(sign | half);
}

float to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  if (exp == 0) {
    if (mant == 0) return std::bit_cast<float>(sign);
    int e = -1;
    do {
      ++e;
      mant <<= 1;
    } while ((mant & 0x400u) == 0);
    return std::bit_cast<float>(sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3ffu) << 13));
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mant << 13));
  return std::bit_cast<float>(sign | ((exp + 127 - 15) << 23) | (mant << 13));
}

class Writer {
public:
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void f16(float v) {
    const std::uint16_t h = to_half(v);
    out_.push_back(static_cast<std::uint8_t>(h & 0xff));
    out_.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::vector<std::uint8_t> take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

private:
  std::vector<std::uint8_t> out_;
};

struct Tensor {
  std::string name;
  std::vector<std::int32_t> shape;  // ne0 first (the row length)
  bool half = false;
  std::vector<float> data;
};

std::size_t elements(const std::vector<std::int32_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

void put_tensor(Writer& w, const Tensor& t) {
  w.i32(static_cast<std::int32_t>(t.shape.size()));
  w.i32(static_cast<std::int32_t>(t.name.size()));
  w.i32(t.half ? kTypeF16 : kTypeF32);
  for (auto d : t.shape) w.i32(d);
  w.bytes(t.name);
  for (float v : t.data) t.half ? w.f16(v) : w.f32(v);
}

Tensor filled(std::string name, std::vector<std::int32_t> shape, bool half, float value) {
  Tensor t{std::move(name), std::move(shape), half, {}};
  t.data.assign(elements(t.shape), value);
  return t;
}

// Weights of a layer with `fan_in` inputs: unit variance at the output.
Tensor random_matrix(Random& rng, std::string name, std::vector<std::int32_t> shape, bool half, float scale) {
  Tensor t{std::move(name), std::move(shape), half, {}};
  t.data.resize(elements(t.shape));
  for (float& v : t.data) v = rng.normal() * scale;
  return t;
}

// Triangular filters on the mel scale between 0 Hz and 8 kHz, each of unit
// area (as the real models' Slaney filters).
std::vector<float> mel_filters(std::int32_t n_mels) {
  const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  std::vector<double> edges(static_cast<std::size_t>(n_mels) + 2);
  for (std::size_t i = 0; i < edges.size(); ++i)
    edges[i] = hz(mel(8000.0) * static_cast<double>(i) / static_cast<double>(edges.size() - 1));
  std::vector<float> out(static_cast<std::size_t>(n_mels) * kFftBins, 0.0f);
  for (std::int32_t m = 0; m < n_mels; ++m) {
    const double lo = edges[static_cast<std::size_t>(m)], mid = edges[static_cast<std::size_t>(m) + 1],
                 hi = edges[static_cast<std::size_t>(m) + 2];
    for (std::int32_t k = 0; k < kFftBins; ++k) {
      const double f = 8000.0 * k / (kFftBins - 1);
      double v = 0.0;
      if (f > lo && f <= mid) v = (f - lo) / (mid - lo);
      if (f > mid && f < hi) v = (hi - f) / (hi - mid);
      out[static_cast<std::size_t>(m) * kFftBins + static_cast<std::size_t>(k)] = static_cast<float>(v * 2.0 / (hi - lo));
    }
  }
  return out;
}

// The script's tokens: each word with its leading space, and . , ! ? on
// their own, as Whisper's own vocabulary splits ordinary text.
std::vector<std::string> script_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) out.push_back(" " + std::exchange(word, {}));
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      flush();
    } else if (c == '.' || c == ',' || c == '!' || c == '?') {
      flush();
      out.emplace_back(1, c);
    } else {
      word.push_back(c);
    }
  }
  flush();
  return out;
}

// Text tokens: the 256 single bytes (any text can be spelled with them), the
// script's tokens, then filler words " xa", " xb", ... up to the full count.
std::vector<std::string> vocabulary(const std::vector<std::string>& script) {
  std::vector<std::string> vocab;
  std::set<std::string> seen;
  vocab.reserve(kTextTokens);
  for (int b = 0; b < 256; ++b) {
    vocab.emplace_back(1, static_cast<char>(b));
    seen.insert(vocab.back());
  }
  for (const auto& t : script)
    if (seen.insert(t).second) vocab.push_back(t);
  for (std::uint32_t n = 0; vocab.size() < static_cast<std::size_t>(kTextTokens); ++n) {
    std::string filler = " x";
    for (std::uint32_t k = n;; k /= 26) {
      filler.push_back(static_cast<char>('a' + k % 26));
      if (k < 26) break;
    }
    if (seen.insert(filler).second) vocab.push_back(std::move(filler));
  }
  return vocab;
}

std::string block(std::string_view part, int layer) {
  return std::string(part) + ".blocks." + std::to_string(layer);
}

void attention(Random& rng, std::vector<Tensor>& out, const std::string& prefix, const WhisperModelSpec& s,
               bool silent_output) {
  const std::int32_t n = s.n_state;
  const float scale = 1.0f / std::sqrt(static_cast<float>(n));
  out.push_back(filled(prefix + "_ln.weight", {n}, false, 1.0f));
  out.push_back(filled(prefix + "_ln.bias", {n}, false, 0.0f));
  out.push_back(random_matrix(rng, prefix + ".query.weight", {n, n}, true, scale));
  out.push_back(filled(prefix + ".query.bias", {n}, false, 0.0f));
  out.push_back(random_matrix(rng, prefix + ".key.weight", {n, n}, true, scale));
  out.push_back(random_matrix(rng, prefix + ".value.weight", {n, n}, true, scale));
  out.push_back(filled(prefix + ".value.bias", {n}, false, 0.0f));
  if (silent_output) {
    out.push_back(filled(prefix + ".out.weight", {n, n}, true, 0.0f));
  } else {
    out.push_back(random_matrix(rng, prefix + ".out.weight", {n, n}, true, scale));
  }
  out.push_back(filled(prefix + ".out.bias", {n}, false, 0.0f));
}

void mlp(Random& rng, std::vector<Tensor>& out, const std::string& prefix, const WhisperModelSpec& s,
         bool silent_output) {
  const std::int32_t n = s.n_state;
  out.push_back(filled(prefix + ".mlp_ln.weight", {n}, false, 1.0f));
  out.push_back(filled(prefix + ".mlp_ln.bias", {n}, false, 0.0f));
  out.push_back(random_matrix(rng, prefix + ".mlp.0.weight", {n, 4 * n}, true, 1.0f / std::sqrt(static_cast<float>(n))));
  out.push_back(filled(prefix + ".mlp.0.bias", {4 * n}, false, 0.0f));
  if (silent_output) {
    out.push_back(filled(prefix + ".mlp.2.weight", {4 * n, n}, true, 0.0f));
  } else {
    out.push_back(random_matrix(rng, prefix + ".mlp.2.weight", {4 * n, n}, true, 0.5f / std::sqrt(static_cast<float>(n))));
  }
  out.push_back(filled(prefix + ".mlp.2.bias", {n}, false, 0.0f));
}

// What a scripted decoder says after each token it reads. The prompt is
// [<|prev|> earlier text] <|sot|> <|lang|> <|transcribe|>, then
// <|notimestamps|> or, with timestamps, the <|0.00|> this model says after
// <|transcribe|>; either way the text follows. After the text comes the end:
// <|30.00|> (taken with timestamps, which consumes the whole window;
// suppressed without, leaving the end of text next in line), then the end of
// text. Language detection reads the language tokens after <|sot|>. Being
// keyed by the token read, not its position, the script survives the
// earlier windows' text that the library puts before the prompt.
struct ScriptMap {
  struct Pull {
    std::int32_t to;
    float strength;
  };
  std::vector<std::pair<std::int32_t, std::vector<Pull>>> next;
  std::set<std::int32_t> loud;
};

core::Result<ScriptMap> script_map(const std::vector<std::string>& vocab, const std::vector<std::string>& script,
                                   const std::string& language) {
  std::map<std::string, std::int32_t> id_of;
  for (std::size_t i = 0; i < vocab.size(); ++i) id_of.emplace(vocab[i], static_cast<std::int32_t>(i));
  std::vector<std::int32_t> said;
  std::set<std::int32_t> seen;
  for (const auto& t : script) {
    said.push_back(id_of.at(t));
    if (!seen.insert(said.back()).second)
      return core::fail(core::ErrorKind::Invalid, "a scripted model says each word once ('" + t + "' repeats)");
  }
  const std::int32_t lang = kSot + 1 + whisper_lang_id(language.c_str());
  const std::vector<ScriptMap::Pull> end = {{kLastTimestamp, kPull}, {kEot, kEndPull}};
  const auto first = [&]() { return said.empty() ? end : std::vector<ScriptMap::Pull>{{said.front(), kPull}}; };
  ScriptMap m;
  m.next.push_back({kSot, {{lang, kPull}}});
  m.next.push_back({kTranscribe, {{kBeg, kPull}}});
  m.next.push_back({kNoTimestamps, first()});
  m.next.push_back({kBeg, first()});
  for (std::size_t i = 0; i < said.size(); ++i)
    m.next.push_back({said[i], i + 1 < said.size() ? std::vector<ScriptMap::Pull>{{said[i + 1], kPull}} : end});
  m.next.push_back({kLastTimestamp, {{kEot, kPull}}});
  m.loud = {said.begin(), said.end()};
  for (std::int32_t id : {kEot, kBeg, kLastTimestamp, lang}) m.loud.insert(id);
  return m;
}

// The first decoder block's MLP holding the map: one hidden unit per token
// read, which fires only when the layer-normed input is that token's
// embedding, and adds the pulls to the residual stream.
std::vector<Tensor> mapping_mlp(const ScriptMap& map, const Tensor& te, const WhisperModelSpec& s) {
  const std::int32_t n = s.n_state;
  const std::size_t hidden = 4 * static_cast<std::size_t>(n);
  Tensor ln_w = filled(".mlp_ln.weight", {n}, false, 1.0f);
  Tensor ln_b = filled(".mlp_ln.bias", {n}, false, 0.0f);
  Tensor w0 = filled(".mlp.0.weight", {n, 4 * n}, true, 0.0f);
  Tensor b0 = filled(".mlp.0.bias", {4 * n}, false, 0.0f);
  Tensor w2 = filled(".mlp.2.weight", {4 * n, n}, true, 0.0f);
  Tensor b2 = filled(".mlp.2.bias", {n}, false, 0.0f);
  const auto row = [&](std::int32_t token) {
    return std::span<const float>(te.data).subspan(static_cast<std::size_t>(token) * n, static_cast<std::size_t>(n));
  };
  for (std::size_t j = 0; j < map.next.size() && j < hidden; ++j) {
    const auto& [from, pulls] = map.next[j];
    // The layer norm of `from`'s embedding: unit variance, so its dot
    // product with itself is n; with any other token about 0 +- sqrt(n).
    const auto e = row(from);
    double mean = 0, var = 0;
    for (float v : e) mean += v;
    mean /= n;
    for (float v : e) var += (v - mean) * (v - mean);
    const double sd = std::sqrt(var / n + 1e-5);
    for (std::int32_t i = 0; i < n; ++i)
      w0.data[j * static_cast<std::size_t>(n) + static_cast<std::size_t>(i)] =
          static_cast<float>((e[static_cast<std::size_t>(i)] - mean) / sd * kGate / n);
    b0.data[j] = -kGate / 2;  // fires at kGate / 2 for `from`, stays below 0 for the rest
    for (const auto& pull : pulls) {
      const auto to = row(pull.to);
      for (std::int32_t i = 0; i < n; ++i)
        w2.data[static_cast<std::size_t>(i) * hidden + j] += pull.strength * to[static_cast<std::size_t>(i)] / (kGate / 2);
    }
  }
  std::vector<Tensor> out;
  for (Tensor* t : {&ln_w, &ln_b, &w0, &b0, &w2, &b2}) out.push_back(std::move(*t));
  return out;
}

core::Status check_spec(const WhisperModelSpec& s) {
  const auto bad = [](std::string what) { return core::fail(core::ErrorKind::Invalid, std::move(what)); };
  if (s.n_state < 8 || s.n_state > 4096) return bad("n_state must be between 8 and 4096");
  if (s.n_head < 1 || s.n_state % s.n_head != 0) return bad("n_head must divide n_state");
  if (s.n_audio_layer < 1 || s.n_audio_layer > 64 || s.n_text_layer < 1 || s.n_text_layer > 64)
    return bad("layer counts must be between 1 and 64");
  if (s.n_audio_ctx < 1 || s.n_audio_ctx > 1500) return bad("n_audio_ctx must be between 1 and 1500");
  if (s.n_text_ctx < 16 || s.n_text_ctx > 4096) return bad("n_text_ctx must be between 16 and 4096");
  if (s.n_mels < 1 || s.n_mels > 256) return bad("n_mels must be between 1 and 256");
  if (s.script) {
    if (whisper_lang_id(s.script->language.c_str()) < 0) return bad("unknown language '" + s.script->language + "'");
    // The text, its closing timestamp and the end of text must fit a window's
    // tokens, and each token read needs a hidden unit of its own.
    const std::size_t tokens = script_tokens(s.script->text).size();
    if (tokens + 6 > static_cast<std::size_t>(s.n_text_ctx) / 2) return bad("the script is too long for n_text_ctx");
    if (tokens + 5 > 4 * static_cast<std::size_t>(s.n_state)) return bad("the script is too long for n_state");
  }
  return core::ok();
}

}  // namespace

core::Result<WhisperModelSpec> whisper_model_spec_for_size(std::string_view size) {
  struct Size {
    std::string_view name;
    std::int32_t n_state, n_head, layers, n_text_ctx;
  };
  const WhisperModelSpec test;
  const Size sizes[] = {{"test", test.n_state, test.n_head, test.n_audio_layer, test.n_text_ctx},
                        {"tiny", 384, 6, 4, 448},
                        {"base", 512, 8, 6, 448}};
  for (const Size& z : sizes) {
    if (z.name != size) continue;
    WhisperModelSpec s;
    s.n_state = z.n_state;
    s.n_head = z.n_head;
    s.n_audio_layer = s.n_text_layer = z.layers;
    s.n_text_ctx = z.n_text_ctx;
    return s;
  }
  return core::fail(core::ErrorKind::Invalid, "unknown size '" + std::string(size) + "' (test, tiny or base)");
}

core::Result<std::vector<std::uint8_t>> whisper_test_model_bytes(const WhisperModelSpec& s) {
  if (auto checked = check_spec(s); !checked) return core::fail(checked.error());
  Random rng(s.seed);
  const std::int32_t n = s.n_state;
  const bool scripted = s.script.has_value();
  const std::vector<std::string> script = scripted ? script_tokens(s.script->text) : std::vector<std::string>{};
  const std::vector<std::string> vocab = vocabulary(script);

  Writer w;
  w.u32(kMagic);
  for (std::int32_t v : {kVocab, s.n_audio_ctx, n, s.n_head, s.n_audio_layer, s.n_text_ctx, n, s.n_head,
                         s.n_text_layer, s.n_mels, kFtypeF16})
    w.i32(v);
  w.i32(s.n_mels);
  w.i32(kFftBins);
  for (float v : mel_filters(s.n_mels)) w.f32(v);
  w.i32(static_cast<std::int32_t>(vocab.size()));
  for (const auto& t : vocab) {
    w.u32(static_cast<std::uint32_t>(t.size()));
    w.bytes(t);
  }

  std::vector<Tensor> tensors;
  // Encoder: sinusoidal positions as in the real models, random convolutions
  // and blocks scaled so activations stay near unit size.
  {
    Tensor pe{"encoder.positional_embedding", {n, s.n_audio_ctx}, false, {}};
    pe.data.resize(elements(pe.shape));
    const std::int32_t half = n / 2;
    for (std::int32_t p = 0; p < s.n_audio_ctx; ++p) {
      for (std::int32_t i = 0; i < half; ++i) {
        const double rate = std::exp(-std::log(10000.0) * i / std::max(1, half - 1));
        pe.data[static_cast<std::size_t>(p) * n + i] = static_cast<float>(std::sin(p * rate));
        pe.data[static_cast<std::size_t>(p) * n + half + i] = static_cast<float>(std::cos(p * rate));
      }
    }
    tensors.push_back(std::move(pe));
  }
  tensors.push_back(random_matrix(rng, "encoder.conv1.weight", {3, s.n_mels, n}, true,
                                  1.0f / std::sqrt(3.0f * static_cast<float>(s.n_mels))));
  tensors.push_back(filled("encoder.conv1.bias", {1, n}, false, 0.0f));
  tensors.push_back(random_matrix(rng, "encoder.conv2.weight", {3, n, n}, true, 1.0f / std::sqrt(3.0f * static_cast<float>(n))));
  tensors.push_back(filled("encoder.conv2.bias", {1, n}, false, 0.0f));
  tensors.push_back(filled("encoder.ln_post.weight", {n}, false, 1.0f));
  tensors.push_back(filled("encoder.ln_post.bias", {n}, false, 0.0f));
  for (int l = 0; l < s.n_audio_layer; ++l) {
    mlp(rng, tensors, block("encoder", l), s, false);
    attention(rng, tensors, block("encoder", l) + ".attn", s, false);
  }

  // Decoder. Token embeddings are random; a scripted model's MLP (first
  // block) maps each token it reads to the one it says next, and every other
  // output into the residual stream is zero, so what reaches the output layer
  // is the embedding of the token read plus a strong pull towards the next
  // one. The tokens it says have long embeddings, so no random row competes.
  Tensor te{"decoder.token_embedding.weight", {n, kVocab}, true, {}};
  te.data.resize(elements(te.shape));
  for (float& v : te.data) v = rng.normal();
  Tensor pe = filled("decoder.positional_embedding", {n, s.n_text_ctx}, false, 0.0f);
  std::vector<Tensor> first_mlp;
  if (scripted) {
    auto map = script_map(vocab, script, s.script->language);
    if (!map) return core::fail(map.error());
    for (std::int32_t id : map->loud)
      for (std::int32_t i = 0; i < n; ++i) te.data[static_cast<std::size_t>(id) * n + i] *= kLoud;
    // The map is built from the values as the file stores them.
    for (float& v : te.data) v = to_float(to_half(v));
    first_mlp = mapping_mlp(*map, te, s);
  } else {
    for (float& v : pe.data) v = rng.normal() * 0.1f;
  }
  tensors.push_back(std::move(pe));
  tensors.push_back(std::move(te));
  tensors.push_back(filled("decoder.ln.weight", {n}, false, 1.0f));
  tensors.push_back(filled("decoder.ln.bias", {n}, false, 0.0f));
  for (int l = 0; l < s.n_text_layer; ++l) {
    const std::string b = block("decoder", l);
    if (scripted && l == 0) {
      for (auto& t : first_mlp) {
        t.name = b + t.name;
        tensors.push_back(std::move(t));
      }
    } else {
      mlp(rng, tensors, b, s, scripted);
    }
    attention(rng, tensors, b + ".attn", s, scripted);
    attention(rng, tensors, b + ".cross_attn", s, scripted);
  }

  std::size_t total = 0;
  for (const auto& t : tensors) total += t.data.size() * (t.half ? 2 : 4) + t.name.size() + 32;
  w.reserve(total + vocab.size() * 8 + 1024);
  for (const auto& t : tensors) put_tensor(w, t);
  return w.take();
}

core::Status write_whisper_test_model(const std::filesystem::path& path, const WhisperModelSpec& spec) {
  auto bytes = whisper_test_model_bytes(spec);
  if (!bytes) return core::fail(bytes.error());
  return core::write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace quelby::tools
