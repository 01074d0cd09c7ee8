// The choice of paste shortcut for a dictation.
#include "dictation/delivery/final_injection.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/win32.h"

namespace quelby::dictation {
namespace {

TEST(DictationPasteCategory, TerminalModeAndTheOverrideComeFirst) {
  auto desktop = std::make_shared<host::win32::Desktop>();
  input::AppContext context(desktop);
  PasteOptions o;
  const std::optional<std::string> slack = "Slack";
  const std::optional<std::string> shell = "Windows PowerShell";
  struct Case {
    std::string override_;
    bool focus_aware;
    bool terminal_mode;
    std::optional<std::string> app;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"auto", true, false, slack, "chat-app"},
      {"auto", true, false, shell, "terminal"},
      {"auto", false, false, shell, std::nullopt},
      {"auto", true, false, std::nullopt, std::nullopt},
      {"standard", true, false, shell, std::nullopt},
      {"standard", true, true, slack, "terminal"},
      {"terminal", false, false, std::nullopt, "terminal"},
      {"Terminal", true, false, slack, "chat-app"},
  };
  for (const auto& c : cases) {
    o.paste_shortcut_override = c.override_;
    o.focus_aware_paste = c.focus_aware;
    EXPECT_EQ(dictation_paste_category(o, c.terminal_mode, c.app, &context), c.expected)
        << c.override_ << " " << c.app.value_or("-");
  }
}

}  // namespace
}  // namespace quelby::dictation
