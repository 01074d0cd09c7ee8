/*
 * Turns text into unit-length vectors with a local ONNX model, and downloads the model's files
 * when they are absent. The order is fixed: embedding_model_ensure_files fills a folder,
 * local_embedder_load reads it into an Impl, and local_embed_text tokenizes, runs the session and
 * pools its output. After loading, the vocabulary and the tensor names are only read, so the mutex
 * covers just the session run. ONNX Runtime exceptions are caught at the step that raises them and
 * returned as core errors.
 */
#include "notes/search/embeddings.h"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/environment.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/processors.h"
#include "core/text.h"
#include "core/thread.h"
#include "host/folders.h"

namespace quelby::notes {
namespace fs = std::filesystem;
using core::ErrorKind;

namespace {

constexpr std::string_view kEmbeddingsLog = "quelby::notes";
constexpr std::size_t kMaxIds = kEmbeddingMaxTokens - 1;  // room for [SEP]
// Beyond this, splitting one short run costs more than it saves.
constexpr std::uint32_t kEmbeddingMaxIntraThreads = 4;

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// What a loaded embedder owns. Members are destroyed in reverse order, so the session goes before
// the environment it was created in; keep `env` declared above `session`.
struct LocalEmbedder::Impl {
  std::unordered_map<std::string, std::int64_t> vocabulary;
  // The longest piece in characters ("##" not counted): the greedy search
  // never tries a longer substring.
  std::size_t longest_piece = 1;
  // Fallback ids, replaced at load when the vocabulary lists the matching tokens.
  std::int64_t unk = 0, cls = 101, sep = 102;
  Ort::Env env{nullptr};
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory{nullptr};
  // Owned copies of the names, because a run is given raw character pointers that must stay valid
  // throughout it.
  std::vector<std::string> input_names;
  std::string output_name;
  // Mutable because embedding works on a const embedder and still has to lock.
  mutable std::mutex session_mutex;

