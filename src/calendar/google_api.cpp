#include "calendar/google_api.h"

#include <cstdlib>

#include "core/environment.h"
#include "core/text.h"

namespace quelby::calendar {
namespace {

std::string env_base(std::string_view name) {
  const char* v = core::env_value(name);
  if (!v || core::text::is_blank(v)) return {};
  std::string out(core::text::trim(v));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

GoogleEndpoints google_endpoints_at(std::string_view base) {
  const std::string b(base);
  return GoogleEndpoints{b + "/o/oauth2/v2/auth", b + "/token", b + "/revoke", b + "/oauth2/v2/userinfo",
                         b + "/calendar/v3"};
}

GoogleEndpoints google_endpoints_from_environment() {
  GoogleEndpoints e;
  if (auto b = env_base(kGoogleAccountsUrlEnv); !b.empty()) e.authorize = b + "/o/oauth2/v2/auth";
  if (auto b = env_base(kGoogleOauthUrlEnv); !b.empty()) {
    e.token = b + "/token";
    e.revoke = b + "/revoke";
  }
  if (auto b = env_base(kGoogleApiUrlEnv); !b.empty()) {
    e.userinfo = b + "/oauth2/v2/userinfo";
    e.calendar_api = b + "/calendar/v3";
  }
  return e;
}

}  // namespace quelby::calendar
