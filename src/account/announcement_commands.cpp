/*
 * Turns a command call into an announcement on the overlay: the handler reads the arguments, folds
 * the two optional ones into one action and passes the result to the managed AnnouncementOverlay.
 * A bad argument rejects the call, while a missing overlay is only logged and the call still
 * resolves.
 */
#include "account/announcement_commands.h"

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "core/text.h"

namespace quelby::account {

std::optional<AnnouncementAction> announcement_action(const std::optional<std::string>& kind,
                                                      const std::optional<std::string>& label) {
  if (!kind || !label) return std::nullopt;
  const auto k = core::text::trim(*kind);
  const auto l = core::text::trim(*label);
  // Tested after trimming, so a label of two spaces gives no action, while " Open " is kept as
  // "Open".
  if (k.empty() || l.empty()) return std::nullopt;
  return AnnouncementAction{std::string(k), std::string(l)};
}

namespace {

void show_announcement_advisory(commands::CommandCall call) {
  auto title = call.arg<std::string>("title");
  if (!title) return call.reject(title.error());
  auto body = call.arg<std::string>("body");
  if (!body) return call.reject(body.error());
  auto label = call.opt_arg<std::string>("actionLabel");
  if (!label) return call.reject(label.error());
  auto kind = call.opt_arg<std::string>("actionKind");
  if (!kind) return call.reject(kind.error());
  AnnouncementAdvisory advisory{std::move(*title), std::move(*body), announcement_action(*kind, *label)};
  auto overlay = call.app().state<AnnouncementOverlay>();
  // The overlay can be managed with show unset, and calling an empty std::function would throw.
  if (overlay && overlay->show) {
    overlay->show(call.app(), advisory, kAnnouncementResetAfter);
  } else {
    core::log::warn("quelby_lib::account::announcements", "[Quelby] announcement not shown: no overlay");
  }
  call.resolve_null();
}

}  // namespace

void register_announcement_commands(commands::ArmRegistry& registry) {
  (void)registry.add("show_announcement_advisory", show_announcement_advisory);
}

}  // namespace quelby::account
