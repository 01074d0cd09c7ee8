#pragma once
// Errors are values: every fallible function answers Result<T>.
#include <expected>
#include <memory>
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
  // The lower-level failure this one wraps, if any; never part of `message`.
  std::shared_ptr<const Error> cause;

  Error() = default;
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
  const std::string& what() const { return message; }

  // The message followed by each cause's message after ": ".
  std::string full_text() const {
    std::string out = message;
    for (const Error* c = cause.get(); c != nullptr; c = c->cause.get()) out.append(": ").append(c->message);
    return out;
  }
  // Whether this error or one of its causes has exactly `text` as message.
  bool has_in_chain(std::string_view text) const {
    for (const Error* c = this; c != nullptr; c = c->cause.get())
      if (c->message == text) return true;
    return false;
  }
};

// An error with `message` whose cause is `cause` (its kind is kept).
inline Error wrap_error(Error cause, std::string message) {
  Error out(cause.kind, std::move(message));
  out.cause = std::make_shared<const Error>(std::move(cause));
  return out;
}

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
