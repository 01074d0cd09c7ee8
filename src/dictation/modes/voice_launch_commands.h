#pragma once
// The voice commands that reach outside the program: start an allowed or
// installed application, open pages and searches in the browser, play music
// or video, pause and resume what plays.
#include <optional>

#include "dictation/dictation_options.h"
#include "dictation/modes/voice_commands.h"

namespace quelby::text {
struct TextState;
}

namespace quelby::dictation {

struct DictationState;

// The outcome of an app, web or media action; none for any other action.
// Media control needs the dictation state, the rest the text state (the
// launcher and its endpoints); without it the action fails.
std::optional<CommandOutcome> execute_launch_command(DictationState* dictation, text::TextState* text_state,
                                                     const LaunchOptions& options, const llm::VoiceCommand& command);

}  // namespace quelby::dictation
