#pragma once
// The calendar commands: google_calendar_start_auth, _disconnect, _status,
// _sync_now, _get_events, _find_imminent, calendar_export_clear and
// calendar_export_backfill.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::calendar {

void register_calendar_commands(commands::ArmRegistry& registry);

}  // namespace quelby::calendar
