// The launch commands on their inputs, without a shell: which actions are
// theirs and what they answer when a state is missing.
#include "dictation/modes/voice_launch_commands.h"

#include <gtest/gtest.h>

namespace quelby::dictation {
namespace {

using Kind = CommandOutcomeKind;

std::optional<CommandOutcome> launch(DictationState* d, const LaunchOptions& options, std::string action,
                                     std::string value = "") {
  return execute_launch_command(d, nullptr, options, llm::VoiceCommand{std::move(action), std::move(value), ""});
}

TEST(LaunchCommands, OtherActionsAreNotTheirsAndAMissingStateFailsTheAction) {
  EXPECT_EQ(launch(nullptr, {}, "set_mode"), std::nullopt);
  EXPECT_EQ(launch(nullptr, {}, "media_pause"),
            (CommandOutcome{Kind::Failed, "Command failed: media control is not available"}));
  EXPECT_EQ(launch(nullptr, {}, "open_url", "example.com"),
            (CommandOutcome{Kind::Failed, "Command failed: opening apps and pages is not available in this build"}));
}

}  // namespace
}  // namespace quelby::dictation
