/*
 * Drives the poller's decision logic one sample at a time, with a key set and a clock that belong
 * to the test, so no thread, desktop or real time is involved. Each test edits the driver's down
 * set and then calls tick, which moves the clock on by one interval and turns the returned report
 * into a short string. Edges are judged against the previous sample, so a first tick with the keys
 * up has to come before a press can count. The held cell shows which key the logic regards as the
 * current trigger, and reconfigure and clear hand back the release they cause.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "input/binding_parse.h"
#include "input/held_trigger.h"
#include "input/key_poller.h"

namespace quelby::input {
namespace {

namespace w = host::win32;
using namespace std::chrono_literals;

// The tests read the reports that the logic returns, so this handler matters only as a pointer to
// compare: a report must name the handler that was current when the hold began.
class PollerNullHandler final : public PttHandler {
public:
  void on_push(std::string_view) override {}
  void on_release(std::string_view) override {}
};

// Samples a key set the test changes between passes.
class PollerDriver {
public:
  explicit PollerDriver(std::initializer_list<std::pair<std::string, std::string>> bindings)
      : handler(std::make_shared<PollerNullHandler>()), logic(combos(bindings), handler) {}
  PollerDriver(const PollerDriver&) = delete;

  static std::vector<PttCombo> combos(std::initializer_list<std::pair<std::string, std::string>> bindings) {
    std::vector<PttCombo> out;
    // The parse result is dereferenced unchecked, so every binding given to the driver must be a
    // valid keyboard binding.
    for (const auto& [b, s] : bindings) out.push_back(*push_to_talk_parse_binding(b, s));
    return out;
  }
  // "" when nothing happened, else "push:<slot>" / "release:<slot>".
  std::string tick() {
    // The clock moves before the sample is taken, so a test that wants a sample at a given
    // distance from the last one adds that distance minus one interval.
    now += kPollInterval;
    // The lookup is by exact code: inserting VK_RCONTROL does not make VK_CONTROL read as down,
    // unlike on the desktop. A test must insert the very code that the combo asks for.
    const auto r = logic.tick(now, [this](std::uint32_t vk) { return down.contains(vk); }, held);
    if (!r) return "";
    EXPECT_EQ(r->handler, handler);
    return (r->kind == SlotReport::Kind::Push ? "push:" : "release:") + r->slot;
  }

  // Declared before logic because the constructor passes it to logic, and members are initialised
  // in declaration order.
  std::shared_ptr<PttHandler> handler;
  KeyPollerLogic logic;
  HeldTriggerVk held;
  std::set<std::uint32_t> down;
  MonoTime now{std::chrono::hours(2)};
};

TEST(KeyPollerLogic, FiresOnTheDownEdgeAndReleasesWhenTheKeyComesUp) {
  PollerDriver d({{"Right Ctrl", "dictation"}});
  EXPECT_EQ(d.tick(), "");  // first sample: records the key up
  d.down.insert(w::VK_RCONTROL);
  d.down.insert(w::VK_LSHIFT);  // extra keys do not prevent a match
  EXPECT_EQ(d.tick(), "push:dictation");
  EXPECT_EQ(d.held.load(), w::VK_RCONTROL);
  EXPECT_EQ(d.tick(), "");
  d.down.erase(w::VK_RCONTROL);
  EXPECT_EQ(d.tick(), "release:dictation");
  EXPECT_EQ(d.held.load(), 0u);
  EXPECT_EQ(d.tick(), "");
}

TEST(KeyPollerLogic, AKeyAlreadyDownAtTheFirstSampleFiresOnlyAfterAFreshPress) {
  PollerDriver d({{"F13", "dictation"}});
  d.down.insert(0x7C);
  // The first sample only records F13 (0x7C) as down. With no earlier "up" sample there is no
  // edge, and holding on creates none later.
  EXPECT_EQ(d.tick(), "");
  EXPECT_EQ(d.tick(), "");
  d.down.erase(0x7C);
  EXPECT_EQ(d.tick(), "");
  d.down.insert(0x7C);
  EXPECT_EQ(d.tick(), "push:dictation");
}

TEST(KeyPollerLogic, ModifiersMustBeDownWhenTheMainKeyGoesDown) {
  PollerDriver d({{"Ctrl+F13", "command"}});
  EXPECT_EQ(d.tick(), "");
  d.down.insert(0x7C);
  EXPECT_EQ(d.tick(), "");
  d.down.insert(w::VK_CONTROL);
  // Ctrl arrives one sample after F13 went down. The edge has already been spent, so completing
  // the chord late does not fire; F13 has to come up and go down again while Ctrl stays held.
  EXPECT_EQ(d.tick(), "");
  EXPECT_EQ(d.tick(), "");
  d.down.erase(0x7C);
  EXPECT_EQ(d.tick(), "");
  d.down.insert(0x7C);
  EXPECT_EQ(d.tick(), "push:command");
}

TEST(KeyPollerLogic, TheEarlierComboOnAMainKeyTakesItsDownEdge) {
  PollerDriver d({{"Ctrl+F14", "command"}, {"F14", "agent"}});
  EXPECT_EQ(d.tick(), "");
  d.down.insert(0x7D);
  // The first combo stores the edge; the second never sees the key go down.
  EXPECT_EQ(d.tick(), "");
  EXPECT_EQ(d.tick(), "");
}

TEST(KeyPollerLogic, AHoldOfMoreThanSixtySecondsIsReleasedWithTheKeyStillDown) {
  PollerDriver d({{"Right Ctrl", "dictation"}});
  EXPECT_EQ(d.tick(), "");
  d.down.insert(w::VK_RCONTROL);
  EXPECT_EQ(d.tick(), "push:dictation");
  // tick adds one interval itself, so the next sample falls exactly 60 s after the push. The limit
  // is strict: 60 s still holds, and the sample after it, at 60 s plus one interval, releases.
  d.now += 60s - kPollInterval;
  EXPECT_EQ(d.tick(), "");  // exactly 60 s
  EXPECT_EQ(d.tick(), "release:dictation");
  EXPECT_EQ(d.held.load(), 0u);
  // Still down: it fires again only after a release and a new press.
  EXPECT_EQ(d.tick(), "");
  d.down.erase(w::VK_RCONTROL);
  EXPECT_EQ(d.tick(), "");
  d.down.insert(w::VK_RCONTROL);
  EXPECT_EQ(d.tick(), "push:dictation");
}

TEST(KeyPollerLogic, ReconfigureKeepsAStillBoundHoldAndReleasesAnUnboundOne) {
  PollerDriver d({{"Right Ctrl", "dictation"}});
  EXPECT_EQ(d.tick(), "");
  d.down.insert(w::VK_RCONTROL);
  EXPECT_EQ(d.tick(), "push:dictation");
  // "rctrl" and "Right Ctrl" parse to the same key, so the hold survives although the binding text
  // differs. No release is returned.
  EXPECT_EQ(d.logic.reconfigure(PollerDriver::combos({{"rctrl", "dictation"}}), d.handler), std::nullopt);
  EXPECT_EQ(d.logic.held_slot(), "dictation");

  auto other = std::make_shared<PollerNullHandler>();
  // The slot name is unchanged but its key is now F13, and that is enough to end the hold: the
  // slot and the key must both still match.
  const auto ended = d.logic.reconfigure(PollerDriver::combos({{"F13", "dictation"}}), other);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->slot, "dictation");
  EXPECT_EQ(ended->handler, d.handler);  // the previous handler hears the release
  EXPECT_EQ(d.logic.held_slot(), std::nullopt);
}

TEST(KeyPollerLogic, AddReplacesTheSlotsCombosAtTheEndAndClearReleasesTheHold) {
  PollerDriver d({{"Right Ctrl", "dictation"}, {"F13", "command"}, {"F14", "agent"}});
  // The old F13 combo of "command" is dropped and the new one appended, so the order goes from
  // dictation, command, agent to dictation, agent, command. Order matters because the earlier
  // combo takes a shared key's edge.
  d.logic.add(*push_to_talk_parse_binding("Alt+X", "command"));
  std::vector<std::string> slots;
  for (const auto& c : d.logic.combos()) slots.push_back(c.slot);
  EXPECT_EQ(slots, (std::vector<std::string>{"dictation", "agent", "command"}));
  EXPECT_EQ(d.logic.combos().back().vk, 0x58u);

  EXPECT_EQ(d.tick(), "");
  d.down.insert(w::VK_RCONTROL);
  EXPECT_EQ(d.tick(), "push:dictation");
  const auto ended = d.logic.clear();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->slot, "dictation");
  EXPECT_TRUE(d.logic.combos().empty());
  // Sampling the key up and then down again gives a genuine press, so the silence that follows
  // comes from the empty combo list and not from a missing edge.
  d.down.clear();
  EXPECT_EQ(d.tick(), "");
  d.down.insert(w::VK_RCONTROL);
  EXPECT_EQ(d.tick(), "");
}

TEST(KeyPollerCombos, RefusedSlotsKeepTheirBindingEvenWhenItIsAnAccelerator) {
  const std::vector<HotkeyBinding> bindings = {{"Right Ctrl", HotkeySlot::Dictation},
                                               {"Alt+X", HotkeySlot::Command},
                                               {"Ctrl+Shift+4", HotkeySlot::Meeting},
                                               {"Mouse4", HotkeySlot::Agent}};
  auto slots = [](const std::vector<PttCombo>& combos) {
    std::vector<std::string> out;
    for (const auto& c : combos) out.push_back(c.slot);
    return out;
  };
  // With nothing refused, Alt+X and Ctrl+Shift+4 are left out as accelerators and Mouse4 as no
  // keyboard key. Naming "meeting" as refused brings back only Ctrl+Shift+4; Alt+X stays out
  // because its slot is not in the set.
  EXPECT_EQ(slots(key_poller_combos(bindings, {})), (std::vector<std::string>{"dictation"}));
  EXPECT_EQ(slots(key_poller_combos(bindings, {"meeting"})), (std::vector<std::string>{"dictation", "meeting"}));
}

}  // namespace
}  // namespace quelby::input
