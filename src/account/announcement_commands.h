#pragma once
// The command that shows an announcement on the overlay for a while. The
// overlay belongs to a higher layer: start-up manages an AnnouncementOverlay
// that puts the announcement there.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::host {
class AppHandle;
}

namespace quelby::account {

inline constexpr std::chrono::milliseconds kAnnouncementResetAfter{8000};

struct AnnouncementAction {
  std::string kind;
  std::string label;
  bool operator==(const AnnouncementAction&) const = default;
};

struct AnnouncementAdvisory {
  std::string title;
  std::string body;
  std::optional<AnnouncementAction> action;
};

// An action only when kind and label are both given and not blank; then the
// two trimmed texts.
std::optional<AnnouncementAction> announcement_action(const std::optional<std::string>& kind,
                                                      const std::optional<std::string>& label);

// Shows the announcement as the overlay's state, brings the overlay up when
// the user keeps it on, and returns it to idle after `reset_after` unless a
// newer state came meanwhile.
struct AnnouncementOverlay {
  std::function<void(const host::AppHandle&, const AnnouncementAdvisory&, std::chrono::milliseconds reset_after)>
      show;
};

void register_announcement_commands(commands::ArmRegistry& registry);

}  // namespace quelby::account
