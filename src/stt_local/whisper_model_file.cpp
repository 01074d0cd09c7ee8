/*
 * Walks a model file once from front to back: magic, hyper-parameters, mel filters, vocabulary,
 * then tensor records until the bytes run out. Reader carries the position and refuses to read or
 * skip past the size measured at the start, so a length found in the file cannot lead beyond its
 * end. Filter values, token text and weights are skipped, not examined. The first record that does
 * not fit ends the check with an error.
 */
#include "stt_local/whisper_model_file.h"

#include <ggml.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

namespace quelby::stt_local {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kFftBins = 201;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class Reader {
public:
  Reader(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {}
  // Cannot wrap below zero: pos_ starts at 0 and moves only after a step was found to fit in what
  // is left.
  std::uint64_t left() const { return size_ - pos_; }
  std::uint64_t pos() const { return pos_; }

  bool i32(std::int32_t& v) {
    std::uint32_t u = 0;
    if (!u32(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::array<unsigned char, 4> b{};
    if (!read(b.data(), b.size())) return false;
    // Assembled byte by byte as little-endian, whatever the host's order: the bytes 6c 6d 67 67
    // give 0x67676d6c, which is kMagic.
    v = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
        (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
  }
  bool text(std::string& out, std::uint32_t n) {
    // Allocates before the length is tested against the file, so the caller must bound n first;
    // tensor names are held to 256.
    out.resize(n);
    return read(out.data(), n);
  }
  bool skip(std::uint64_t n) {
    // fseek may move past the end without an error, so this comparison is what detects a file cut
    // short.
    if (n > left()) return false;
    if (std::fseek(f_, static_cast<long>(pos_ + n), SEEK_SET) != 0) return false;
    pos_ += n;
    return true;
  }

private:
  bool read(void* out, std::size_t n) {
    if (n > left() || std::fread(out, 1, n, f_) != n) return false;
    pos_ += n;
    return true;
  }
  std::FILE* f_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

core::Status bad(std::string what) { return core::fail(core::ErrorKind::Parse, std::move(what)); }

bool in_range(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; }

}  // namespace

core::Status whisper_model_file_check(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return core::fail(core::ErrorKind::Io, fmt::format("cannot read the size of {}: {}", path.string(), ec.message()));
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return core::fail(core::ErrorKind::Io, fmt::format("cannot open {}", path.string()));
  Reader r(file.get(), size);

  std::uint32_t magic = 0;
  if (!r.u32(magic) || magic != kMagic) return bad("not a ggml Whisper model (bad magic)");

  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
  // n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
  std::array<std::int32_t, 11> h{};
  for (auto& v : h)
    if (!r.i32(v)) return bad("the file ends inside the hyper-parameters");
  const auto [n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state, text_head, text_layer,
              n_mels, ftype] = h;
  // The order matters: each head count is known to be at least 1 before it divides its state size.
  // A state of 384 with 6 heads passes, with 7 it fails.
  if (!in_range(n_vocab, 1, 1 << 20) || !in_range(audio_ctx, 1, 1 << 16) || !in_range(audio_state, 1, 1 << 14) ||
      !in_range(audio_head, 1, audio_state) || audio_state % audio_head != 0 || !in_range(audio_layer, 1, 256) ||
      !in_range(text_ctx, 1, 1 << 16) || text_state != audio_state || !in_range(text_head, 1, text_state) ||
      text_state % text_head != 0 || !in_range(text_layer, 1, 256) || !in_range(n_mels, 1, 1024) || ftype < 0) {
    return bad("hyper-parameters out of range");
  }

  std::int32_t filter_mels = 0, filter_bins = 0;
  if (!r.i32(filter_mels) || !r.i32(filter_bins)) return bad("the file ends inside the mel filters");
  if (filter_mels != n_mels || filter_bins != kFftBins) return bad("mel filters of the wrong shape");
  // With 80 mels this skips 4 * 80 * 201 = 64320 bytes, one 4-byte value per mel and bin.
  if (!r.skip(std::uint64_t{4} * static_cast<std::uint64_t>(filter_mels) * static_cast<std::uint64_t>(filter_bins)))
    return bad("the file ends inside the mel filters");

  std::int32_t words = 0;
  if (!r.i32(words)) return bad("the file ends before the vocabulary");
  // The file may list fewer words than n_vocab, even none, but not more.
  if (!in_range(words, 0, n_vocab)) return bad("vocabulary size out of range");
  for (std::int32_t i = 0; i < words; ++i) {
    std::uint32_t len = 0;
    if (!r.u32(len) || len > 1024 || !r.skip(len)) return bad(fmt::format("the vocabulary is cut short at token {}", i));
  }

  // The tensors whisper.cpp creates: 7 of the encoder and 15 per encoder
  // block, 4 of the decoder and 24 per decoder block.
  const std::uint64_t expected = 11 + 15 * static_cast<std::uint64_t>(audio_layer) +
                                 24 * static_cast<std::uint64_t>(text_layer);
  std::set<std::string> names;
  while (r.left() > 0) {
    std::int32_t dims = 0, name_len = 0, type = 0;
    if (!r.i32(dims) || !r.i32(name_len) || !r.i32(type))
      return bad(fmt::format("the file ends inside a tensor header (tensor {})", names.size() + 1));
    // The type's range is tested before ggml is asked about it, and a block size of zero is
    // refused here because it becomes a divisor below.
    if (!in_range(dims, 1, 4) || !in_range(name_len, 1, 256) || !in_range(type, 0, GGML_TYPE_COUNT - 1) ||
        ggml_type_size(static_cast<ggml_type>(type)) == 0 || ggml_blck_size(static_cast<ggml_type>(type)) <= 0)
      return bad(fmt::format("tensor {} has a malformed header", names.size() + 1));
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < dims; ++d) {
      std::int32_t ne = 0;
      if (!r.i32(ne)) return bad("the file ends inside a tensor header");
      if (!in_range(ne, 1, 1 << 30)) return bad(fmt::format("tensor {} has a dimension out of range", names.size() + 1));
      elements *= static_cast<std::uint64_t>(ne);
      // Tested after each factor, so the product cannot overflow: at most 2^31 from before times
      // 2^30 is 2^61, which fits in 64 bits.
      if (elements > (std::uint64_t{1} << 31)) return bad(fmt::format("tensor {} is too large", names.size() + 1));
    }
    std::string name;
    if (!r.text(name, static_cast<std::uint32_t>(name_len))) return bad("the file ends inside a tensor name");
    const auto block = static_cast<std::uint64_t>(ggml_blck_size(static_cast<ggml_type>(type)));
    if (elements % block != 0) return bad(fmt::format("tensor '{}' is not a whole number of blocks", name));
    // Quantised types pack several elements into a block: 64 elements of Q4_0, at 32 elements and
    // 18 bytes a block, take 2 blocks or 36 bytes.
    const std::uint64_t bytes = elements / block * ggml_type_size(static_cast<ggml_type>(type));
    // A skip refused for length leaves the position alone, so left() in the message is the number
    // of bytes really there.
    if (!r.skip(bytes))
      return bad(fmt::format("the file ends inside tensor '{}' ({} of {} bytes present)", name, r.left(), bytes));
    // Refusing duplicates keeps the set's size equal to the number of records read, which the
    // messages and the final count rely on.
    if (!names.insert(name).second) return bad(fmt::format("tensor '{}' appears twice", name));
    // One tensor too many settles the answer, so a file with countless tiny records is not read to
    // its end.
    if (names.size() > expected) break;
  }
  // With 4 encoder and 4 decoder blocks, 11 + 60 + 96 = 167 tensors are expected. Only the number
  // is compared, not the names.
  if (names.size() != expected)
    return bad(fmt::format("the file holds {} tensors where its hyper-parameters call for {}", names.size(), expected));
  return core::ok();
}

}  // namespace quelby::stt_local
