/*
 * Maps an ErrorKind to a fixed lower-case name, returned as a view of a string literal that stays
 * valid for the whole run.
 */
#include "core/result.h"

namespace quelby::core {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::Io: return "io";
    case ErrorKind::Parse: return "parse";
    case ErrorKind::TooLarge: return "too_large";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Network: return "network";
    case ErrorKind::Http: return "http";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::Internal: return "internal";
  }
  // Covers a value that matches no case, such as an out-of-range cast.
  return "unknown";
}

}  // namespace quelby::core
