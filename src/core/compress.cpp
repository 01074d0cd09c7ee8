/*
 * Compresses and decompresses whole in-memory strings as gzip (zlib) or Brotli. The decompressors
 * expand into a fixed stack buffer and check the caller's output limit before appending each
 * piece, so the result never grows past it. Both also refuse truncated input and stray bytes after
 * the end. Library state is released by hand, so each exit taken after it is set up has to free
 * it.
 */
#include "core/compress.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

namespace quelby::core {

namespace {

// Output is taken at most this many bytes at a time, which bounds how far decompression can run
// past a limit before it is noticed.
constexpr std::size_t kChunk = 1 << 16;

Error too_large(std::size_t limit) {
  return Error(ErrorKind::TooLarge,
               fmt::format("decompressed data exceeds the limit of {} bytes", limit));
}

}  // namespace

// The level is clamped to -1 (zlib's default) through 9, so 12 becomes 9 and -5 becomes -1.
Result<std::string> gzip_compress(std::string_view bytes, int level, std::optional<std::uint8_t> os_byte) {
  z_stream zs{};
  // 15 window bits + 16: gzip wrapper.
  if (deflateInit2(&zs, std::clamp(level, Z_DEFAULT_COMPRESSION, 9), Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(ErrorKind::Internal, "cannot start gzip compression");
  // zlib keeps a pointer to this header and reads it during deflate, so it must outlive the `if`
  // below.
  gz_header header{};
  if (os_byte) {
    // zlib derives the extra-flags byte from the level (4 at level 1).
    header.os = *os_byte;
    if (deflateSetHeader(&zs, &header) != Z_OK) {
      deflateEnd(&zs);
      return fail(ErrorKind::Internal, "cannot set the gzip header");
    }
  }
  std::string out;
  // Only a first estimate; the loop doubles the string if it proves too small.
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
  const char* in = bytes.data();
  std::size_t left = bytes.size();
  std::size_t produced = 0;
  int rc = Z_OK;
  do {
    // zlib counts in uInt, so longer input is fed in slices of at most UINT_MAX bytes.
    uInt take = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    zs.avail_in = take;
    in += take;
    left -= take;
    // Empty input gets Z_FINISH on the first pass and still yields a complete gzip stream.
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // Repeats while the output room was used up, as more may be pending, or while finishing has
    // not reached the end of the stream.
    do {
      if (produced == out.size()) out.resize(out.size() * 2);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      std::size_t room = std::min<std::size_t>(out.size() - produced, UINT_MAX);
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, flush);
      produced += room - zs.avail_out;
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc == Z_OK));
  } while (left > 0);
  deflateEnd(&zs);
  // Z_STREAM_END is the one result that means the gzip trailer has been written too.
  if (rc != Z_STREAM_END) return fail(ErrorKind::Internal, "gzip compression failed");
  out.resize(produced);
  return out;
}

Result<std::string> gzip_decompress(std::string_view bytes, std::size_t max_output) {
  if (bytes.empty()) return fail(ErrorKind::Parse, "gzip data is empty");
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail(ErrorKind::Internal, "cannot start gzip decompression");
  std::string out;
  const auto* in = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  char buf[kChunk];
  // Error exits from the loop go through here so that the inflate state is freed.
  auto finish = [&](Error e) {
    inflateEnd(&zs);
    return std::unexpected(std::move(e));
  };
  for (;;) {
    uInt take = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = take;
    int rc = Z_OK;
    // A full output buffer means inflate may hold more output even with no input left, so the loop
    // goes on in that case too.
    while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0)) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        return finish(Error(ErrorKind::Parse, fmt::format("corrupt gzip data: {}", zs.msg ? zs.msg : "invalid")));
      std::size_t got = sizeof buf - zs.avail_out;
      // With 100000 bytes in `out`, 65536 new ones and a limit of 150000, this fails before
      // anything is appended.
      if (out.size() + got > max_output) return finish(too_large(max_output));
      out.append(buf, got);
      if (rc == Z_BUF_ERROR) break;  // needs more input
    }
    // The slice may end early at the close of a member: of 100 bytes offered with 20 unread, 80
    // are used and the rest is looked at below.
    std::size_t used = take - zs.avail_in;
    in += used;
    left -= used;
    if (rc == Z_STREAM_END) {
      if (left == 0) break;
      // Another member may follow; anything else is trailing garbage.
      if (left < 2 || in[0] != 0x1f || in[1] != 0x8b)
        return finish(Error(ErrorKind::Parse, "unexpected data after the gzip stream"));
      // Readies the same state for the next member. `out` carries on, so the limit applies to all
      // members together.
      inflateReset(&zs);
      continue;
    }
    // The input ran out before the end of a stream was seen.
    if (left == 0) return finish(Error(ErrorKind::Parse, "gzip data is truncated"));
  }
  inflateEnd(&zs);
  return out;
}

Result<std::string> brotli_compress(std::string_view bytes, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  // The bound is 0 when it does not fit in size_t.
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  // `size` goes in as the room available and comes back as the length written.
  if (!BrotliEncoderCompress(std::clamp(quality, 0, 11), BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return fail(ErrorKind::Internal, "brotli compression failed");
  out.resize(size);
  return out;
}

Result<std::string> brotli_decompress(std::string_view bytes, std::size_t max_output) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return fail(ErrorKind::Internal, "cannot start brotli decompression");
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t avail_in = bytes.size();
  uint8_t buf[kChunk];
  BrotliDecoderResult rc;
  for (;;) {
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    // The decoder advances next_in and lowers avail_in itself, so the next pass resumes where this
    // one stopped.
    rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t got = sizeof buf - avail_out;
    if (out.size() + got > max_output) {
      BrotliDecoderDestroyInstance(st);
      return std::unexpected(too_large(max_output));
    }
    out.append(reinterpret_cast<const char*>(buf), got);
    // Only a full buffer calls for another pass. All the input was offered from the start, so a
    // request for more means it is truncated.
    if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
  }
  // The code has to be read before the state is destroyed.
  BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(st);
  BrotliDecoderDestroyInstance(st);
  if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
    if (avail_in != 0) return fail(ErrorKind::Parse, "unexpected data after the brotli stream");
    return out;
  }
  if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail(ErrorKind::Parse, "brotli data is truncated");
  return fail(ErrorKind::Parse, fmt::format("corrupt brotli data: {}", BrotliDecoderErrorString(code)));
}

}  // namespace quelby::core