  std::optional<std::int64_t> lookup(const std::string& piece) const {
    auto it = vocabulary.find(piece);
    if (it == vocabulary.end()) return std::nullopt;
    return it->second;
  }
};

LocalEmbedder::LocalEmbedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor and the moves are defined here, where Impl is a complete type, as a unique_ptr
// needs to delete it. A moved-from embedder holds no Impl, so its ids and token_ids must not be
// asked for.
LocalEmbedder::~LocalEmbedder() = default;
LocalEmbedder::LocalEmbedder(LocalEmbedder&&) noexcept = default;
LocalEmbedder& LocalEmbedder::operator=(LocalEmbedder&&) noexcept = default;
std::int64_t LocalEmbedder::unk_id() const { return impl_->unk; }
std::int64_t LocalEmbedder::cls_id() const { return impl_->cls; }
std::int64_t LocalEmbedder::sep_id() const { return impl_->sep; }

fs::path local_embedding_model_dir() {
  auto roaming = host::roaming_app_data_dir();
  // Without a roaming folder the model goes under the current directory.
  fs::path base = roaming ? *roaming / "quelby" : fs::path(".");
  return base / "embedding-models" / "all-MiniLM-L6-v2";
}

EmbeddingDownload embedding_download_defaults() {
  EmbeddingDownload how;
  // A blank value counts as unset and leaves the default address. Trailing slashes are removed
  // because the file's path is appended to the base as it stands.
  if (const char* env = core::env_value("QUELBY_EMBEDDING_HUB_URL"); env && !core::text::trim(env).empty()) {
    std::string base(core::text::trim(env));
    while (!base.empty() && base.back() == '/') base.pop_back();
    how.base_url = base;
  }
  return how;
}

// Tries up to three times with one client. A transport error, an unsuccessful HTTP status and a
// failed write are all retried alike, and the caller gets the last attempt's error.
core::Status embedding_download_file(const std::string& url, const fs::path& path, const EmbeddingDownload& how) {
  core::HttpClientOptions options;
  options.total_timeout = how.timeout;
  auto client = core::HttpClient::create(options);
  if (!client) return core::fail(client.error());
  core::Error last(ErrorKind::Network, "no attempt made");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto once = [&]() -> core::Status {
      core::HttpRequest request;
      request.url = url;
      // The same stop token cancels a running request and cuts short the wait between attempts.
      request.cancel = how.stop;
      auto response = client->send(request);
      if (!response) return core::fail(response.error());
      if (!response->success())
        return core::fail(ErrorKind::Http, fmt::format("HTTP {} when downloading {}", response->status, url));
      std::error_code ec;
      core::create_private_dirs(path.parent_path(), ec);
      if (ec) return core::fail(ErrorKind::Io, fmt::format("create {}: {}", path.parent_path().string(), ec.message()));
      // A temporary sibling renamed over the target: a cut download leaves
      // no half file that would pass for the model next time.
      return core::write_file_atomic(path, response->body);
    };
    auto done = once();
    if (done) return core::ok();
    last = done.error();
    core::log::warn(kEmbeddingsLog, "[embeddings] download attempt {} for {} failed: {}", attempt, url, last.message);
    // Waits only after the first and second attempts, with retry_waits[0] and [1]. A stop during
    // the wait ends the loop, and the error returned is still that of the failed download.
    if (attempt < 3 && !core::sleep_or_stop(how.retry_waits[static_cast<std::size_t>(attempt - 1)], how.stop)) break;
  }
  return core::fail(std::move(last));
}

// Checks only that both names are regular files; their contents are first examined by
// local_embedder_load.
bool embedding_model_files_present(const fs::path& dir) {
  return is_regular(dir / "model.onnx") && is_regular(dir / "vocab.txt");
}

core::Status embedding_model_ensure_files(const fs::path& dir, const EmbeddingDownload& how) {
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  if (ec) return core::fail(ErrorKind::Io, fmt::format("create {}: {}", dir.string(), ec.message()));
  struct File {
    const char* name;
    std::string_view url_path;
    const char* what;
    const char* saved;
    const char* context;
  };
  for (const File& f : {File{"model.onnx", kEmbeddingModelPath, "model", "Model", "Failed to download MiniLM ONNX model"},
                        File{"vocab.txt", kEmbeddingVocabPath, "vocab", "Vocab", "Failed to download MiniLM vocab"}}) {
    const fs::path path = dir / f.name;
    // A file already there is kept, so a call after a partial failure fetches only what is still
    // missing.
    if (is_regular(path)) continue;
    const std::string url = how.base_url + std::string(f.url_path);
    core::log::warn(kEmbeddingsLog, "[embeddings] Downloading {} from {}", f.what, url);
    // The first failure ends the loop; it keeps its error kind and gains a text saying which file
    // it was.
    if (auto r = embedding_download_file(url, path, how); !r)
      return core::fail(r.error().kind, fmt::format("{}: {}", f.context, r.error().message));
    core::log::warn(kEmbeddingsLog, "[embeddings] {} saved to {}", f.saved, path.string());
  }
  return core::ok();
}

// Reads the vocabulary first, then builds the session, so a missing vocab.txt is reported before
// any ONNX Runtime work. Each stage has its own try block to give its failure its own message.
core::Result<LocalEmbedder> local_embedder_load(const fs::path& dir) {
  auto impl = std::make_unique<LocalEmbedder::Impl>();
  const fs::path vocab_path = dir / "vocab.txt";
  auto vocab = core::read_file(vocab_path);
  if (!vocab) return core::fail(ErrorKind::Io, fmt::format("Cannot read {}", vocab_path.string()));
  std::string_view text = *vocab;
  std::int64_t id = 0;
  // A token's id is its line number counted from 0, so a blank line in the middle still uses up an
  // id; skipping it would shift every later token. A newline at the very end adds no entry,
  // because the remaining text is then empty.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A token on two lines keeps the later line's id.
    impl->vocabulary[std::string(line)] = id++;
    std::string_view piece = line.starts_with("##") ? line.substr(2) : line;
    impl->longest_piece = std::max(impl->longest_piece, core::text::char_count_lossy(piece));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (auto v = impl->lookup("[UNK]")) impl->unk = *v;
  if (auto v = impl->lookup("[CLS]")) impl->cls = *v;
  if (auto v = impl->lookup("[SEP]")) impl->sep = *v;

  // Optional so that the options can be constructed inside one try block and still be there for
  // the later ones.
  std::optional<Ort::SessionOptions> options;
  try {
    impl->env = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "embeddings");
    options.emplace();
  } catch (const Ort::Exception& e) {
    return core::fail(ErrorKind::Internal, fmt::format("Failed to create ORT session builder: {}", e.what()));
  }
  try {
    options->SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
  } catch (const Ort::Exception& e) {
    return core::fail(ErrorKind::Internal, fmt::format("Failed to set ORT optimization level: {}", e.what()));
  }
  try {
    // A query embeds in well under a millisecond: more workers than the
    // cores this process may use, or workers spinning after each run, only
    // take the cores from the vector query that follows.
    options->SetIntraOpNumThreads(
        static_cast<int>(std::clamp<std::uint32_t>(core::usable_processor_count(), 1, kEmbeddingMaxIntraThreads)));
    options->AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  } catch (const Ort::Exception& e) {
    return core::fail(ErrorKind::Internal, fmt::format("Failed to set ORT threads: {}", e.what()));
  }
  const fs::path model_path = dir / "model.onnx";
  try {
    impl->session = Ort::Session(impl->env, model_path.c_str(), *options);
    // The allocated names are freed at the end of each statement, so they are copied into strings
    // at once.
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < impl->session.GetInputCount(); ++i)
      impl->input_names.emplace_back(impl->session.GetInputNameAllocated(i, allocator).get());
    // Thrown inside the try so that a model without outputs is reported like any other load
    // failure.
    if (impl->session.GetOutputCount() == 0) throw Ort::Exception("the model has no output", ORT_INVALID_GRAPH);
    impl->output_name = impl->session.GetOutputNameAllocated(0, allocator).get();
    impl->memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  } catch (const Ort::Exception& e) {
    return core::fail(ErrorKind::Parse, fmt::format("Failed to load ONNX model from {}: {}", model_path.string(), e.what()));
  }
  core::log::info(kEmbeddingsLog, "[embeddings] MiniLM model loaded (CPU)");
  return LocalEmbedder(std::move(impl));
}

