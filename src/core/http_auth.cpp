/*
 * Picks the bearer token out of a request's header list and compares it with the expected one. The
 * views handed back point into the caller's strings, so the list must outlive them.
 */
#include "core/http_auth.h"

#include "core/hash.h"
#include "core/text.h"

namespace quelby::core {

std::optional<std::string_view> bearer_credentials(std::string_view authorization) {
  // Trimming first turns "Bearer " into "Bearer", which has no space left and yields nothing, so a
  // returned token is not empty.
  authorization = text::trim(authorization);
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos || !text::ascii_iequals(authorization.substr(0, space), "Bearer"))
    return std::nullopt;
  return text::trim(authorization.substr(space + 1));
}

RequestAuthorization request_authorization(const std::vector<std::pair<std::string, std::string>>& header_list) {
  RequestAuthorization out;
  for (const auto& [name, value] : header_list) {
    if (!text::ascii_iequals(name, "Authorization")) continue;
    if (out.count != RequestAuthorization::Count::None) {
      out.count = RequestAuthorization::Count::Several;
      // The first value is dropped too, so no caller can act on it.
      out.value = {};
      return out;
    }
    out.count = RequestAuthorization::Count::One;
    out.value = value;
  }
  return out;
}

std::optional<std::string_view> request_bearer_token(
    const std::vector<std::pair<std::string, std::string>>& header_list) {
  const auto auth = request_authorization(header_list);
  if (auth.count != RequestAuthorization::Count::One) return std::nullopt;
  return bearer_credentials(auth.value);
}

bool bearer_token_matches(std::string_view presented, std::string_view expected) {
  return !presented.empty() && constant_time_equal(presented, expected);
}

}  // namespace quelby::core
