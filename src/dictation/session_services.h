#pragma once
// What the dictation session needs of other subsystems and of start-up,
// connected by start-up (managed by type in the shell). Anything unset reads
// as absent: no correction watch, no note, no surrounding text, no cloud
// secret (so no observation upload).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/result.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

struct OverlayState;

// A text saved as a note (the notes store derives the title when none).
struct NoteSaveRequest {
  std::string notebook;
  std::optional<std::string> title;
  std::string content;
  std::string source;  // "dictation"
  std::vector<std::string> tags;
  std::optional<std::string> raw_text;
};

struct DictationServices {
  // The folder of history.json; unset: the configuration folder.
  std::optional<std::filesystem::path> config_dir;

  // The pill; unset: the overlay state is only stored.
  std::function<void(const host::AppHandle&, const OverlayState&)> set_overlay_state;
  std::function<void(const host::AppHandle&, std::chrono::milliseconds)> schedule_overlay_reset;

  // Watches the field after a delivered paste (final text, target id).
  std::function<void(const host::AppHandle&, const std::string& text, std::optional<std::uint64_t> target)>
      watch_for_corrections;
  // Vocabulary mining on the cleaned transcript.
  std::function<void(const host::AppHandle&, const std::string& cleaned)> mine_word_suggestions;
  // The text around the caret captured at the start of the capture.
  std::function<std::optional<std::string>(const host::AppHandle&)> surrounding_field_snapshot_resolve;

  std::function<core::Status(const NoteSaveRequest&)> save_text_as_note;

  // The cloud service: its base URL, the stored session secret of an
  // account, and the client the observation goes through.
  std::string cloud_api_base;
  std::function<std::optional<std::string>(std::string_view account)> cloud_secret_get;
  std::optional<core::HttpClient> cloud_client;
};

}  // namespace quelby::dictation

namespace quelby::dictation {

// The services' config_dir, else the configuration folder.
std::filesystem::path dictation_config_dir(const host::AppHandle& app);

}  // namespace quelby::dictation
