#pragma once
// The built-in addresses of the product's cloud service.
#include <string_view>

namespace quelby::account {

inline constexpr std::string_view kCloudApiBase = "https://api.quelby.app";
inline constexpr std::string_view kDesktopOauthUrl = "https://quelby.app/desktop-auth";

}  // namespace quelby::account
