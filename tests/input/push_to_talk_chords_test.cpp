#include "input/push_to_talk_chords.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "input/binding_parse.h"

namespace quelby::input {
namespace {

namespace w = host::win32;
using namespace std::chrono_literals;

class NullPttHandler final : public PttHandler {
public:
  void on_push(std::string_view) override {}
  void on_release(std::string_view) override {}
};

// Drives the chord logic as the desktop would: key state follows only the
// events the hook lets through.
class ChordDriver {
public:
  using Bindings = std::initializer_list<std::pair<std::string, std::string>>;
  explicit ChordDriver(Bindings bindings)
      : handler_(std::make_shared<NullPttHandler>()), chords_(parse(bindings), handler_) {}
  ChordDriver(const ChordDriver&) = delete;

  static std::vector<PttCombo> parse(Bindings bindings) {
    std::vector<PttCombo> out;
    for (const auto& [b, s] : bindings)
      if (auto c = push_to_talk_parse_binding(b, s)) out.push_back(*c);
    return out;
  }

  // "swallow" / "pass", then " push:<slot>" or " release:<slot>" when an event came.
  std::string key(std::uint32_t vk, bool down) {
    const auto d = chords_.on_key(vk, down, now_, [this](std::uint32_t k) { return desktop_down_.contains(k); });
    if (!d.swallow) {
      if (down) {
        desktop_down_.insert(vk);
      } else {
        desktop_down_.erase(vk);
      }
    }
    last_modifiers_missing = d.modifiers_missing;
    std::string out = d.swallow ? "swallow" : "pass";
    if (d.event) {
      out += d.event->kind == PttEvent::Kind::Push ? " push:" : " release:";
      out += d.event->slot;
      EXPECT_EQ(d.event->handler, chords_.handler());
    }
    return out;
  }
  std::string down(std::uint32_t vk) { return key(vk, true); }
  std::string up(std::uint32_t vk) { return key(vk, false); }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  // The desktop loses a key-up the hook never sees.
  void lose_key_up(std::uint32_t vk) { desktop_down_.erase(vk); }
  bool desktop_has_down(std::uint32_t vk) const { return desktop_down_.contains(vk); }