// Splits each word greedily into the longest known pieces. If the vocabulary has "embed", "##ding"
// and "##s" but no longer match, "embeddings" becomes those three ids. The result starts with the
// cls id, ends with the sep id and never exceeds kEmbeddingMaxTokens, which the fixed arrays in
// local_embed_text rely on.
std::vector<std::int64_t> LocalEmbedder::token_ids(std::string_view text) const {
  std::vector<std::int64_t> ids;
  ids.reserve(kEmbeddingMaxTokens);
  ids.push_back(impl_->cls);
  const std::string valid = core::text::to_valid_utf8(text);
  const std::string lowered = core::text::to_lower_or_same(valid);
  for (std::string_view raw : core::text::split_whitespace(lowered)) {
    if (ids.size() >= kMaxIds) break;
    // Letters and digits, the apostrophe and the hyphen; the rest is dropped.
    std::vector<std::string> chars;
    // Each element is one whole character, so the pieces cut below never split a UTF-8 sequence.
    // Dropping a character joins its neighbours: "a/b" is looked up as "ab".
    for (std::size_t pos = 0; pos < raw.size();) {
      std::size_t start = pos;
      char32_t c = core::text::next_char(raw, pos);
      if (core::text::is_alphanumeric(c) || c == U'\'' || c == U'-') chars.emplace_back(raw.substr(start, pos - start));
    }
    std::size_t at = 0;
    while (at < chars.size()) {
      // Checked again inside the word, since one long word can yield many pieces.
      if (ids.size() >= kMaxIds) break;
      const std::size_t longest = std::min(chars.size() - at, impl_->longest_piece);
      std::optional<std::int64_t> found;
      std::size_t len = longest;
      for (; len > 0; --len) {
        // Pieces after the start of a word are stored with a "##" prefix, so the same letters have
        // a different entry there.
        std::string candidate = at > 0 ? "##" : "";
        for (std::size_t k = at; k < at + len; ++k) candidate += chars[k];
        // Stopping here leaves `len` at the length that matched, which is how far `at` moves on.
        if ((found = impl_->lookup(candidate))) break;
      }
      if (found) {
        ids.push_back(*found);
        at += len;
      } else {
        // Only one character is given up, so the loop always advances and the rest of the word can
        // still match.
        ids.push_back(impl_->unk);
        at += 1;
      }
    }
  }
  // Added even when the text was cut short. Empty text gives just the cls and sep ids, so there
  // are always at least two.
  ids.push_back(impl_->sep);
  return ids;
}

