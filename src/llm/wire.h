#pragma once
// Shared pieces of the providers' wire formats (this folder only).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/result.h"
#include "llm/chat.h"

namespace quelby::llm::wire {

// The 32-bit value widened to a double; null when not finite.
nlohmann::json temperature(float t);
// The shortest decimal form of the 32-bit value; null when not finite.
nlohmann::json temperature_shortest(float t);

nlohmann::ordered_json openai_body(std::string_view provider, const ChatCompletionRequest& request);

// A failure to get an answer: cancelled stays cancelled, everything else
// becomes `message` (never the URL or the transport's text, which may carry
// a key).
core::Error transport_error(const core::Error& cause, std::string message);

// "404 Not Found".
std::string status_text(int status);

// JSON text; invalid UTF-8 in outside text is replaced, never thrown on.
template <class J>
std::string dump(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Parse without throwing; discarded on failure.
nlohmann::json parse(std::string_view text);

// The `message` member when it is a string.
std::optional<std::string> message_field(const nlohmann::json& value);

// What of a provider's error body an error text carries (and so the log and
// the support bundle): its error message (`error.message`, an `error` text,
// or a `message` or `detail` text), else its first characters; at most
// kErrorDetailChars either way. A provider that echoes the request back
// (the prompt, the note, an address) does not bring it into the text whole.
inline constexpr std::size_t kErrorDetailChars = 200;
std::string error_detail(std::string_view body);

// Limits on what one call buffers.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{1} << 20;

}  // namespace quelby::llm::wire
