#pragma once
// Remote announcements: a background thread asks the cloud service for the
// active ones shortly after start and then every half hour, and hands what
// it gets to the front end as "remote-announcements". No sign-in needed, no
// credentials sent, nothing kept between polls.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::account {

inline constexpr std::string_view kRemoteAnnouncementsEvent = "remote-announcements";

struct RemoteAnnouncement {
  std::string id;
  std::string kind;
  std::string severity;
  std::string title;
  std::string body;
  std::optional<std::string> action_label;
  std::optional<std::string> action_kind;
  std::optional<std::string> action_url;
  bool operator==(const RemoteAnnouncement&) const = default;
};

// The service's answer; any bad entry, a repeated key or trailing text
// refuses all of it.
core::Result<std::vector<RemoteAnnouncement>> parse_active_announcements(std::string_view body);
// The event's payload: every entry with all eight keys, absent ones null.
std::string remote_announcements_payload(const std::vector<RemoteAnnouncement>& list);
// "/api/announcements/active?platform=windows&version=<version, encoded>".
std::string announcements_path(std::string_view version);

// One poll: request, decode, emit when the list is not empty. Every failure is silent.
void remote_announcements_poll(const host::AppHandle& app);

// The thread's body: the first poll after 20 s, each later one 1800 s after
// the previous ended, until the stop request.
void remote_announcements_fetch(const host::AppHandle& app, std::stop_token stop = {});

}  // namespace quelby::account
