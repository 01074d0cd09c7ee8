#include "text/formatting_guards.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quelby::text {
namespace {


struct GuardCase {
  std::string formatted;
  std::string final_text;
  std::string want;
  std::string category = "document-editor";
  std::function<void(FormattingOptions&)> tweak = {};
};

void run_guard_cases(const std::vector<GuardCase>& cases) {
  for (const auto& c : cases) {
    FormattingOptions s;
    if (c.tweak) c.tweak(s);
    EXPECT_EQ(finalize_dictation_text(c.formatted, c.final_text, s, c.category), c.want)
        << "final: " << c.final_text << " category: " << c.category;
  }
}

const std::string kOneLine = "we shipped it finally";

TEST(GuardDashes, ModelDashesBecomeCommasUnlessDictated) {
  run_guard_cases({
      {kOneLine, "We shipped it \xE2\x80\x94 finally.", "We shipped it, finally."},
      {kOneLine, "We shipped it\xE2\x80\x94" "finally.", "We shipped it, finally."},
      {kOneLine, "\xE2\x80\x94 Hello there", "Hello there"},
      {kOneLine, "\xE2\x80\x94 \xE2\x80\x94 Hello", "Hello"},
      {kOneLine, "Wait \xE2\x80\x94 , really?", "Wait, really?"},
      {kOneLine, "End \xE2\x80\x94.", "End."},
      {kOneLine, "a \xE2\x80\x95 b", "a, b"},  // horizontal bar
      // Other dashes are not the model's habit here.
      {kOneLine, "a \xE2\x80\x93 b", "a \xE2\x80\x93 b"},
      {kOneLine, "a - b", "a - b"},
      // The user dictated a dash: the model's stay.
      {"a \xE2\x80\x94 b", "A \xE2\x80\x94 b \xE2\x80\x94 c.", "A \xE2\x80\x94 b \xE2\x80\x94 c."},
      {"a \xE2\x80\x95 b", "A \xE2\x80\x94 b.", "A \xE2\x80\x94 b."},
  });
}

TEST(GuardLineBreaks, OneSentenceLinesJoinIntoAParagraph) {
  run_guard_cases({
      {kOneLine, "One.\nTwo.\nThree.\nFour.", "One. Two. Three. Four."},
      {kOneLine, "One.\r\nTwo.\r\n\r\nThree.", "One. Two. Three."},
      {kOneLine, "One.\nTwo.", "One.\nTwo."},
      {kOneLine, "Intro\n1. Buy milk\n2. Call Anna\n3. Rest", "Intro\n1. Buy milk\n2. Call Anna\n3. Rest"},
      {kOneLine, "Items\n- a\n- b\n- c", "Items\n- a\n- b\n- c"},
      {kOneLine, "Items\n  \xE2\x80\xA2 a\nb\nc", "Items\n  \xE2\x80\xA2 a\nb\nc"},
      {kOneLine, "Heading:\nOne.\nTwo.\nThree.", "Heading:\nOne.\nTwo.\nThree."},
      {kOneLine, "A.\nB one. B two.\nC.\nD.\nE.", "A.\n\nB one. B two.\n\nC. D. E."},
      // Two runs of two: nothing joined, nothing changed.
      {kOneLine, "A.\nB.\nC one. C two!\nD.\nE.", "A.\nB.\nC one. C two!\nD.\nE."},
      // "Wait… really?" is two sentences, "Hm..." one: no run of three.
      {kOneLine, "Hm...\nWait\xE2\x80\xA6 really?\nOk.\nFine.", "Hm...\nWait\xE2\x80\xA6 really?\nOk.\nFine."},
      {kOneLine, "Hm...\nWait\xE2\x80\xA6 really?\nOk.\nFine.\nGood.", "Hm...\n\nWait\xE2\x80\xA6 really?\n\nOk. Fine. Good."},
      {kOneLine, "Hm...\nOk\nFine\nGood", "Hm... Ok Fine Good"},
      // The dictated text had line breaks: they are the user's.
      {"one\ntwo", "One.\nTwo.\nThree.\nFour.", "One.\nTwo.\nThree.\nFour."},
  });
}

TEST(GuardMessenger, ChatMessagesLoseALoneFinalFullStop) {
  auto off = [](FormattingOptions& s) { s.messenger_strip_period = false; };
  run_guard_cases({
      {kOneLine, "See you at 5.", "See you at 5", "chat-app"},
      {kOneLine, "Hi. See you.", "Hi. See you", "chat-app"},
      {kOneLine, "Hi. How are you. Fine.", "Hi. How are you. Fine.", "chat-app"},
      {kOneLine, "Really?", "Really?", "chat-app"},
      {kOneLine, "Great!", "Great!", "chat-app"},
      {kOneLine, "See you. \n", "See you \n", "chat-app"},
      {kOneLine, "Wait...", "Wait...", "chat-app"},
      {kOneLine, "See you at 5.", "See you at 5.", "email-client"},
      {kOneLine, "See you at 5.", "See you at 5.", "Chat-App"},
      {kOneLine, "See you at 5.", "See you at 5.", "chat-app ", nullptr},
      {kOneLine, "See you at 5.", "See you at 5.", "chat-app", off},
  });
}

TEST(GuardSwitch, SmartFormattingOffChangesNothing) {
  auto off = [](FormattingOptions& s) { s.enabled = false; };
  run_guard_cases({
      {kOneLine, "We shipped it \xE2\x80\x94 finally.", "We shipped it \xE2\x80\x94 finally.", "chat-app", off},
      {kOneLine, "One.\nTwo.\nThree.", "One.\nTwo.\nThree.", "chat-app", off},
      {kOneLine, "See you.", "See you.", "chat-app", off},
  });
}

TEST(GuardAll, GuardsRunInOrderOnOneAnswer) {
  run_guard_cases({
      {kOneLine, "Done \xE2\x80\x94 finally.\nSee you.\nBye.", "Done, finally. See you. Bye.", "chat-app"},
      {kOneLine, "Done \xE2\x80\x94 ok.\nBye.", "Done, ok.\nBye", "chat-app"},
  });
}

}  // namespace
}  // namespace quelby::text
