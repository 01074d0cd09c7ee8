/*
 * Puts Desktop, an in-process desktop with calls named after Win32 functions, through the
 * behaviour that code built on it relies on. Keys enter as the user's (key_down, key_up, tap_key,
 * type_physical) or as injected ones (SendInput); both pass the low-level hooks before they change
 * the key state or reach the focused window. Hooks, hotkeys and message queues belong to threads,
 * so several tests run a thread with a message loop, wait for it to report its id, and end it with
 * WM_QUIT. The clipboard tests work through ClipboardFacility, while other_set_clipboard and its
 * text form play another program.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/win32.h"
#include "host/win32_clipboard.h"
#include "support/test_support.h"

namespace quelby::host::win32 {
namespace {

INPUT desk_key(std::uint16_t vk, bool up, std::uint64_t extra = 0) {
  INPUT in;
  in.type = INPUT_KEYBOARD;
  // Clears the whole of ki, so that members not set below, such as the scan code, are zero.
  in.ki = KEYBDINPUT{};
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  in.ki.dwExtraInfo = extra;
  return in;
}

// One hook call, copied out because the struct behind lParam belongs to that call.
// down_during_hook is what GetAsyncKeyState said about the key while the hook was still running.
struct SeenKey {
  std::uint32_t vk;
  WPARAM message;
  std::uint32_t flags;
  std::uint64_t extra;
  bool down_during_hook;
};

class DesktopTest : public ::testing::Test {
protected:
  // The order of these members matters: desktop is built with clock, and editor by a call on
  // desktop. The opened window has the focus at once, so tests type into it without further setup.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(VirtualClock::Mode::Auto);
  Desktop desktop{DesktopOptions{.clock = clock}};
  HWND editor = desktop.open_app(AppSpec{.image_path = "C:\\Windows\\notepad.exe",
                                         .file_description = "Notepad",
                                         .class_name = "Notepad",
                                         .title = "Untitled - Notepad"});
};

TEST_F(DesktopTest, PhysicalTypingReachesTheFocusedField) {
  ASSERT_TRUE(desktop.type_physical("Hello, World!"));
  EXPECT_EQ(desktop.window_text(editor), "Hello, World!");
  desktop.tap_key(VK_BACK);
  desktop.key_down(VK_LSHIFT);
  desktop.tap_key(VK_HOME);
  desktop.key_up(VK_LSHIFT);
  // 13 characters were typed and Backspace took one, so Shift+Home from the end selects the
  // remaining 12.
  EXPECT_EQ(desktop.field(editor).selection_end - desktop.field(editor).selection_start, 12u);
  // A character the keyboard cannot type gives false.
  EXPECT_FALSE(desktop.type_physical("é"));
}

TEST_F(DesktopTest, ASwallowingHookKeepsTheKeyFromTheWindowAndFromTheKeyState) {
  std::mutex mu;
  std::vector<SeenKey> seen;
  const HHOOK hook = desktop.foreign_hook(WH_KEYBOARD_LL, [&](int code, WPARAM w, LPARAM l) -> LRESULT {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(l);
    {
      std::lock_guard lock(mu);
      seen.push_back({k->vkCode, w, k->flags, k->dwExtraInfo, (desktop.GetAsyncKeyState(static_cast<int>(k->vkCode)) & 0x8000) != 0});
    }
    // Returning non-zero without calling the next hook swallows the key.
    if (k->vkCode == VK_RCONTROL) return 1;
    return desktop.CallNextHookEx(0, code, w, l);
  });
  ASSERT_NE(hook, 0u);

  const InputOutcome outcome = desktop.key_down(VK_RCONTROL);
  EXPECT_TRUE(outcome.swallowed);
  EXPECT_EQ(desktop.GetAsyncKeyState(VK_RCONTROL), 0);
  // The left or right key also drives the general VK_CONTROL state, so both must stay clear.
  EXPECT_EQ(desktop.GetAsyncKeyState(VK_CONTROL), 0);
  desktop.key_up(VK_RCONTROL);
  desktop.key_down('A');
  // The hook ran before the key state changed: 'A' was not yet down inside it.
  EXPECT_NE(desktop.GetAsyncKeyState('A') & 0x8000, 0);
  desktop.key_up('A');

  EXPECT_EQ(desktop.window_text(editor), "a");
  for (const auto& k : desktop.received_keys(editor)) EXPECT_NE(k.vk, VK_RCONTROL);
  std::lock_guard lock(mu);
  // Right Ctrl down and up, then 'A' down and up: the swallowed key is still shown to the hook
  // both times, so 'A' down is seen[2].
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].message, WM_KEYDOWN);
  EXPECT_EQ(seen[0].flags & LLKHF_EXTENDED, LLKHF_EXTENDED);
  EXPECT_EQ(seen[1].flags & LLKHF_UP, LLKHF_UP);
  EXPECT_FALSE(seen[2].down_during_hook);
  EXPECT_EQ(seen[2].flags & LLKHF_INJECTED, 0u);
}

TEST_F(DesktopTest, SendInputRunsTheHooksWithTheInjectedFlagAndPastes) {
  std::mutex mu;
  std::vector<SeenKey> seen;
  desktop.foreign_hook(WH_KEYBOARD_LL, [&](int code, WPARAM w, LPARAM l) -> LRESULT {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(l);
    {
      std::lock_guard lock(mu);
      seen.push_back({k->vkCode, w, k->flags, k->dwExtraInfo, false});
    }
    return desktop.CallNextHookEx(0, code, w, l);
  });
  ASSERT_TRUE(desktop.other_set_clipboard_text("pasted text"));
  desktop.set_window_text(editor, "one  two");
  // The caret goes between the two spaces of "one  two" (offset 4), so the paste gives "one pasted
  // text two".
  desktop.set_selection(editor, 4, 4);

  // The last argument marks these events; the hook must find the same value in dwExtraInfo. The
  // undo chord below carries none.
  const INPUT chord[] = {desk_key(VK_LCONTROL, false, 0x514C4259), desk_key('V', false, 0x514C4259),
                         desk_key('V', true, 0x514C4259), desk_key(VK_LCONTROL, true, 0x514C4259)};
  EXPECT_EQ(desktop.SendInput(4, chord, sizeof(INPUT)), 4u);
  EXPECT_EQ(desktop.window_text(editor), "one pasted text two");

  const INPUT undo[] = {desk_key(VK_LCONTROL, false), desk_key('Z', false), desk_key('Z', true),
                        desk_key(VK_LCONTROL, true)};
  EXPECT_EQ(desktop.SendInput(4, undo, sizeof(INPUT)), 4u);
  EXPECT_EQ(desktop.window_text(editor), "one  two");

  std::lock_guard lock(mu);
  // Four events from the paste chord and four from the undo chord. The loop looks at the first
  // four, the marked ones.
  ASSERT_EQ(seen.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].flags & LLKHF_INJECTED, LLKHF_INJECTED);
    EXPECT_EQ(seen[i].extra, 0x514C4259u);
  }
  // 24 is not sizeof(INPUT), so the call must insert nothing. The lock on mu is still held here:
  // the call has to fail before any hook runs, since the hook would wait for that lock.
  EXPECT_EQ(desktop.SendInput(4, chord, 24), 0u);
  EXPECT_EQ(desktop.GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DesktopTest, PostThreadMessageNeedsAQueue) {
  std::promise<std::uint32_t> id;
  std::promise<std::uint32_t> queued;
  std::thread t([&] {
    id.set_value(desktop.GetCurrentThreadId());
    // Keeps the thread alive during the post below, so that the failure comes from the missing
    // queue and not from a thread that has ended.
    queued.get_future().wait();
  });
  const std::uint32_t tid = id.get_future().get();
  EXPECT_FALSE(desktop.PostThreadMessageW(tid, WM_APP + 0x100, 0, 0));
  EXPECT_EQ(desktop.GetLastError(), ERROR_INVALID_THREAD_ID);
  queued.set_value(0);
  t.join();

  std::promise<std::uint32_t> ready;
  std::atomic<int> got{0};
  std::thread pump([&] {
    MSG msg;
    // This first message call creates the queue. It has to come before the id is handed out, or
    // the post from the test could arrive too early and fail.
    desktop.PeekMessageW(&msg, 0, 0, 0, PM_NOREMOVE);
    ready.set_value(desktop.GetCurrentThreadId());
    while (desktop.GetMessageW(&msg, 0, 0, 0) > 0) got = static_cast<int>(msg.message);
  });
  const std::uint32_t pump_id = ready.get_future().get();
  EXPECT_TRUE(desktop.PostThreadMessageW(pump_id, WM_APP + 0x100, 0, 0));
  EXPECT_TRUE(test::eventually([&] { return got.load() == static_cast<int>(WM_APP + 0x100); }));
  // GetMessageW returns 0 for WM_QUIT, which ends the loop and the thread; the queue must go with
  // it.
  EXPECT_TRUE(desktop.PostThreadMessageW(pump_id, WM_QUIT, 0, 0));
  pump.join();
  EXPECT_FALSE(desktop.has_queue(pump_id));
}

TEST_F(DesktopTest, ATakenChordIsRefusedAndAFreeOnePostsHotkeys) {
  ASSERT_TRUE(desktop.foreign_register_hotkey(MOD_ALT, 'X'));
  std::promise<std::pair<bool, bool>> registered;
  std::mutex mu;
  std::vector<MSG> messages;
  std::promise<std::uint32_t> ready;
  std::thread t([&] {
    // With window 0 a hotkey belongs to the calling thread and its WM_HOTKEY goes to that thread's
    // queue, so registering and reading messages must happen on the same thread.
    const bool taken = desktop.RegisterHotKey(0, 2, MOD_ALT | MOD_NOREPEAT, 'X');
    const bool free = desktop.RegisterHotKey(0, 5, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, '4');
    registered.set_value({taken, free});
    ready.set_value(desktop.GetCurrentThreadId());
    MSG msg;
    while (desktop.GetMessageW(&msg, 0, 0, 0) > 0) {
      std::lock_guard lock(mu);
      messages.push_back(msg);
    }
  });
  const auto [taken, free] = registered.get_future().get();
  const std::uint32_t tid = ready.get_future().get();
  EXPECT_FALSE(taken);
  EXPECT_TRUE(free);

  desktop.key_down(VK_LCONTROL);
  desktop.key_down(VK_LSHIFT);
  EXPECT_TRUE(desktop.key_down('4').hotkey);
  EXPECT_TRUE(desktop.key_down('4').hotkey);  // auto-repeat: no second message
  desktop.key_up('4');
  desktop.key_up(VK_LSHIFT);
  desktop.key_up(VK_LCONTROL);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return !messages.empty();
  }));
  // Sent only after the first hotkey message has been seen. Once the thread is joined no message
  // can be added, so the count of one is final and needs no lock.
  desktop.PostThreadMessageW(tid, WM_QUIT, 0, 0);
  t.join();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, WM_HOTKEY);
  // wParam carries the id given at registration: 5 is the free chord, 2 was the refused one.
  EXPECT_EQ(messages[0].wParam, 5u);
  // The '4' that completed the chord must not be typed as well.
  EXPECT_EQ(desktop.window_text(editor), "");
  // The thread has ended: its chord is free again.
  EXPECT_TRUE(desktop.foreign_register_hotkey(MOD_CONTROL | MOD_SHIFT, '4'));
}

}  // namespace
}  // namespace quelby::host::win32

namespace quelby::host::win32 {
namespace {

TEST_F(DesktopTest, TheClipboardIsOpenedByOneThreadAtATimeAndCountsChanges) {
  ClipboardFacility facility(desktop);
  std::vector<std::uint32_t> told;
  // told has no lock: the listener has to be called before the writing call returns, as the checks
  // below read the list straight away.
  desktop.set_clipboard_listener([&](std::uint32_t sequence) { told.push_back(sequence); });
  const std::uint32_t before = desktop.GetClipboardSequenceNumber();
  ASSERT_TRUE(facility.set_text("first").has_value());
  EXPECT_GT(desktop.GetClipboardSequenceNumber(), before);
  // One notice per change, when the writer closes the clipboard; reading is none.
  EXPECT_EQ(told, std::vector<std::uint32_t>{desktop.GetClipboardSequenceNumber()});
  EXPECT_EQ(facility.get_text().value(), std::optional<std::string>("first"));

  desktop.lock_clipboard();
  EXPECT_FALSE(facility.set_text("second").has_value());
  EXPECT_FALSE(desktop.other_set_clipboard_text("other"));
  desktop.unlock_clipboard();
  // The next two opens fail. Two failed reads followed by a good one show that each get_text tries
  // to open just once; a retry inside would use up both failures in one call.
  desktop.fail_clipboard_opens(2);
  EXPECT_FALSE(facility.get_text().has_value());
  EXPECT_FALSE(facility.get_text().has_value());
  EXPECT_TRUE(facility.get_text().has_value());

  // Another thread cannot read while this one holds it open.
  ASSERT_TRUE(desktop.OpenClipboard(0));
  std::thread([&] { EXPECT_FALSE(desktop.OpenClipboard(0)); }).join();
  EXPECT_TRUE(desktop.CloseClipboard());
  // The clipboard is no longer open, so a second close must fail.
  EXPECT_FALSE(desktop.CloseClipboard());
  // Failed writes, reads and an open and close without a change have added no notice.
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(DesktopTest, ASnapshotKeepsEveryReadableFormatAndRestoresOnlyOverItsOwnWrite) {
  const std::uint32_t png = desktop.RegisterClipboardFormatW("PNG");
  // Format names ignore case, so both spellings give the same id.
  EXPECT_EQ(desktop.RegisterClipboardFormatW("png"), png);
  // The explicit length 6 keeps the NUL inside the PNG bytes. CF_BITMAP has no bytes at all, which
  // is how a format that cannot be read is set up here.
  ASSERT_TRUE(desktop.other_set_clipboard({ClipboardItem{png, std::string("\x89PNG\0\1", 6)},
                                           ClipboardItem{CF_DIBV5, std::string("dib")},
                                           ClipboardItem{CF_BITMAP, std::nullopt},
                                           ClipboardItem{CF_UNICODETEXT, utf16le_from_utf8("caption ✓")}}));
  ClipboardFacility facility(desktop);
  auto snap = facility.snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->items.size(), 3u);
  EXPECT_EQ(snap->unreadable, std::vector<std::uint32_t>{CF_BITMAP});

  // The number returned by set_text stands for that one write. restore() puts the snapshot back
  // only if nothing has been written since.
  const std::uint32_t own = facility.set_text("dictated").value();
  EXPECT_EQ(facility.restore(*snap, own).value(), true);
  const auto items = desktop.clipboard_items();
  // Three of the four formats return; CF_BITMAP could not be saved and so cannot be restored.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].format, png);
  EXPECT_EQ(items[0].bytes, std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(desktop.clipboard_text(), std::optional<std::string>("caption ✓"));

  // Someone copied after our write: the restore leaves their copy alone.
  const std::uint32_t own2 = facility.set_text("dictated").value();
  ASSERT_TRUE(desktop.other_set_clipboard_text("the user's new copy"));
  // Leaving a newer copy alone is a normal result holding false, not an error.
  EXPECT_EQ(facility.restore(*snap, own2).value(), false);
  EXPECT_EQ(desktop.clipboard_text(), std::optional<std::string>("the user's new copy"));
}

TEST_F(DesktopTest, AHookThatDoesNotAnswerIsSkippedAndRemoved) {
  desktop.set_hook_timeout(std::chrono::milliseconds(50));
  // Shared with the hook: it may still be waking when the test ends.
  auto release = std::make_shared<test::Gate>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  // The captures are copies of the shared pointers, so the hook can finish even after the test's
  // own variables are gone.
  desktop.foreign_hook(WH_KEYBOARD_LL, [release, calls, returned](int, WPARAM, LPARAM) -> LRESULT {
    ++*calls;
    release->wait();
    *returned = true;
    return 1;
  });
  ASSERT_EQ(desktop.installed_hooks(WH_KEYBOARD_LL), 1u);
  // The hook would return 1, but only once the gate opens; by then the key has long been let
  // through.
  EXPECT_FALSE(desktop.key_down('Q').swallowed);
  desktop.key_up('Q');
  release->open();
  EXPECT_TRUE(test::eventually([&] { return returned->load(); }));
  EXPECT_EQ(desktop.hook_timeouts(), 1u);
  EXPECT_EQ(desktop.installed_hooks(WH_KEYBOARD_LL), 0u);
  // One call, though the key went down and up: the time-out on the way down removed the hook, so
  // the release never reached it.
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(desktop.window_text(editor), "q");
}

TEST_F(DesktopTest, HooksRunNewestFirstAndTheirThreadsEndTakesThemAway) {
  std::mutex mu;
  std::vector<std::string> order;
  desktop.foreign_hook(WH_KEYBOARD_LL, [&](int c, WPARAM w, LPARAM l) -> LRESULT {
    {
      std::lock_guard lock(mu);
      order.push_back("older");
    }
    return desktop.CallNextHookEx(0, c, w, l);
  });
  std::promise<std::uint32_t> installed;
  std::thread own([&] {
    const HHOOK h = desktop.SetWindowsHookExW(
        WH_KEYBOARD_LL,
        [&](int c, WPARAM w, LPARAM l) -> LRESULT {
          {
            // The block ends the lock before CallNextHookEx. That call runs the older hook, which
            // takes the same mutex, so holding it would block the chain.
            std::lock_guard lock(mu);
            order.push_back("newer");
          }
          return desktop.CallNextHookEx(0, c, w, l);
        },
        0, 0);
    EXPECT_NE(h, 0u);
    // Reported after the hook is in place, so that the tap below cannot come before it.
    installed.set_value(desktop.GetCurrentThreadId());
    MSG msg;
    // The body is empty on purpose: a low-level hook runs on the thread that installed it while
    // that thread waits for messages.
    while (desktop.GetMessageW(&msg, 0, 0, 0) > 0) {
    }
    // Ends without unhooking.
  });
  const std::uint32_t own_id = installed.get_future().get();
  desktop.tap_key('B');
  {
    std::lock_guard lock(mu);
    // A tap is a key down and a key up, and each passes both hooks, newest first.
    EXPECT_EQ(order, (std::vector<std::string>{"newer", "older", "newer", "older"}));
  }
  EXPECT_EQ(desktop.installed_hooks(WH_KEYBOARD_LL), 2u);
  ASSERT_TRUE(desktop.PostThreadMessageW(own_id, WM_QUIT, 0, 0));
  own.join();
  // The thread's own hook went with it; the older one, installed from outside, stays.
  EXPECT_EQ(desktop.installed_hooks(WH_KEYBOARD_LL), 1u);
  EXPECT_FALSE(desktop.has_queue(own_id));
}

TEST(DesktopClock, ManualSleepersWakeOnlyWhenTheTimeIsAdvanced) {
  auto clock = std::make_shared<VirtualClock>(VirtualClock::Mode::Manual);
  Desktop desktop{DesktopOptions{.clock = clock}};
  std::atomic<bool> woke{false};
  const auto start = clock->now();
  std::thread sleeper([&] {
    const HANDLE timer = desktop.CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                                        TIMER_ALL_ACCESS);
    ASSERT_NE(timer, 0u);
    // A negative time is relative and counts in units of 100 ns: 300000 of them are 30 ms.
    ASSERT_TRUE(desktop.SetWaitableTimer(timer, -300000, 0));
    EXPECT_EQ(desktop.WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
    desktop.CloseHandle(timer);
    woke = true;
  });
  // Time may move only once the thread is asleep. Advanced earlier, the clock would move before
  // the timer was set, and 30 ms in all would not reach its due time.
  ASSERT_TRUE(clock->wait_for_sleepers(1, test::kWaitLimit));
  // One millisecond short of the due time; the step after the check completes the 30 ms.
  clock->advance(std::chrono::milliseconds(29));
  EXPECT_FALSE(woke.load());
  clock->advance(std::chrono::milliseconds(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock->now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(desktop.open_handles(), 0u);
  desktop.fail_timers(1);
  EXPECT_EQ(desktop.CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS), 0u);
}

TEST_F(DesktopTest, AnElevatedWindowDropsInjectedInputWithoutAWordButTakesTheUsersKeys) {
  // The new window takes the focus from the editor, so the keys below are meant for it.
  const HWND admin = desktop.open_app(AppSpec{.image_path = "C:\\Windows\\System32\\cmd.exe",
                                              .file_description = "Windows Command Processor",
                                              .title = "Administrator: cmd",
                                              .elevated = true});
  const INPUT keys[] = {desk_key('A', false), desk_key('A', true)};
  // The full count of 2 comes back although nothing arrives: the return value does not tell the
  // sender that its input was dropped.
  EXPECT_EQ(desktop.SendInput(2, keys, sizeof(INPUT)), 2u);
  EXPECT_EQ(desktop.window_text(admin), "");
  desktop.tap_key('B');
  EXPECT_EQ(desktop.window_text(admin), "b");

  std::uint32_t pid = 0;
  EXPECT_NE(desktop.GetWindowThreadProcessId(admin, &pid), 0u);
  const HANDLE process = desktop.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  HANDLE token = 0;
  ASSERT_TRUE(desktop.OpenProcessToken(process, TOKEN_QUERY, &token));
  TOKEN_ELEVATION elevation;
  std::uint32_t size = 0;
  ASSERT_TRUE(desktop.GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  EXPECT_EQ(elevation.TokenIsElevated, 1u);
  std::string image;
  EXPECT_TRUE(desktop.QueryFullProcessImageNameW(process, 0, &image));
  EXPECT_EQ(desktop.file_version_description(image), std::optional<std::string>("Windows Command Processor"));
  desktop.CloseHandle(token);
  desktop.CloseHandle(process);
  // Token and process handle are counted separately; both must be closed to get to 0.
  EXPECT_EQ(desktop.open_handles(), 0u);

  // From here on this process cannot be opened, so callers must cope with a handle of 0.
  desktop.update_process(pid, [](ProcessSpec& p) { p.open_refused = true; });
  EXPECT_EQ(desktop.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pid), 0u);
  desktop.close_window(admin);
  // The editor is still open, but closing the focused window does not pass the focus on to it.
  EXPECT_EQ(desktop.GetForegroundWindow(), 0u);
  EXPECT_EQ(desktop.GetWindowThreadProcessId(admin, &pid), 0u);
}

}  // namespace
}  // namespace quelby::host::win32
