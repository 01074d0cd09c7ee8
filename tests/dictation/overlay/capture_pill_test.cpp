// The pill's pre-flight error and the meeting suggestion it offers.
#include "dictation/overlay/capture_pill.h"

#include <gtest/gtest.h>

#include "dictation/capture_shell.h"
#include "dictation/overlay/overlay_meeting.h"
#include "meeting/meeting_state.h"
#include "meeting/detect/meeting_suggestion.h"

namespace quelby::dictation {
namespace {

class CapturePillTest : public test_capture::CaptureShell {
protected:
  void start_shell() { start_capture_shell(); }
};

TEST_F(CapturePillTest, TheOverlayStateJsonLeavesAbsentFieldsOut) {
  start_shell();
  show_preflight_error(h(), "command", 2);
  EXPECT_EQ(raw_payload(0),
            R"({"kind":"error","mode":"command","mode_label":"Command","label":"AI not configured","detail":"Pick an )"
            R"(AI provider (OpenRouter, OpenAI, Anthropic, Groq, or local) to use this mode.","action":{"kind":"open-ai",)"
            R"("label":"Set up AI"}})");
}

TEST_F(CapturePillTest, DismissingTheMeetingSuggestionKeepsItFromComingBack) {
  start_shell();
  meeting->meeting_app_suggestion.put(std::make_shared<meeting::AppSuggestion>(meeting::AppSuggestion{"zoom"}));
  dismiss_meeting_suggestion(h());
  EXPECT_EQ(meeting->meeting_app_suggestion.get(), nullptr);
  EXPECT_TRUE(meeting->dismissed_meeting_apps.get().contains("zoom"));
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back().first, "meeting-app-suggestion-cleared");
}

}  // namespace
}  // namespace quelby::dictation
