#pragma once
// The voice commands that reach outside the program: start an allowed or
// installed application, open pages and searches in the browser, play music
// or video, pause and resume what plays.
#include <optional>

#include "dictation/modes/voice_commands.h"

namespace quelby::dictation {

// The outcome of an app, web or media action; none for any other action.
// `settings` is the dispatcher's copy.
std::optional<CommandOutcome> execute_launch_command(const host::AppHandle& app, const settings::AppSettings& settings,
                                                     const llm::VoiceCommand& command);

}  // namespace quelby::dictation
