/*
 * Runs ClipboardPasteInjector against a simulated desktop and checks three things: what the window
 * received, which keys SendInput inserted and what the clipboard holds afterwards. A paste saves
 * the user's clipboard formats, puts its text there, lifts the modifiers, sends Ctrl+V and then
 * restores what it saved, unless somebody copied something in between. Its pauses of 30 ms and 250
 * ms are sleeps on the shared virtual clock, and tests act in the middle of a paste by watching
 * for those durations. The selection probe and the chunked session follow the same save and
 * restore pattern, the session restoring once at its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/win32.h"
#include "host/win32_clipboard.h"
#include "input/foreground_elevation.h"
#include "input/input_marker.h"
#include "input/text_injector.h"

namespace quelby::input {
namespace {

namespace w = host::win32;
using std::chrono::milliseconds;

// A desktop with an editor in the foreground, on a clock whose sleeps cost
// no real time.
class InjectorTest : public ::testing::Test {
protected:
  // Members are initialised in the order of declaration, and later ones use earlier ones: the
  // desktop needs the clock, the injector needs the desktop and the held key, the editor needs the
  // desktop. Keep this order.
  std::shared_ptr<w::VirtualClock> clock = std::make_shared<w::VirtualClock>(w::VirtualClock::Mode::Auto);
  std::shared_ptr<w::Desktop> desktop = std::make_shared<w::Desktop>(w::DesktopOptions{.clock = clock});
  // Shared with the injector, so a test changes the held trigger key by storing into it. Zero
  // means that none is held.
  std::shared_ptr<HeldTriggerVk> held = std::make_shared<HeldTriggerVk>(0);
  ClipboardPasteInjector injector{desktop, held, std::make_shared<ForegroundElevation>(desktop)};
  w::HWND editor = desktop->open_app(w::AppSpec{.image_path = "C:\\Windows\\notepad.exe",
                                                .file_description = "Notepad",
                                                .class_name = "Notepad",
                                                .title = "notes.txt - Notepad"});
  // PNG has no predefined clipboard format, so its number comes from registering the name.
  std::uint32_t png = desktop->RegisterClipboardFormatW("PNG");

  // Tests compare the whole list, so the order of the formats counts as well as their bytes. The
  // length 10 is the byte \x89 plus the nine characters after it.
  std::vector<w::ClipboardItem> image_and_text() {
    return {w::ClipboardItem{png, std::string("\x89PNG-bytes", 10)},
            w::ClipboardItem{w::CF_DIBV5, std::string("DIBV5-bytes")},
            w::ClipboardItem{w::CF_UNICODETEXT, w::utf16le_from_utf8("the user's caption")}};
  }
  // Holds no text format, so a restore that handled text alone would lose it.
  std::vector<w::ClipboardItem> image_only() { return {w::ClipboardItem{png, std::string("\x89PNG-only", 9)}}; }

  // Key events SendInput inserted since `from`, as (vk, up).
  std::vector<std::pair<std::uint16_t, bool>> keys_sent(std::size_t from = 0) const {
    // `from` is an index into all inputs inserted so far, usually an events_sent() value taken
    // before the action. keys_sent(8) after a first paste skips its eight modifier releases and
    // leaves the chord.
    std::vector<std::pair<std::uint16_t, bool>> out;
    const auto inputs = desktop->injected_inputs();
    for (std::size_t i = from; i < inputs.size(); ++i) {
      out.emplace_back(inputs[i].ki.wVk, (inputs[i].ki.dwFlags & w::KEYEVENTF_KEYUP) != 0);
    }
    return out;
  }
  std::size_t events_sent() const { return desktop->injected_inputs().size(); }
};

// With no trigger key held, a paste inserts twelve events: eight modifier key-ups and the four of
// the chord. All carry the marker, by which the push-to-talk hook knows them as the program's own.
TEST_F(InjectorTest, APasteTypesAtTheCaretAndGivesTheTextBack) {
  desktop->set_window_text(editor, "Dear team, ");
  ASSERT_TRUE(desktop->other_set_clipboard_text("copied earlier"));

  ASSERT_TRUE(injector.clipboard_paste_inject("the build is green.", "document-editor", true, true).has_value());

  EXPECT_EQ(desktop->window_text(editor), "Dear team, the build is green.");
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("copied earlier"));
  // 30 ms settle and 250 ms for the application before the restore.
  EXPECT_EQ(clock->slept(), milliseconds(280));
  for (const auto& in : desktop->injected_inputs()) {
    EXPECT_EQ(in.ki.dwExtraInfo, kInputMarker);
    EXPECT_EQ(in.ki.wScan, 0);
  }
  // The chord is Left Ctrl down, V down, V up, Left Ctrl up, after the releases.
  const auto keys = keys_sent(8);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], std::make_pair(std::uint16_t{w::VK_LCONTROL}, false));
  EXPECT_EQ(keys[1], std::make_pair(std::uint16_t{'V'}, false));
  EXPECT_EQ(keys[3], std::make_pair(std::uint16_t{w::VK_LCONTROL}, true));

  // It replaces a selection too.
  desktop->set_selection(editor, 11, 30);
  // "Dear team, " is 11 characters and the first paste 19, so the selection from 11 to 30 is
  // exactly the text pasted before.
  ASSERT_TRUE(injector.clipboard_paste_inject("all set.", std::nullopt, false, true).has_value());
  EXPECT_EQ(desktop->window_text(editor), "Dear team, all set.");
}

TEST_F(InjectorTest, EveryFormatOfTheUsersClipboardComesBack) {
  ASSERT_TRUE(desktop->other_set_clipboard(image_and_text()));
  ASSERT_TRUE(injector.clipboard_paste_inject("hello", std::nullopt, false, true).has_value());
  // Compares formats, bytes and order, so a restore that brought back the caption without the
  // image would fail.
  EXPECT_EQ(desktop->clipboard_items(), image_and_text());
  EXPECT_EQ(desktop->window_text(editor), "hello");

  // With no text on the clipboard, the saved formats are all there is to restore from.
  ASSERT_TRUE(desktop->other_set_clipboard(image_only()));
  ASSERT_TRUE(injector.clipboard_paste_inject(" again", std::nullopt, false, true).has_value());
  EXPECT_EQ(desktop->clipboard_items(), image_only());

  // An empty clipboard keeps the pasted text.
  ASSERT_TRUE(desktop->other_set_clipboard({}));
  // There is nothing to put back, so the restore is left out instead of emptying the clipboard.
  ASSERT_TRUE(injector.clipboard_paste_inject("kept", std::nullopt, false, true).has_value());
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("kept"));
}

TEST_F(InjectorTest, WhatTheUserCopiesDuringThePasteWins) {
  ASSERT_TRUE(desktop->other_set_clipboard(image_and_text()));
  // The 250 ms sleep lies between the chord and the restore. The editor has its text by then, and
  // the injector must notice that the clipboard is no longer its own.
  clock->set_sleep_observer([&](w::Clock::duration d) {
    if (d == milliseconds(250)) desktop->other_set_clipboard_text("copied while pasting");
  });
  ASSERT_TRUE(injector.clipboard_paste_inject("dictated", std::nullopt, false, true).has_value());
  EXPECT_EQ(desktop->window_text(editor), "dictated");
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("copied while pasting"));
  // One item means that the new copy was left alone and not mixed with the three saved formats.
  EXPECT_EQ(desktop->clipboard_items().size(), 1u);
}

// The last argument switches the keystrokes off. No restore follows either, since the user still
// has to paste the text by hand, and not even the modifier releases are sent.
TEST_F(InjectorTest, WithoutAutoPasteTheTextIsLeftOnTheClipboard) {
  ASSERT_TRUE(desktop->other_set_clipboard_text("before"));
  ASSERT_TRUE(injector.clipboard_paste_inject("for the user", std::nullopt, false, false).has_value());
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("for the user"));
  EXPECT_EQ(events_sent(), 0u);
  EXPECT_EQ(desktop->window_text(editor), "");
}

TEST_F(InjectorTest, TheModifierReleaseLeavesOutTheHeldTriggerKey) {
  struct Case {
    std::uint32_t held;
    std::size_t ups;
  };
  // Zero excludes nothing, so all 8 key-ups go out. Right Ctrl is one of the eight, which leaves
  // 7. VK_F1 + 12 is F13, a trigger that is not a modifier, so it is again 8.
  for (const Case c : {Case{0, 8}, Case{w::VK_RCONTROL, 7}, Case{w::VK_F1 + 12, 8}}) {
    held->store(c.held);
    const std::size_t before = events_sent();
    ASSERT_TRUE(injector.release_held_modifiers().has_value());
    const auto keys = keys_sent(before);
    ASSERT_EQ(keys.size(), c.ups) << c.held;
    for (const auto& [vk, up] : keys) {
      EXPECT_TRUE(up);
      EXPECT_NE(vk, c.held);
    }
  }
  // A user holding Right Ctrl keeps holding it through a paste.
  held->store(w::VK_RCONTROL);
  // Pressed on the desktop as well as stored, so that the key state after the paste shows whether
  // the injector lifted it.
  desktop->key_down(w::VK_RCONTROL);
  ASSERT_TRUE(injector.clipboard_paste_inject("x", std::nullopt, false, true).has_value());
  // The high bit 0x8000 says that the key is down. The chord uses Left Ctrl, so its own key-up
  // does not end the user's hold of the right one.
  EXPECT_NE(desktop->GetAsyncKeyState(w::VK_RCONTROL) & 0x8000, 0);
  EXPECT_EQ(desktop->GetAsyncKeyState(w::VK_LCONTROL), 0);
}

// A target that cannot be checked is treated like an elevated one, with a different message. In
// both cases the text replaces the user's clipboard and stays there, because the message asks the
// user to paste it.
TEST_F(InjectorTest, AnElevatedOrUncheckableTargetGetsNoKeysAndTheTextStaysOnTheClipboard) {
  struct Case {
    const char* name;
    std::function<void(w::ProcessSpec&)> make;
    std::string message;
  };
  // The last three cases stop the check at different steps: opening the process, opening its token
  // and reading the elevation from the token.
  const std::vector<Case> cases{
      {"elevated", [](w::ProcessSpec& p) { p.elevated = true; },
       "UIPI: target window is elevated, text copied to clipboard — paste manually (Ctrl+V)"},
      {"process refused", [](w::ProcessSpec& p) { p.open_refused = true; },
       "Could not check the target window, text copied to clipboard — paste manually (Ctrl+V)"},
      {"token refused", [](w::ProcessSpec& p) { p.token_refused = true; },
       "Could not check the target window, text copied to clipboard — paste manually (Ctrl+V)"},
      {"elevation unreadable", [](w::ProcessSpec& p) { p.elevation_unreadable = true; },
       "Could not check the target window, text copied to clipboard — paste manually (Ctrl+V)"},
  };
  for (const auto& c : cases) {
    const w::HWND target = desktop->open_app(w::AppSpec{.image_path = "C:\\Tools\\admin.exe", .title = c.name});
    std::uint32_t pid = 0;
    desktop->GetWindowThreadProcessId(target, &pid);
    // The window opens as an ordinary process and is changed afterwards through its process id,
    // before the injector looks at it.
    desktop->update_process(pid, c.make);
    ASSERT_TRUE(desktop->other_set_clipboard_text("user text"));
    const std::size_t before = events_sent();
    auto st = injector.clipboard_paste_inject("secret plan", std::nullopt, false, true);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message, c.message) << c.name;
    // Not even the modifier releases may go to such a window, so the count must not move at all.
    EXPECT_EQ(events_sent(), before) << c.name;
    EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("secret plan")) << c.name;
  }
  // Each way out of the check has to close the handles it opened, the failing ones included.
  EXPECT_EQ(desktop->open_handles(), 0u);
}

// The text is not swapped back after a failed chord, so the user can still paste it by hand.
TEST_F(InjectorTest, APartlyInsertedChordFailsWithTheCountAndLeavesTheText) {
  ASSERT_TRUE(desktop->other_set_clipboard_text("user text"));
  desktop->limit_send_input(2, 1);  // the modifier release goes in; the chord only half
  auto st = injector.clipboard_paste_inject("lost?", std::nullopt, false, true);
  ASSERT_FALSE(st.has_value());
  // The two that went in are Ctrl down and V down. Both key-ups were cut off, so the injector has
  // to lift the keys itself before it reports the error.
  EXPECT_EQ(st.error().message, "SendInput sent 2 of 4 inputs — UIPI may have blocked injection");
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("lost?"));
  // No key of the half chord stays down for the user's next keystrokes.
  for (int vk : {int{w::VK_LCONTROL}, int{'V'}}) EXPECT_EQ(desktop->GetAsyncKeyState(vk), 0) << vk;
  // If Ctrl were still down, this would be Ctrl+S and type nothing. The "s" at the end of the text
  // shows that it is up.
  desktop->tap_key('S');
  // Ctrl and V down had gone in, so the editor did paste the text.
  EXPECT_EQ(desktop->window_text(editor), "lost?s");
}

// Three retries follow the first attempt, which makes four opens. The waits between them add up to
// 30 ms in all, and no wait follows the last failure.
TEST_F(InjectorTest, AClipboardThatRefusesWritesFailsAfterFourAttempts30msApart) {
  desktop->lock_clipboard();
  const auto start = clock->now();
  const auto attempts = desktop->clipboard_open_attempts();
  auto placed = injector.clipboard_set_text_retry("text", 3);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().message, "Clipboard set failed after 3 retries: the clipboard is open in another application");
  EXPECT_EQ(desktop->clipboard_open_attempts() - attempts, 4u);
  EXPECT_EQ(clock->now() - start, milliseconds(30));
}

// The clipboard is read before anything is written. If that read fails, the paste stops there,
// because writing the text without a saved copy would destroy what the user had.
TEST_F(InjectorTest, ALockedClipboardPastesNothingAndLosesNothing) {
  ASSERT_TRUE(desktop->other_set_clipboard(image_and_text()));
  desktop->lock_clipboard();
  auto st = injector.clipboard_paste_inject("text", std::nullopt, false, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "Clipboard read failed after 3 retries: the clipboard is open in another application");
  desktop->unlock_clipboard();
  EXPECT_EQ(desktop->clipboard_items(), image_and_text());
  EXPECT_EQ(events_sent(), 0u);

  // Busy for a moment only: the later attempts go through.
  desktop->fail_clipboard_opens(2);
  // The first two opens fail and the third succeeds, which is within the four attempts of the
  // read.
  ASSERT_TRUE(injector.clipboard_paste_inject("text", std::nullopt, false, true).has_value());
  EXPECT_EQ(desktop->window_text(editor), "text");
  EXPECT_EQ(desktop->clipboard_items(), image_and_text());
}

TEST_F(InjectorTest, AFormatThatCannotBeReadDoesNotCostTheOthers) {
  // An item without data stands for a format that is listed but whose content cannot be fetched.
  ASSERT_TRUE(desktop->other_set_clipboard({w::ClipboardItem{w::CF_BITMAP, std::nullopt},
                                            w::ClipboardItem{w::CF_UNICODETEXT, w::utf16le_from_utf8("caption")}}));
  ASSERT_TRUE(injector.clipboard_paste_inject("pasted", std::nullopt, false, true).has_value());
  EXPECT_EQ(desktop->window_text(editor), "pasted");
  // The caption is back although the bitmap before it could not be saved: one unreadable format is
  // skipped and does not fail the paste.
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("caption"));
}

TEST_F(InjectorTest, AWindowThatClosesMidPasteGetsNothingAndTheClipboardComesBack) {
  ASSERT_TRUE(desktop->other_set_clipboard(image_and_text()));
  // Closes the window during the 30 ms settle, after the text was placed and before the chord goes
  // out.
  clock->set_sleep_observer([&](w::Clock::duration d) {
    if (d == milliseconds(30)) desktop->close_window(editor);
  });
  auto st = injector.clipboard_paste_inject("nowhere to go", std::nullopt, false, true);
  ASSERT_FALSE(st.has_value());
  // Unlike with an elevated target, the user's formats come back here although the paste failed.
  EXPECT_EQ(desktop->clipboard_items(), image_and_text());
  EXPECT_EQ(desktop->GetAsyncKeyState(w::VK_LCONTROL), 0);
  // Closing during the wait after the chord: the paste had landed; the
  // clipboard comes back as usual.
  const w::HWND second = desktop->open_app(w::AppSpec{.image_path = "C:\\Windows\\notepad.exe"});
  clock->set_sleep_observer([&](w::Clock::duration d) {
    if (d == milliseconds(250)) desktop->close_window(second);
  });
  // The chord went in before the window closed, so this counts as a success and the normal restore
  // runs.
  ASSERT_TRUE(injector.clipboard_paste_inject("landed", std::nullopt, false, true).has_value());
  EXPECT_EQ(desktop->clipboard_items(), image_and_text());
}

// The count of 40 plays no part in the keys sent. The editor takes a paste back as one step, so a
// single Ctrl+Z removes all of it.
TEST_F(InjectorTest, UndoSendsOneChordWhateverTheCount) {
  ASSERT_TRUE(injector.clipboard_paste_inject("oops", std::nullopt, false, true).has_value());
  const std::size_t before = events_sent();
  ASSERT_TRUE(injector.delete_chars(40).has_value());
  // Four events are the chord alone, without the eight modifier releases that a paste sends first.
  EXPECT_EQ(events_sent() - before, 4u);
  EXPECT_EQ(keys_sent(before)[1], std::make_pair(std::uint16_t{'Z'}, false));
  EXPECT_EQ(desktop->window_text(editor), "");

  // Only Ctrl down goes in. The error names the shortcut, which tells it apart from the message of
  // a failed paste.
  desktop->limit_next_send_input(1);
  auto st = injector.send_undo_shortcut();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "SendInput sent 1 of 4 inputs for Ctrl+Z");
}

// Unsupported is an ordinary result and not an error. The sequence number changes with each
// clipboard change, so an equal number rules out even a write that was undone again.
TEST_F(InjectorTest, VerifiedReplaceIsUnsupportedAndTouchesNothing) {
  ASSERT_TRUE(desktop->other_set_clipboard_text("x"));
  const auto sequence = desktop->GetClipboardSequenceNumber();
  EXPECT_EQ(injector.verified_replace({}).value(), VerifiedReplaceOutcome::Unsupported);
  EXPECT_EQ(events_sent(), 0u);
  EXPECT_EQ(desktop->GetClipboardSequenceNumber(), sequence);
}

TEST_F(InjectorTest, TheSelectionProbeAnswersTheSelectionAndRestoresEverything) {
  struct Case {
    std::string field;
    std::size_t from, to;
    std::optional<std::string> expected;
  };
  // An empty selection and one of nothing but blanks both answer none. In the second case 4 to 19
  // takes in two blanks on each side of the words, and they come back untrimmed.
  const std::vector<Case> cases{
      {"nothing selected here", 5, 5, std::nullopt},
      {"pick  these words  out", 4, 19, std::string("  these words  ")},
      {"blank \n\t here", 5, 8, std::nullopt},
  };
  for (const auto& c : cases) {
    desktop->set_window_text(editor, c.field);
    desktop->set_selection(editor, c.from, c.to);
    // Each field is probed over three clipboards, nine probes in all. The empty one must be empty
    // again afterwards, whereas a paste over an empty clipboard leaves its text there.
    for (const auto& before : {image_and_text(), image_only(), std::vector<w::ClipboardItem>{}}) {
      ASSERT_TRUE(desktop->other_set_clipboard(before));
      auto got = injector.selection_probe_copy();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.expected) << c.field;
      EXPECT_EQ(desktop->clipboard_items(), before) << c.field;
      // The probe copies and must not disturb the field, so the text is the same even where a
      // selection existed.
      EXPECT_EQ(desktop->window_text(editor), c.field);
    }
  }
  EXPECT_GE(clock->slept(), milliseconds(160));
}

TEST_F(InjectorTest, TheProbesSentinelCarriesTheWallClockInNanoseconds) {
  std::optional<std::string> seen;
  // The 30 ms sleep is when the sentinel can be seen. Once the probe returns, the clipboard has
  // been restored and the sentinel is gone.
  clock->set_sleep_observer([&](w::Clock::duration d) {
    if (d == milliseconds(30)) seen = desktop->clipboard_text();
  });
  // 1700000000 s times 10^9 gives the first number. Five seconds before the epoch would be
  // negative, and the sentinel carries 0 instead.
  for (const auto& [when, ns] : std::vector<std::pair<std::chrono::system_clock::time_point, std::string>>{
           {std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), "1700000000000000000"},
           {std::chrono::system_clock::time_point(std::chrono::seconds(-5)), "0"}}) {
    clock->set_system_time(when);
    ASSERT_TRUE(injector.selection_probe_copy().has_value());
    EXPECT_EQ(seen, std::optional<std::string>("__QUELBY_SELECTION_PROBE_" + ns + "__"));
  }
}

TEST_F(InjectorTest, AProbeWhoseCopyFailsStillRestoresAndAnswersNone) {
  ASSERT_TRUE(desktop->other_set_clipboard(image_only()));
  desktop->set_window_text(editor, "selected");
  desktop->set_selection(editor, 0, 8);
  // Lets one SendInput call through and makes the next insert nothing, so the copy never reaches
  // the editor. All eight characters are selected, so the missing answer is due to that and not to
  // an empty selection.
  desktop->limit_send_input(0, 1);
  auto got = injector.selection_probe_copy();
  // A failed copy is reported as "no selection" and not as an error, and the image is restored all
  // the same.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(desktop->clipboard_items(), image_only());
}

// The clipboard is saved when the session begins and restored when it ends. Between chunks it
// keeps the latest chunk.
TEST_F(InjectorTest, AChunkedSessionTypesEachChunkAndRestoresOnceAtTheEnd) {
  ASSERT_TRUE(desktop->other_set_clipboard(image_and_text()));
  auto session = injector.begin_chunked_session(std::nullopt);
  ASSERT_TRUE(session.has_value());
  // Gives the text among the saved formats, although the image is saved along with it.
  EXPECT_EQ(session->saved_text(), std::optional<std::string>("the user's caption"));
  for (std::string_view chunk : {"Streaming ", "text ", "arrives."}) {
    ASSERT_TRUE(injector.inject_chunk(*session, chunk).has_value());
  }
  EXPECT_EQ(desktop->window_text(editor), "Streaming text arrives.");
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("arrives."));
  // The session is moved in, so it is used up here and must not take another chunk.
  ASSERT_TRUE(injector.end_chunked_session(std::move(*session)).has_value());
  EXPECT_EQ(desktop->clipboard_items(), image_and_text());
  // Each chunk makes both pauses of a paste, 30 ms and 250 ms, so three chunks sleep 840 ms.
  // Beginning and ending the session add no sleep.
  EXPECT_EQ(clock->slept(), milliseconds(3 * 280));
}

// Before a later chunk overwrites the clipboard, the session has to see that the content is not
// its own last chunk and save it in place of the older copy.
TEST_F(InjectorTest, ACopyBetweenChunksIsWhatTheSessionGivesBack) {
  ASSERT_TRUE(desktop->other_set_clipboard_text("old"));
  auto session = injector.begin_chunked_session(std::nullopt);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(injector.inject_chunk(*session, "one ").has_value());
  ASSERT_TRUE(desktop->other_set_clipboard(image_only()));
  ASSERT_TRUE(injector.inject_chunk(*session, "two").has_value());
  ASSERT_TRUE(injector.end_chunked_session(std::move(*session)).has_value());
  EXPECT_EQ(desktop->window_text(editor), "one two");
  // The image replaces "old" as the content to give back, and the chunk "two" does not remain.
  EXPECT_EQ(desktop->clipboard_items(), image_only());

  // A session over an empty clipboard leaves the last chunk.
  ASSERT_TRUE(desktop->other_set_clipboard({}));
  auto empty = injector.begin_chunked_session(std::nullopt);
  // An empty clipboard leaves nothing to restore, so ending the session keeps the chunk, as a
  // single paste does.
  ASSERT_TRUE(injector.inject_chunk(*empty, "!").has_value());
  ASSERT_TRUE(injector.end_chunked_session(std::move(*empty)).has_value());
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("!"));
}

}  // namespace
}  // namespace quelby::input
