#pragma once
// The built-in addresses of the product's cloud service.
#include <string_view>

namespace quelby::account {

inline constexpr std::string_view kCloudApiBase = "https://api.quelby.app";
// The web site's own origin, and its sign-in page for the desktop program.
inline constexpr std::string_view kWebOrigin = "https://quelby.app";
inline constexpr std::string_view kDesktopOauthUrl = "https://quelby.app/auth/desktop";

}  // namespace quelby::account
