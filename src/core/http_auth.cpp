#include "core/http_auth.h"

#include "core/text.h"

namespace quelby::core {

std::optional<std::string_view> bearer_credentials(std::string_view authorization) {
  authorization = text::trim(authorization);
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos || !text::ascii_iequals(authorization.substr(0, space), "Bearer"))
    return std::nullopt;
  return text::trim(authorization.substr(space + 1));
}

}  // namespace quelby::core
