#pragma once
// The dictation session thread: from a finished capture to cleaned,
// formatted text in the application the user dictated into, and the record
// of the dictation. It settles the focused application while the recording
// still runs, then waits in the transcription stage for the stop.
#include <optional>
#include <string>

#include "dictation/capture_types.h"
#include "dictation/dictation_options.h"
#include "settings/app_settings.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::input {
class AppContext;
}

namespace quelby::dictation {

struct DictationState;

// The application the user dictates into, never this program: the
// foreground one now, else the one remembered at the press. Both
// remembered slots are emptied in every case. `context` none: only the
// remembered ones.
struct FocusedApp {
  std::optional<FocusTarget> target;
  std::optional<std::string> app_name;
};
FocusedApp settle_focused_app(DictationState& state, const input::AppContext* context, const ModeOptions& options);

struct SmartFormattingFlags {
  bool enabled = false;
  bool paragraphs = false;
  bool list_detection = false;
  bool backtrack = false;
};

// The app category, the enhancement mode and its custom prompt, from the
// application profiles when context awareness and the language model are on.
struct EffectiveMode {
  std::string app_category = "other";
  std::string mode;
  std::string custom_prompt;
  SmartFormattingFlags flags;
};
EffectiveMode effective_mode(const ModeOptions& options, const text::FormattingOptions& formatting,
                             const std::optional<std::string>& app_name, const input::AppContext* context);

// The thread body the capture start spawns.
void dictation_session(const host::AppHandle& app, settings::AppSettings settings);

}  // namespace quelby::dictation
