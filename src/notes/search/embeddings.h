#pragma once
// Local sentence embeddings: all-MiniLM-L6-v2 in its ONNX form, run by ONNX
// Runtime on the CPU. The model folder and its two files, their download,
// the loaded model and the text-to-vector step (a WordPiece tokeniser of its
// own, mean pooling, unit length).
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::notes {

inline constexpr std::size_t kEmbeddingDim = 384;
inline constexpr std::size_t kEmbeddingMaxTokens = 256;
inline constexpr std::string_view kEmbeddingHubBase = "https://huggingface.co";
inline constexpr std::string_view kEmbeddingModelPath = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/onnx/model.onnx";
inline constexpr std::string_view kEmbeddingVocabPath = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/vocab.txt";

using Embedding = std::array<float, kEmbeddingDim>;

// <roaming application data>/quelby/embedding-models/all-MiniLM-L6-v2, or
// ./embedding-models/all-MiniLM-L6-v2 when that folder is unknown.
std::filesystem::path local_embedding_model_dir();

// Where and how the model files are fetched; tests point it at a local host
// and shorten the waits.
struct EmbeddingDownload {
  std::string base_url = std::string(kEmbeddingHubBase);  // QUELBY_EMBEDDING_HUB_URL overrides
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::array<std::chrono::milliseconds, 2> retry_waits{std::chrono::seconds(2), std::chrono::seconds(4)};
  std::stop_token stop;
};
EmbeddingDownload embedding_download_defaults();

// Three attempts; the body goes to a temporary sibling that replaces `path`
// only when complete, so an interrupted download never leaves a file behind.
core::Status embedding_download_file(const std::string& url, const std::filesystem::path& path,
                                     const EmbeddingDownload& how);
// Fetches model.onnx and vocab.txt into `dir` when either is not a regular file.
core::Status embedding_model_ensure_files(const std::filesystem::path& dir, const EmbeddingDownload& how);
// True when both files are regular files.
bool embedding_model_files_present(const std::filesystem::path& dir);

class LocalEmbedder {
public:
  ~LocalEmbedder();
  LocalEmbedder(LocalEmbedder&&) noexcept;
  LocalEmbedder& operator=(LocalEmbedder&&) noexcept;

  std::int64_t unk_id() const;
  std::int64_t cls_id() const;
  std::int64_t sep_id() const;

  // [CLS], the word pieces (at most 254), [SEP].
  std::vector<std::int64_t> token_ids(std::string_view text) const;

  struct Impl;

private:
  friend core::Result<LocalEmbedder> local_embedder_load(const std::filesystem::path& dir);
  friend core::Result<Embedding> local_embed_text(const LocalEmbedder& embedder, std::string_view text);
  explicit LocalEmbedder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads vocab.txt and builds the ONNX Runtime session on model.onnx in `dir`.
core::Result<LocalEmbedder> local_embedder_load(const std::filesystem::path& dir);

// 384 floats of Euclidean length 1 (left as they are when the mean is
// shorter than 1e-12). One inference at a time per embedder.
core::Result<Embedding> local_embed_text(const LocalEmbedder& embedder, std::string_view text);

}  // namespace quelby::notes
