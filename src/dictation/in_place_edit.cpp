/*
 * Every edit and undo entry point here answers at once with an Unavailable error, reads none of
 * its arguments and changes no state; the failure text is empty, and the registration adds no
 * command to the registry.
 */
#include "dictation/in_place_edit.h"

#include "commands/dispatch.h"
#include "host/shell.h"

namespace quelby::dictation {

std::string_view replace_failure_text(input::VerifiedReplaceOutcome) { return {}; }

core::Status apply_command_replacement(const host::AppHandle&, const settings::AppSettings&, const EditTarget&,
                                       std::string_view) {
  return core::fail(core::ErrorKind::Unavailable, "not yet available");
}

core::Status undo_last_injected_edit(const host::AppHandle&) {
  return core::fail(core::ErrorKind::Unavailable, "not yet available");
}

core::Status undo_last_instruction(const host::AppHandle&) {
  return core::fail(core::ErrorKind::Unavailable, "not yet available");
}

void register_in_place_edit_commands(commands::ArmRegistry&) {}

}  // namespace quelby::dictation
