#pragma once
// HTTP status codes as people read them: "404 Not Found".
#include <optional>
#include <string>
#include <string_view>

namespace quelby::core {

// The standard reason phrase of a registered status code.
std::optional<std::string_view> http_standard_reason(int status);

// "<code> <standard reason>", or "<code> <unknown status code>" for a code
// without one; the server's own phrase is never used.
std::string http_status_text(int status);

}  // namespace quelby::core
