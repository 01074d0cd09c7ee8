#pragma once
// The language-model connection the meeting AI calls with, as session
// control resolves it from the settings and the credential store.
#include <string>

namespace quelby::meeting {

struct MeetingAiConnection {
  std::string provider;
  std::string api_key;
  std::string model;
  std::string base_url;
  // The account under which the cloud session secret is kept.
  std::string cloud_user_email;

  bool operator==(const MeetingAiConnection&) const = default;
};

}  // namespace quelby::meeting
