#pragma once
// The client side of the local whisper server: the dictation upload and the
// small routines of the server's life (a free loopback port, the tail of its
// error log, the flat copy of an unpacked server archive).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::stt_local {

inline constexpr std::chrono::milliseconds kServerUploadTimeout{300'000};
inline constexpr std::size_t kStderrTailLines = 12;

// POST http://127.0.0.1:<port>/inference with the parts file ("audio.wav",
// audio/wav), language (always), response_format "json", then prompt when
// given and not empty. Answers the reply's "text" trimmed, or "" when the
// reply is not an object or its "text" is not a string.
core::Result<std::string> whisper_server_post_wav(std::uint16_t port, const std::filesystem::path& wav_path,
                                                  std::string_view language,
                                                  const std::optional<std::string>& prompt,
                                                  std::chrono::milliseconds timeout = kServerUploadTimeout);

// The POST itself with any "response_format": the body of a 2xx answer.
// "Failed to read WAV file for server", "HTTP POST to whisper-server
// failed" or "whisper-server returned HTTP <code> <reason>" otherwise.
core::Result<std::string> whisper_server_post_inference(std::uint16_t port, const std::filesystem::path& wav_path,
                                                       std::string_view language, std::string_view response_format,
                                                       const std::optional<std::string>& prompt,
                                                       std::chrono::milliseconds timeout);

// The last 12 lines of the log in file order, joined with "\n" and trimmed;
// "" when it cannot be read.
std::string read_stderr_tail(const std::filesystem::path& log_path);

// "; stderr tail: <tail trimmed>", or "" for a blank tail.
std::string stderr_tail_suffix(std::string_view tail);

// A TCP listener could be bound to 127.0.0.1:port (and was closed at once).
bool port_is_free(std::uint16_t port);

// Every file under `source`, at any depth, copied straight into `target`
// under its own name, replacing a same-named file (each copy is written
// beside it and renamed over it, so a running program's file is never
// half-written). Folders are descended into; links are never followed into
// a folder. The first failure stops the copy: "Failed to copy <name>", or
// the listing error.
core::Status copy_dir_flat(const std::filesystem::path& source, const std::filesystem::path& target);

// 16 kHz mono samples as "quelby-<unique>.wav" in the temporary folder.
core::Result<std::filesystem::path> write_server_temp_wav(std::span<const float> samples);

}  // namespace quelby::stt_local
