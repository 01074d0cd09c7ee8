#pragma once
// Errors are values: every fallible function answers Result<T>.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quelby::core {

enum class ErrorKind {
  Invalid,      // bad argument or input
  NotFound,     // the thing asked for does not exist
  Io,           // file-system or device failure
  Parse,        // malformed data (JSON, UTF-8, protocol)
  TooLarge,     // a size or depth limit was exceeded
  Timeout,      // a deadline passed
  Cancelled,    // the caller asked to stop
  Network,      // connection-level failure
  Http,         // the peer answered with an HTTP error status
  Unavailable,  // a service or facility is not present
  Internal,     // a bug or an impossible state
};

std::string_view error_kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;  // user-facing text; a command answers exactly this

  Error() = default;
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

// Status for functions with no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status ok() { return {}; }

}  // namespace quelby::core
