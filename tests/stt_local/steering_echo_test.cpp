// The filter recognises an echo of every steering sentence the initial prompt
// can hold: the two tables must not drift apart.
#include <gtest/gtest.h>

#include <string>

#include "stt_local/hallucination_filter.h"
#include "text/initial_prompt.h"

namespace quelby::stt_local {
namespace {

TEST(SteeringEcho, EveryPromptSentenceIsCaughtAsItsEcho) {
  for (const auto& s : text::whisper_steering_sentences()) {
    EXPECT_EQ(whisper_hallucination_reason(s.sentence), "steering_sentence_echo") << s.code;
    // Without its final stop and with spaces around it.
    std::string echo(s.sentence);
    if (!echo.empty() && (echo.back() == '.')) echo.pop_back();
    EXPECT_EQ(whisper_hallucination_reason("  " + echo + "  "), "steering_sentence_echo") << s.code;
  }
}

}  // namespace
}  // namespace quelby::stt_local
