#include "notifications/store_notices.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "settings/settings_sync.h"

namespace quelby::notifications {

NewNotification store_set_aside_notice(const core::StoreSetAside& report, bool sync_restores) {
  using Outcome = core::StoreSetAside::Outcome;
  const std::string name = core::path_text(report.file.filename());
  const std::string file = core::path_text(report.file);
  NewNotification n;
  n.category = "system";
  n.title = fmt::format("{} could not be read", name);
  n.dedup_key = "store-set-aside:" + core::path_text(report.copy);
  switch (report.outcome) {
    case Outcome::RefusesSaves:
      n.body = fmt::format(
          "Quelby could not read {}. The file is left where it is, unchanged, and Quelby saves nothing over it: "
          "what you change in it now is not kept. Repair or move the file, then restart Quelby.",
          file);
      return n;
    case Outcome::LeftInPlace:
      n.body = fmt::format(
          "Quelby could not read {}. The file and the files beside it are kept unchanged, and what it holds is "
          "listed as unreadable until the file is repaired.",
          file);
      return n;
    case Outcome::TooLarge:
      n.title = fmt::format("{} is too large to read", name);
      n.body = fmt::format(
          "Quelby did not read {}: it is {}, more than the {} Quelby reads on this computer. The file is kept "
          "unchanged, and Quelby saves nothing over it, so what you change in it now is not kept. To go on "
          "without it, move the file elsewhere and restart Quelby, which then starts it anew.",
          file, core::size_text(report.bytes), core::size_text(report.limit));
      return n;
    case Outcome::RestoredBySync:
      if (sync_restores) {
        n.body = fmt::format(
            "Quelby could not read {}. Its content is kept unchanged as {}. Quelby started a new, empty {} and "
            "pulls everything back from the cloud at the next sync.",
            file, core::path_text(report.copy), name);
        return n;
      }
      break;
    case Outcome::StartedEmpty:
      break;
  }
  n.body = fmt::format("Quelby could not read {}. Its content is kept unchanged as {}. Quelby started a new, empty {}.",
                       file, core::path_text(report.copy), name);
  return n;
}

NewNotification keyring_in_memory_notice() {
  NewNotification n;
  n.category = "system";
  n.title = "Keys are kept only until Quelby quits";
  n.body =
      "No credential store (Secret Service) answered, so the API keys, sign-ins and the MCP token saved now are held "
      "in memory only: after a restart they are gone, and an MCP token in use is made anew, which agents then need. "
      "To keep them, run Quelby in a desktop session whose Secret Service (such as GNOME Keyring) is running and "
      "unlocked; the README's set-up section shows how.";
  n.dedup_key = "keyring-memory";
  return n;
}

NewNotification settings_not_taken_notice(const settings::SettingsNotTaken& left) {
  std::string keys;
  for (const auto& key : left.keys) keys += (keys.empty() ? "" : ", ") + key;
  std::string why;
  if (left.key_stored_here) why += " An address would have sent the API key stored on this computer elsewhere.";
  if (!left.hosts.empty()) {
    std::string hosts;
    for (const auto& host : left.hosts) hosts += (hosts.empty() ? "" : ", ") + host;
    why += fmt::format(" They would have sent your text to {}, which this computer has not used.", hosts);
  }
  if (left.models) why += " A model name belongs to a provider this computer does not use for it.";
  NewNotification n;
  n.category = "sync";
  n.title = "Some synced settings were not applied";
  n.body = fmt::format(
      "Settings from your other computer were taken, except {}: they stay as set on this computer.{} Change them in "
      "Settings here if you want them the same.",
      keys, why);
  n.dedup_key = "settings-sync-not-taken";
  return n;
}

}  // namespace quelby::notifications