// Pads the ids to the fixed length, runs the model, averages the rows of the real tokens and
// scales the mean to length 1.
core::Result<Embedding> local_embed_text(const LocalEmbedder& embedder, std::string_view text) {
  const auto& m = *embedder.impl_;
  const std::vector<std::int64_t> ids = embedder.token_ids(text);
  const std::size_t n = ids.size();
  std::array<std::int64_t, kEmbeddingMaxTokens> input_ids{};
  std::array<std::int64_t, kEmbeddingMaxTokens> mask{};
  std::array<std::int64_t, kEmbeddingMaxTokens> types{};
  // Past n the ids and the mask stay zero, which marks those positions as padding. The token types
  // stay zero throughout, as there is only one text segment.
  for (std::size_t i = 0; i < n; ++i) {
    input_ids[i] = ids[i];
    mask[i] = 1;
  }
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(kEmbeddingMaxTokens)};
  std::vector<Ort::Value> inputs;
  struct Input {
    std::array<std::int64_t, kEmbeddingMaxTokens>* data;
    const char* name;
  };
  for (const Input& in : {Input{&input_ids, "input_ids"}, Input{&mask, "attention_mask"}, Input{&types, "token_type_ids"}}) {
    try {
      // The tensor uses the array's memory without copying it, so the three arrays must outlive
      // the run.
      inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(m.memory, in.data->data(), in.data->size(), shape.data(),
                                                              shape.size()));
    } catch (const Ort::Exception& e) {
      return core::fail(ErrorKind::Internal, fmt::format("Failed to create {} tensor: {}", in.name, e.what()));
    }
  }
  // Bound by position to the model's declared inputs.
  const std::size_t count = std::min(inputs.size(), m.input_names.size());
  std::vector<const char*> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(m.input_names[i].c_str());
  const char* output = m.output_name.c_str();
  std::vector<Ort::Value> outputs;
  {
    // One run at a time per embedder. The lock ends with this block because the outputs belong to
    // this call alone.
    std::lock_guard lock(m.session_mutex);
    try {
      outputs = const_cast<Ort::Session&>(m.session).Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), count,
                                                         &output, 1);
    } catch (const Ort::Exception& e) {
      return core::fail(ErrorKind::Internal, fmt::format("ONNX Runtime inference failed: {}", e.what()));
    }
  }
  std::vector<std::int64_t> dims;
  const float* data = nullptr;
  try {
    if (outputs.empty() || !outputs[0].IsTensor()) throw Ort::Exception("the first output is not a tensor", ORT_FAIL);
    auto info = outputs[0].GetTensorTypeAndShapeInfo();
    // The type is checked before the data is taken as floats, since reading another element type
    // that way would give meaningless numbers.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw Ort::Exception("the first output is not a float tensor", ORT_FAIL);
    dims = info.GetShape();
    data = outputs[0].GetTensorData<float>();
  } catch (const Ort::Exception& e) {
    return core::fail(ErrorKind::Parse, fmt::format("Failed to extract embedding tensor: {}", e.what()));
  }
  // Expects batch, token and feature dimensions. The last must equal kEmbeddingDim, because the
  // pooling below uses it as the row stride.
  if (dims.size() != 3 || dims[2] != static_cast<std::int64_t>(kEmbeddingDim)) {
    std::string shape_text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) shape_text += fmt::format("{}{}", i ? ", " : "", dims[i]);
    shape_text += "]";
    return core::fail(ErrorKind::Parse,
                      fmt::format("Unexpected model output shape: {} (expected [1, seq_len, 384])", shape_text));
  }
  // Mean pooling reads rows 0..n-1: a model that returns fewer is broken.
  if (dims[0] < 1 || dims[1] < static_cast<std::int64_t>(n))
    return core::fail(ErrorKind::Parse, fmt::format("Model output holds {} rows for {} tokens", dims[1], n));
  // Sums only the first n rows, so the padding does not dilute the mean.
  Embedding out{};
  for (std::size_t row = 0; row < n; ++row)
    for (std::size_t d = 0; d < kEmbeddingDim; ++d) out[d] += data[row * kEmbeddingDim + d];
  // Divides by the token count, then by the vector's length: a mean of (3, 4) has length 5 and
  // becomes (0.6, 0.8). With unit vectors a dot product equals the cosine similarity.
  double norm = 0;
  for (auto& v : out) {
    v /= static_cast<float>(n);
    norm += static_cast<double>(v) * v;
  }
  norm = std::sqrt(norm);
  // A vector of almost no length is returned unscaled, which avoids dividing by zero.
  if (norm > 1e-12)
    for (auto& v : out) v = static_cast<float>(v / norm);
  return out;
}

}  // namespace quelby::notes
