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
  in.ki = KEYBDINPUT{};
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  in.ki.dwExtraInfo = extra;
  return in;
}

struct SeenKey {
  std::uint32_t vk;
  WPARAM message;
  std::uint32_t flags;
  std::uint64_t extra;
  bool down_during_hook;
};

class DesktopTest : public ::testing::Test {
protected:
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
  EXPECT_EQ(desktop.field(editor).selection_end - desktop.field(editor).selection_start, 12u);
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
    if (k->vkCode == VK_RCONTROL) return 1;
    return desktop.CallNextHookEx(0, code, w, l);
  });
  ASSERT_NE(hook, 0u);

  const InputOutcome outcome = desktop.key_down(VK_RCONTROL);
  EXPECT_TRUE(outcome.swallowed);
  EXPECT_EQ(desktop.GetAsyncKeyState(VK_RCONTROL), 0);
  EXPECT_EQ(desktop.GetAsyncKeyState(VK_CONTROL), 0);
  desktop.key_up(VK_RCONTROL);
  desktop.key_down('A');
  // The hook ran before the key state changed: 'A' was not yet down inside it.
  EXPECT_NE(desktop.GetAsyncKeyState('A') & 0x8000, 0);
  desktop.key_up('A');

  EXPECT_EQ(desktop.window_text(editor), "a");
  for (const auto& k : desktop.received_keys(editor)) EXPECT_NE(k.vk, VK_RCONTROL);
  std::lock_guard lock(mu);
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
  desktop.set_selection(editor, 4, 4);

  const INPUT chord[] = {desk_key(VK_LCONTROL, false, 0x514C4259), desk_key('V', false, 0x514C4259),
                         desk_key('V', true, 0x514C4259), desk_key(VK_LCONTROL, true, 0x514C4259)};
  EXPECT_EQ(desktop.SendInput(4, chord, sizeof(INPUT)), 4u);
  EXPECT_EQ(desktop.window_text(editor), "one pasted text two");

  const INPUT undo[] = {desk_key(VK_LCONTROL, false), desk_key('Z', false), desk_key('Z', true),
                        desk_key(VK_LCONTROL, true)};
  EXPECT_EQ(desktop.SendInput(4, undo, sizeof(INPUT)), 4u);
  EXPECT_EQ(desktop.window_text(editor), "one  two");

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].flags & LLKHF_INJECTED, LLKHF_INJECTED);
    EXPECT_EQ(seen[i].extra, 0x514C4259u);
  }
  EXPECT_EQ(desktop.SendInput(4, chord, 24), 0u);
  EXPECT_EQ(desktop.GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DesktopTest, PostThreadMessageNeedsAQueue) {
  std::promise<std::uint32_t> id;
  std::promise<std::uint32_t> queued;
  std::thread t([&] {
    id.set_value(desktop.GetCurrentThreadId());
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
    desktop.PeekMessageW(&msg, 0, 0, 0, PM_NOREMOVE);
    ready.set_value(desktop.GetCurrentThreadId());
    while (desktop.GetMessageW(&msg, 0, 0, 0) > 0) got = static_cast<int>(msg.message);
  });
  const std::uint32_t pump_id = ready.get_future().get();
  EXPECT_TRUE(desktop.PostThreadMessageW(pump_id, WM_APP + 0x100, 0, 0));
  EXPECT_TRUE(test::eventually([&] { return got.load() == static_cast<int>(WM_APP + 0x100); }));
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
  desktop.PostThreadMessageW(tid, WM_QUIT, 0, 0);
  t.join();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, WM_HOTKEY);
  EXPECT_EQ(messages[0].wParam, 5u);
  EXPECT_EQ(desktop.window_text(editor), "");
  // The thread has ended: its chord is free again.
  EXPECT_TRUE(desktop.foreign_register_hotkey(MOD_CONTROL | MOD_SHIFT, '4'));
}

}  // namespace
}  // namespace quelby::host::win32