  std::optional<std::string> reconfigure(Bindings bindings) {
    return chords_.reconfigure(parse(bindings), handler_, [this](std::uint32_t k) { return desktop_down_.contains(k); });
  }
  PttChords& chords() { return chords_; }
  bool last_modifiers_missing = false;

private:
  std::shared_ptr<PttHandler> handler_;
  PttChords chords_;
  MonoTime now_{std::chrono::hours(1)};
  std::set<std::uint32_t> desktop_down_;
};

constexpr std::uint32_t kFour = 0x34;
constexpr std::uint32_t kA = 0x41;

TEST(PttChords, LoneRightCtrlIsSwallowedWholeAndReleasesOnItsKeyUp) {
  ChordDriver d({{"Right Ctrl", "dictation"}});
  EXPECT_EQ(d.down(w::VK_RCONTROL), "swallow push:dictation");
  EXPECT_EQ(d.down(w::VK_RCONTROL), "swallow");
  EXPECT_EQ(d.down(w::VK_RCONTROL), "swallow");
  EXPECT_EQ(d.up(w::VK_RCONTROL), "swallow release:dictation");
  EXPECT_FALSE(d.desktop_has_down(w::VK_RCONTROL));
  EXPECT_EQ(d.down(w::VK_RCONTROL), "swallow push:dictation");
}

TEST(PttChords, ExactChordFiresOnTheMainKeyAndLetsGenericModifiersPass) {
  ChordDriver d({{"Ctrl+Shift+4", "meeting"}});
  EXPECT_EQ(d.down(w::VK_LCONTROL), "pass");
  EXPECT_EQ(d.down(w::VK_LSHIFT), "pass");
  EXPECT_EQ(d.down(kFour), "swallow push:meeting");
  EXPECT_EQ(d.down(w::VK_LCONTROL), "pass");  // the sided key is not the combo's 0x11
  EXPECT_EQ(d.up(w::VK_LSHIFT), "pass");
  EXPECT_EQ(d.up(kFour), "swallow release:meeting");
  EXPECT_EQ(d.up(w::VK_LCONTROL), "pass");
}

TEST(PttChords, RolledChordFiresWithinTheWindowAndPassesTheMainKey) {
  struct Case {
    std::chrono::nanoseconds gap;
    bool fires;
  };
  for (const auto& c : {Case{100ms, true}, Case{250ms, true}, Case{250ms + 1ns, false}, Case{300ms, false}}) {
    SCOPED_TRACE(c.gap.count());
    ChordDriver d({{"Ctrl+Shift+4", "meeting"}});
    EXPECT_EQ(d.down(kFour), "pass");
    EXPECT_TRUE(d.last_modifiers_missing);
    EXPECT_EQ(d.down(w::VK_LCONTROL), "pass");
    d.advance(c.gap);
    if (c.fires) {
      EXPECT_EQ(d.down(w::VK_LSHIFT), "swallow push:meeting");
      EXPECT_EQ(d.up(kFour), "pass release:meeting");
    } else {
      EXPECT_EQ(d.down(w::VK_LSHIFT), "pass");
      EXPECT_EQ(d.up(kFour), "pass");
    }
  }
}

TEST(PttChords, RolledChordNeedsTheMainKeyStillDown) {
  ChordDriver d({{"Alt+X", "command"}});
  EXPECT_EQ(d.down(0x58), "pass");
  d.lose_key_up(0x58);  // the desktop reports it up; the hook never saw the key-up
  EXPECT_EQ(d.down(w::VK_LMENU), "pass");
}

TEST(PttChords, HoldOfMoreThanSixtySecondsIsReleasedAtTheNextKeyDown) {
  ChordDriver d({{"Right Ctrl", "dictation"}});
  EXPECT_EQ(d.down(w::VK_RCONTROL), "swallow push:dictation");
  d.advance(60s);
  EXPECT_EQ(d.down(w::VK_RCONTROL), "swallow");  // exactly 60 s does not count
  d.advance(1ns);
  // The repeat that revealed it passes; the next repeat fires the slot again.
  EXPECT_EQ(d.down(w::VK_RCONTROL), "pass release:dictation");
  EXPECT_EQ(d.down(w::VK_RCONTROL), "swallow push:dictation");
  // The desktop saw that key go down, so it gets its key-up: nothing stays stuck.
  EXPECT_EQ(d.up(w::VK_RCONTROL), "pass release:dictation");
  EXPECT_FALSE(d.desktop_has_down(w::VK_RCONTROL));
}

TEST(PttChords, MissedKeyUpOfAPassedMainKeyIsReleasedAtTheNextKeyDown) {
  ChordDriver d({{"Alt+X", "command"}});
  EXPECT_EQ(d.down(0x58), "pass");
  EXPECT_EQ(d.down(w::VK_LMENU), "swallow push:command");  // rolled: X reached the desktop
  d.lose_key_up(0x58);
  EXPECT_EQ(d.down(kA), "pass release:command");
}

TEST(PttChords, OtherKeysDoNotEndAHoldWhoseKeyDownWasSwallowed) {
  // The desktop never saw Right Ctrl go down, so its key state says up; the
  // hook's own record says it is held.
  ChordDriver d({{"Right Ctrl", "dictation"}});
  EXPECT_EQ(d.down(w::VK_RCONTROL), "swallow push:dictation");
  EXPECT_FALSE(d.desktop_has_down(w::VK_RCONTROL));
  EXPECT_EQ(d.down(kA), "pass");
  EXPECT_EQ(d.up(kA), "pass");
  EXPECT_EQ(d.down(w::VK_LSHIFT), "pass");
  EXPECT_EQ(d.up(w::VK_RCONTROL), "swallow release:dictation");
}

TEST(PttChords, SidedComboModifiersAreSwallowedWhileHeldButNeverLeftDown) {
  ChordDriver d({{"LCtrl+4", "command"}});
  EXPECT_EQ(d.down(w::VK_LCONTROL), "pass");
  EXPECT_EQ(d.down(kFour), "swallow push:command");
  EXPECT_EQ(d.down(w::VK_LCONTROL), "swallow");  // its auto-repeat
  // Its key-down reached the desktop: swallowing the key-up would leave Ctrl
  // down in the focused application.
  EXPECT_EQ(d.up(w::VK_LCONTROL), "pass");
  EXPECT_FALSE(d.desktop_has_down(w::VK_LCONTROL));
  EXPECT_EQ(d.up(kFour), "swallow release:command");
}

TEST(PttChords, FirstComboInOrderWinsAndExtraModifiersDoNotPreventAMatch) {
  ChordDriver d({{"Alt+X", "command"}, {"Alt+Shift+X", "agent"}});
  EXPECT_EQ(d.down(w::VK_LCONTROL), "pass");
  EXPECT_EQ(d.down(w::VK_LSHIFT), "pass");
  EXPECT_EQ(d.down(w::VK_RMENU), "pass");
  EXPECT_EQ(d.down(0x58), "swallow push:command");
  EXPECT_EQ(d.up(0x58), "swallow release:command");
}

TEST(PttChords, WinStandsForEitherWindowsKey) {
  ChordDriver d({{"Win+A", "agent"}});
  EXPECT_EQ(d.down(w::VK_RWIN), "pass");
  EXPECT_EQ(d.down(kA), "swallow push:agent");
}

TEST(PttChords, ReconfigureKeepsAHoldItStillBindsAndEndsOneItDoesNot) {
  ChordDriver d({{"Right Ctrl", "dictation"}});
  EXPECT_EQ(d.down(w::VK_RCONTROL), "swallow push:dictation");
  EXPECT_EQ(d.reconfigure({{"Alt+X", "command"}, {"rctrl", "dictation"}}), std::nullopt);
  EXPECT_EQ(d.up(w::VK_RCONTROL), "swallow release:dictation");

  EXPECT_EQ(d.down(w::VK_RCONTROL), "swallow push:dictation");
  EXPECT_EQ(d.reconfigure({{"Right Ctrl", "command"}}), std::optional<std::string>("dictation"));
  EXPECT_FALSE(d.chords().fired());
  // The key-up after the hold ended is passed on; the desktop never saw the key-down.
  EXPECT_EQ(d.up(w::VK_RCONTROL), "pass");
}

TEST(PttChords, BoundKeysAreTheMainKeysAndModifiersOfTheCombos) {
  ChordDriver d({{"Ctrl+Shift+4", "meeting"}, {"Right Ctrl", "dictation"}});
  for (std::uint32_t vk : {kFour, w::VK_RCONTROL, w::VK_CONTROL, w::VK_LCONTROL, w::VK_LSHIFT, w::VK_RSHIFT})
    EXPECT_TRUE(d.chords().is_bound_key(vk)) << vk;
  for (std::uint32_t vk : {kA, w::VK_LMENU, std::uint32_t{0x35}}) EXPECT_FALSE(d.chords().is_bound_key(vk)) << vk;
}

}  // namespace
}  // namespace quelby::input
