#pragma once
// The dictation history as the front end sees it: listing, deleting,
// clearing and exporting the entries of history.json (as text, subtitles or
// JSON), and the event that reports a dictionary synchronisation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/sync_status.h"
#include "core/result.h"
#include "settings/history_store.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::dictation {

inline constexpr std::string_view kHistoryEntryNotFound = "History entry not found";
inline constexpr std::string_view kExportPathEmpty = "Export path cannot be empty.";
inline constexpr std::string_view kExportPathRelative = "Export path must be an absolute path.";
inline constexpr std::string_view kExportFormatUnsupported = "Unsupported export format. Use txt, srt, or json.";

// Milliseconds since 1970 from an entry's timestamp: a signed decimal
// integer, seconds when its trimmed text is at most 10 characters long,
// milliseconds otherwise; none when it does not parse.
// Times are 128-bit millisecond counts, so no timestamp text can overflow them.
__extension__ typedef __int128 HistoryMillis;

std::optional<HistoryMillis> history_timestamp_ms(std::string_view timestamp);

// processed_text, or raw_text when that is blank; trimmed, white-space runs
// as one space.
std::string history_entry_text(const settings::HistoryEntry& entry);

// The three export forms. `utc_offset_minutes` is applied to every entry.
std::string history_export_txt(const std::vector<settings::HistoryEntry>& entries, std::int64_t utc_offset_minutes);
std::string history_export_srt(const std::vector<settings::HistoryEntry>& entries);
std::string history_export_json(const std::vector<settings::HistoryEntry>& entries);

// The machine's offset from UTC now, in minutes (0 when unknown).
std::int64_t current_utc_offset_minutes();

// The commands' bodies, on the history file in `config_dir`.
std::string get_history_json(const std::filesystem::path& config_dir);
core::Status delete_history_entry(const std::filesystem::path& config_dir, std::string_view id);
core::Status export_history(const std::filesystem::path& config_dir, std::string_view format, std::string_view path);

// Emits "dictionary-sync-status" with the status record; the emit's error
// otherwise.
core::Status emit_dictionary_sync_status(const host::AppHandle& app, const account::SyncStatus& status);

// get_history, delete_history_entry, export_history and clear_history.
void register_history_commands(commands::ArmRegistry& registry);

}  // namespace quelby::dictation
