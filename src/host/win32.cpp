/*
 * Simulates a small Windows desktop in memory behind calls shaped like the Win32 API: low-level
 * hooks, message queues, hotkeys, injected input, windows, processes, timers and the clipboard.
 * Input from SendInput or from the simulated user goes, one event at a time, through the hooks,
 * the key state, the hotkeys and then the foreground window's edit field. Shared state lives in
 * Core under the mutex mu, which is released while a hook procedure or the clipboard listener
 * runs. A thread that owns a hook must keep calling GetMessageW or PeekMessageW, because hook
 * calls from other threads run there.
 */
#include "host/win32.h"

#include <algorithm>
#include <cstring>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/text.h"
#include "host/win32_clipboard.h"

namespace quelby::host::win32 {

namespace {

constexpr std::string_view kWin32Log = "quelby::host::win32";
constexpr std::uint32_t kVkPacket = 0xE7;
// The owner of the clipboard and of hotkeys when another application holds them.
constexpr std::uint32_t kOtherApplication = 0xFFFFFFFF;

// Ids are multiples of 4 (1000, 1004, 1008), so none can equal kOtherApplication, whose low bits
// are set. Real threads and the made-up threads behind windows draw from this one counter.
std::atomic<std::uint32_t> next_thread_id{1000};

std::uint32_t allocate_thread_id() { return next_thread_id.fetch_add(4); }

// Belongs to the calling thread and not to a desktop: a thread that uses two desktops sees the
// latest failure of either. Most calls leave it alone on success, so it means something only right
// after a failure.
thread_local std::uint32_t last_error = 0;

// A generic modifier reaches the hooks as its left-hand key.
std::uint32_t sided(std::uint32_t vk) {
  switch (vk) {
    case VK_SHIFT: return VK_LSHIFT;
    case VK_CONTROL: return VK_LCONTROL;
    case VK_MENU: return VK_LMENU;
    default: return vk;
  }
}

// Decides LLKHF_EXTENDED. VK_PRIOR to VK_DOWN is the run 0x21 to 0x28: Page Up, Page Down, End,
// Home and the four arrows.
bool is_extended(std::uint32_t vk) {
  return vk == VK_RCONTROL || vk == VK_RMENU || vk == VK_LWIN || vk == VK_RWIN || (vk >= VK_PRIOR && vk <= VK_DOWN) ||
         vk == VK_INSERT || vk == VK_DELETE;
}

// US layout: the virtual key and whether Shift is needed for a character.
struct KeyChar {
  std::uint32_t vk;
  char plain;
  char shifted;
};
// Letters, Enter and Tab are handled outside this table. Space has the same character in both
// columns, so Shift+Space still types a space.
constexpr std::array<KeyChar, 22> kPunctuation{{
    {0x30, '0', ')'}, {0x31, '1', '!'}, {0x32, '2', '@'}, {0x33, '3', '#'}, {0x34, '4', '$'}, {0x35, '5', '%'},
    {0x36, '6', '^'}, {0x37, '7', '&'}, {0x38, '8', '*'}, {0x39, '9', '('}, {0xBA, ';', ':'}, {0xBB, '=', '+'},
    {0xBC, ',', '<'}, {0xBD, '-', '_'}, {0xBE, '.', '>'}, {0xBF, '/', '?'}, {0xC0, '`', '~'}, {0xDB, '[', '{'},
    {0xDC, '\\', '|'}, {0xDD, ']', '}'}, {0xDE, '\'', '"'}, {VK_SPACE, ' ', ' '},
}};

// Example: 0x31 with Shift finds the row of '1' and gives '!'; 0x41 without Shift gives 'a'. A key
// without a character gives nullopt, and apply_key_locked then types nothing. Caps Lock plays no
// part.
std::optional<char> char_of_key(std::uint32_t vk, bool shift) {
  if (vk >= 'A' && vk <= 'Z') return static_cast<char>(shift ? vk : vk - 'A' + 'a');
  for (const auto& k : kPunctuation) {
    if (k.vk == vk) return shift ? k.shifted : k.plain;
  }
  return std::nullopt;
}

// The inverse of char_of_key, giving the key and whether Shift is needed: '?' becomes 0xBF with
// Shift. The plain column is tested first, so a space comes back without Shift. Non-ASCII bytes
// give nullopt.
std::optional<std::pair<std::uint32_t, bool>> key_of_char(char c) {
  if (c >= 'a' && c <= 'z') return std::pair{static_cast<std::uint32_t>(c - 'a' + 'A'), false};
  if (c >= 'A' && c <= 'Z') return std::pair{static_cast<std::uint32_t>(c), true};
  if (c == '\n') return std::pair{VK_RETURN, false};
  if (c == '\t') return std::pair{VK_TAB, false};
  for (const auto& k : kPunctuation) {
    if (k.plain == c) return std::pair{k.vk, false};
    if (k.shifted == c) return std::pair{k.vk, true};
  }
  return std::nullopt;
}

// One element per code point, so the edit field's caret and selection are plain indexes and one
// Backspace removes a whole emoji, not half of a surrogate pair or one UTF-8 byte.
std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) out.push_back(core::text::next_char(utf8, pos));
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) core::text::append_char(out, c);
  return out;
}

std::string lower_ascii(std::string_view s) { return core::text::ascii_lower(s); }

}  // namespace

// ---- the shared state ------------------------------------------------------

struct Desktop::Core : std::enable_shared_from_this<Desktop::Core> {
  // Held by shared_ptr from the hook list and from the chain snapshots of calls in progress, so
  // unhooking cannot destroy proc while it runs. The removed flag is how a snapshot learns that
  // the hook has gone.
  struct Hook {
    HHOOK id = 0;
    int kind = 0;
    HOOKPROC proc;
    std::uint32_t owner = 0;
    bool removed = false;
  };
  using Chain = std::vector<std::shared_ptr<Hook>>;

  // Only the struct that matches kind is meaningful.
  struct Event {
    int kind = WH_KEYBOARD_LL;
    KBDLLHOOKSTRUCT key;
    MSLLHOOKSTRUCT mouse;
    // Points into this object, so the value is good only as long as this Event lives and stays in
    // place.
    LPARAM lparam() { return kind == WH_KEYBOARD_LL ? reinterpret_cast<LPARAM>(&key) : reinterpret_cast<LPARAM>(&mouse); }
  };

  // One question put to one hook, shared by the asking thread and the hook's thread. The hook's
  // thread sets result and done; the asker, or the end of the hook's thread, sets abandoned. Both
  // flags change under mu, and once abandoned is set a late answer is dropped.
  struct HookCall {
    Chain chain;
    std::size_t index = 0;
    int code = HC_ACTION;
    WPARAM wparam = 0;
    Event event;
    LRESULT result = 0;
    bool done = false;
    bool abandoned = false;
  };

  // Kept behind a unique_ptr in queues, so a reference survives a rehash of the map. GetMessageW
  // relies on this, since it holds one across waits and unlocked hook calls. The queue is erased
  // when its own thread ends.
  struct Queue {
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<HookCall>> sent;
    bool quit = false;
    int quit_code = 0;
    std::condition_variable cv;
  };

  // No two entries share modifiers and vk, whoever owns them. An id is distinct only within the
  // thread that registered it.
  struct Hotkey {
    std::uint32_t modifiers = 0;  // without MOD_NOREPEAT
    std::uint32_t vk = 0;
    bool norepeat = false;
    std::uint32_t owner = 0;
    int id = 0;
  };

  // The entry stays after the process ends, with alive false: new opens are refused, but handles
  // opened earlier can still be queried.
  struct Process {
    ProcessSpec spec;
    bool alive = true;
  };

  // Positions are code point indexes into text. sel_start is the anchor and sel_end the end that
  // moves, so sel_start can be the larger one and readers take the minimum and maximum. Equal
  // values mean no selection.
  struct FieldSnapshot {
    std::u32string text;
    std::size_t caret = 0;
    std::size_t sel_start = 0;
    std::size_t sel_end = 0;
  };

  struct Window {
    WindowSpec spec;
    std::uint32_t thread = 0;
    FieldSnapshot field;
    std::vector<FieldSnapshot> undo;
    std::vector<ReceivedKey> keys;
    // First half of a surrogate pair that arrived as a Unicode key event and waits for its second
    // half; 0 when none is pending.
    char16_t high_surrogate = 0;
  };

  // Process, token and timer handles share one number space, so each call checks kind as well as
  // existence. A token keeps the pid itself and stays usable after the process handle it came from
  // is closed.
  struct Handle {
    enum class Kind { Process, Token, Timer } kind = Kind::Process;
    std::uint32_t pid = 0;
    bool timer_set = false;
    Clock::time_point due{};
  };

  // What a hook procedure running on this thread is answering.
  struct HookContext {
    Core* core = nullptr;
    HookCall* call = nullptr;
  };

  DesktopOptions options;
  std::shared_ptr<Clock> clock;

  // Taken after input_mu where both are needed. It is not recursive, so it must be released before
  // a hook procedure or the clipboard listener runs, as those may call back into the desktop.
  mutable std::mutex mu;  // everything below
  std::mutex input_mu;    // one input stream: SendInput calls and physical events do not interleave
  std::condition_variable calls_cv;
  bool shut_down = false;
  std::chrono::milliseconds hook_timeout;

  std::unordered_map<std::uint32_t, std::unique_ptr<Queue>> queues;
  Chain hooks;  // newest first
  HHOOK next_hook = 0x1000;
  std::uint64_t hook_timeouts = 0;
  std::size_t fail_hook_installs = 0;

  // Indexed by virtual key, mouse buttons included. Modifiers are stored under their left or right
  // key; the generic codes are worked out in key_is_down_locked.
  std::array<bool, 256> down{};
  std::vector<Hotkey> hotkeys;

  std::map<std::uint32_t, Process> processes;
  std::uint32_t next_pid = 6000;
  std::map<HWND, Window> windows;
  HWND next_hwnd = 0x10010;
  HWND foreground = 0;
  std::vector<ReceivedMouse> mouse_log;

  std::map<HANDLE, Handle> handles;
  HANDLE next_handle = 0x200;
  std::uint64_t process_opens = 0;
  std::uint64_t token_opens = 0;
  std::size_t fail_timers = 0;

  std::vector<ClipboardItem> clip;
  std::uint32_t clip_sequence = 1;
  bool clip_dirty = false;           // changed while open
  bool clip_notice_pending = false;  // changed and closed, listener not told yet
  std::function<void(std::uint32_t)> clip_listener;
  std::uint32_t clip_open_by = 0;  // thread id; kOtherApplication; 0 closed
  bool clip_locked = false;
  std::size_t clip_fail_opens = 0;
  std::uint64_t clip_open_attempts = 0;
  std::map<std::string, std::uint32_t> format_ids;  // lower-cased name
  std::map<std::uint32_t, std::string> format_names;
  std::uint32_t next_format = 0xC000;

  // Caps one coming SendInput call at this many inputs, once send_limit_after earlier calls have
  // gone through whole.
  std::optional<std::uint32_t> send_limit;
  std::size_t send_limit_after = 0;
  std::vector<INPUT> injected;

  // Guards foreign_hooks apart from mu, because the workers need mu to finish. Workers are joined
  // with neither mutex held.
  std::mutex foreign_mu;
  struct ForeignHook {
    std::uint32_t thread = 0;
    std::jthread worker;
  };
  std::map<HHOOK, ForeignHook> foreign_hooks;

  explicit Core(DesktopOptions opts)
      : options(std::move(opts)), clock(options.clock ? options.clock : std::make_shared<RealClock>()),
        hook_timeout(options.hook_timeout) {
    // The own process is entered as not elevated, with nothing refused. That is the premise for
    // dropping injected input aimed at an elevated window.
    processes[options.own_pid] =
        Process{ProcessSpec{options.own_image_path, options.own_file_description, false, false, false, false}, true};
  }

  // The hook call that this thread is answering, or null outside a hook procedure. It lets
  // CallNextHookEx find its place in the chain without the caller naming it.
  static HookContext*& hook_context() {
    thread_local HookContext* ctx = nullptr;
    return ctx;
  }

  std::uint32_t current_thread();
  void register_thread();

  // Callers also call register_thread(), or the queue would outlive its thread.
  Queue& ensure_queue_locked(std::uint32_t tid) {
    auto& q = queues[tid];
    if (!q) q = std::make_unique<Queue>();
    return *q;
  }

  // Runs on the ending thread while its ThreadRecord is being destroyed, so the id comes in as an
  // argument instead of from current_thread(). Removes what the thread owned and abandons the hook
  // calls still queued for it, so that their askers move on to the next hook at once instead of
  // waiting for the timeout.
  void thread_ended(std::uint32_t tid) {
    std::lock_guard lock(mu);
    for (auto& h : hooks) {
      if (h->owner == tid) h->removed = true;
    }
    std::erase_if(hooks, [&](const auto& h) { return h->removed; });
    std::erase_if(hotkeys, [&](const Hotkey& k) { return k.owner == tid; });
    if (clip_open_by == tid) clip_open_by = 0;
    auto it = queues.find(tid);
    if (it != queues.end()) {
      for (auto& call : it->second->sent) call->abandoned = true;
      queues.erase(it);
    }
    calls_cv.notify_all();
  }

  // Runs the hook calls waiting for this thread; `lock` is held on entry and exit.
  void run_sent(std::unique_lock<std::mutex>& lock, Queue& q) {
    while (!q.sent.empty()) {
      auto call = q.sent.front();
      q.sent.pop_front();
      if (call->abandoned) continue;
      // The procedure may call back into the desktop, which takes mu, and a slow one must not hold
      // up other threads.
      lock.unlock();
      const LRESULT r = run_call(*call);
      lock.lock();
      // The asker may have given up while the procedure ran; it has then moved on to later hooks
      // and this answer must not count.
      if (!call->abandoned) {
        call->result = r;
        call->done = true;
        calls_cv.notify_all();
      }
    }
  }

  LRESULT run_call(HookCall& call) {
    HookContext ctx{this, &call};
    // Saved and restored because calls nest: a procedure that calls CallNextHookEx can run another
    // hook of the same thread before it returns.
    HookContext* saved = std::exchange(hook_context(), &ctx);
    // The procedure gets a pointer to its own copy. Changes it makes reach later hooks only if it
    // passes that pointer to CallNextHookEx, and the event finally delivered to the window is
    // never altered.
    Event event = call.event;
    const LRESULT r = call.chain[call.index]->proc(call.code, call.wparam, event.lparam());
    hook_context() = saved;
    return r;
  }

  // Calls the hooks of `chain` from `index` on, each on its own thread;
  // answers the first one's answer (0 when there is none left).
  LRESULT call_chain(const Chain& chain, std::size_t index, int code, WPARAM wparam, const Event& event) {
    const std::uint32_t me = current_thread();
    for (std::size_t i = index; i < chain.size(); ++i) {
      // The chain is a snapshot, so a hook may have been removed since it was taken; the removed
      // flag is checked again below under mu.
      const auto& hook = chain[i];
      auto call = std::make_shared<HookCall>();
      call->chain = chain;
      call->index = i;
      call->code = code;
      call->wparam = wparam;
      call->event = event;
      std::unique_lock lock(mu);
      if (shut_down) return 0;
      if (hook->removed) continue;
      // A hook of the calling thread is run directly. Queued, it would wait for a thread that is
      // itself blocked here, until the timeout removed the hook.
      if (hook->owner == me) {
        lock.unlock();
        return run_call(*call);
      }
      auto q = queues.find(hook->owner);
      if (q == queues.end()) continue;
      q->second->sent.push_back(call);
      q->second->cv.notify_all();
      // Ends in one of four ways: answered, abandoned because the hook's thread ended, shut down,
      // or timed out. Only a timeout is counted and removes the hook; after that or an abandoned
      // call the loop asks the next older hook.
      calls_cv.wait_for(lock, hook_timeout, [&] { return call->done || call->abandoned || shut_down; });
      if (call->done) return call->result;
      if (shut_down) return 0;
      if (!call->abandoned) {
        // Windows skips a low-level hook that is too slow and removes it.
        call->abandoned = true;
        ++hook_timeouts;
        hook->removed = true;
        std::erase(hooks, hook);
        core::log::warn(kWin32Log, "[win32] low-level hook {:#x} did not answer within {} ms; removed", hook->id,
                        hook_timeout.count());
      }
    }
    return 0;
  }

  // Passes the event on to the hooks after the one running on this thread. With hooks H2 and H1,
  // newest first, a call made inside H2 (index 0) starts at index 1 and returns H1's answer.
  // Outside a hook procedure, or inside one of another desktop, it returns 0.
  LRESULT call_next(int code, WPARAM wparam, LPARAM lparam) {
    HookContext* ctx = hook_context();
    if (ctx == nullptr || ctx->core != this || ctx->call == nullptr) return 0;
    {
      std::lock_guard lock(mu);
      // A hook that timed out has been passed over already, so continuing from it would show the
      // event to the later hooks twice.
      if (ctx->call->abandoned) return 0;
    }
    Event event = ctx->call->event;
    // The caller's struct replaces the original data, so a hook can alter what later hooks see.
    // With lparam 0 the event goes on as it was.
    if (lparam != 0) {
      if (event.kind == WH_KEYBOARD_LL) {
        event.key = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
      } else {
        event.mouse = *reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
      }
    }
    return call_chain(ctx->call->chain, ctx->call->index + 1, code, wparam, event);
  }

  // Copies the chain under mu so that the hooks can then be called without it. A hook installed
  // during an event first sees the next event.
  Chain chain_of(int kind) {
    std::lock_guard lock(mu);
    Chain out;
    for (const auto& h : hooks) {
      if (h->kind == kind && !h->removed) out.push_back(h);
    }
    return out;
  }

  // The event through every hook of its kind; true when one swallowed it.
  bool hooks_swallow(WPARAM message, const Event& event) {
    // A nonzero answer swallows the event. Older hooks are reached only when a newer one calls
    // CallNextHookEx or fails to answer, so the newest hook can hide an event from the rest.
    return call_chain(chain_of(event.kind), 0, HC_ACTION, message, event) != 0;
  }

  bool key_is_down_locked(std::uint32_t vk) const {
    switch (vk) {
      case VK_SHIFT: return down[VK_LSHIFT] || down[VK_RSHIFT];
      case VK_CONTROL: return down[VK_LCONTROL] || down[VK_RCONTROL];
      case VK_MENU: return down[VK_LMENU] || down[VK_RMENU];
      default: return vk < down.size() && down[vk];
    }
  }

  std::uint32_t modifiers_locked() const {
    std::uint32_t m = 0;
    if (key_is_down_locked(VK_MENU)) m |= MOD_ALT;
    if (key_is_down_locked(VK_CONTROL)) m |= MOD_CONTROL;
    if (key_is_down_locked(VK_SHIFT)) m |= MOD_SHIFT;
    if (down[VK_LWIN] || down[VK_RWIN]) m |= MOD_WIN;
    return m;
  }

  // False when no window is in front or its process is unknown.
  bool elevated_target_locked() const {
    auto w = windows.find(foreground);
    if (w == windows.end()) return false;
    auto p = processes.find(w->second.spec.pid);
    return p != processes.end() && p->second.spec.elevated;
  }

  // One keyboard event through the hooks, the key state, the hotkeys and
  // the foreground window. input_mu is held by the caller.
  InputOutcome key_event(std::uint32_t vk, bool up, bool injected_event, std::uint64_t extra, char16_t unit) {
    InputOutcome outcome;
    const bool unicode = unit != 0;
    // The mask keeps vk inside the 256 entries of down. A Unicode event keeps kVkPacket and never
    // touches the key state.
    if (!unicode) vk = sided(vk) & 0xFF;
    Event event;
    event.kind = WH_KEYBOARD_LL;
    WPARAM message = 0;
    {
      std::lock_guard lock(mu);
      if (shut_down) return outcome;
      // The hooks run before down is updated, so an Alt that is just being pressed has to be added
      // by hand.
      const bool alt = key_is_down_locked(VK_MENU) || ((vk == VK_LMENU || vk == VK_RMENU) && !up);
      const bool ctrl = key_is_down_locked(VK_CONTROL);
      // Alt alone makes a system key message. With Ctrl held as well, as for AltGr, the ordinary
      // WM_KEYDOWN and WM_KEYUP are used.
      const bool sys = alt && !ctrl;
      message = up ? (sys ? WM_SYSKEYUP : WM_KEYUP) : (sys ? WM_SYSKEYDOWN : WM_KEYDOWN);
      // A Unicode event shows the hooks VK_PACKET, with the UTF-16 unit in the scan code field.
      event.key.vkCode = unicode ? kVkPacket : vk;
      event.key.scanCode = unicode ? unit : 0;
      event.key.flags = (injected_event ? LLKHF_INJECTED : 0) | (up ? LLKHF_UP : 0) | (alt ? LLKHF_ALTDOWN : 0) |
                        (!unicode && is_extended(vk) ? LLKHF_EXTENDED : 0);
      event.key.time = clock->tick_count();
      event.key.dwExtraInfo = extra;
    }
    // mu is not held here, because the hooks may need it. A swallowed event leaves no trace: no
    // key state, no hotkey, no text.
    if (hooks_swallow(message, event)) {
      outcome.swallowed = true;
      return outcome;
    }
    std::lock_guard lock(mu);
    if (shut_down) return outcome;
    bool was_down = false;
    if (!unicode) {
      // The earlier state tells a held key's repeat from a first press, which matters for
      // MOD_NOREPEAT below.
      was_down = down[vk];
      down[vk] = !up;
    }
    if (!up && !unicode) {
      const std::uint32_t mods = modifiers_locked();
      for (const auto& hk : hotkeys) {
        // Modifiers must match exactly: Ctrl+V does not fire while Shift is also held.
        if (hk.vk != vk || hk.modifiers != mods) continue;
        outcome.hotkey = true;
        // A repeat still counts as the hotkey and is kept from the window; only the message is
        // left out.
        if (was_down && hk.norepeat) break;
        if (hk.owner != kOtherApplication) {
          auto q = queues.find(hk.owner);
          if (q != queues.end() && q->second->posted.size() < kPostedMessageLimit) {
            MSG msg;
            msg.message = WM_HOTKEY;
            msg.wParam = static_cast<WPARAM>(hk.id);
            // Key in the high word, modifiers in the low word: Ctrl+Alt+V gives 0x56 << 16 | 0x3 =
            // 0x00560003.
            msg.lParam = static_cast<LPARAM>((static_cast<std::uint64_t>(vk) << 16) | mods);
            msg.time = clock->tick_count();
            q->second->posted.push_back(msg);
            q->second->cv.notify_all();
          }
        }
        break;
      }
      // A hotkey press never reaches the window, even when another application owns it or the
      // owner's queue is full. The matching key release is not filtered and does arrive.
      if (outcome.hotkey) return outcome;
    }
    // An elevated window gets no input from a process that is not: the input
    // is dropped without a word (user interface privilege isolation).
    if (injected_event && elevated_target_locked()) return outcome;
    auto w = windows.find(foreground);
    if (w != windows.end()) {
      // Releases are recorded too, but only presses edit the field. Swallowed keys, hotkey presses
      // and input dropped for an elevated window do not appear here.
      w->second.keys.push_back(ReceivedKey{unicode ? kVkPacket : vk, !up, injected_event, extra});
      if (!up) apply_key_locked(w->second, vk, unit);
    }
    return outcome;
  }

  // Same order as key_event, hooks first and then state, but no window receives it: the result is
  // the button state and mouse_log. The caller holds input_mu. dx and dy go to the hooks unchanged
  // as the point.
  InputOutcome mouse_event(std::uint32_t message, std::uint16_t xbutton, std::int16_t wheel, std::int32_t dx,
                           std::int32_t dy, bool injected_event, std::uint64_t extra) {
    InputOutcome outcome;
    Event event;
    event.kind = WH_MOUSE_LL;
    {
      std::lock_guard lock(mu);
      if (shut_down) return outcome;
      event.mouse.pt = POINT{dx, dy};
      if (message == WM_XBUTTONDOWN || message == WM_XBUTTONUP) {
        event.mouse.mouseData = static_cast<std::uint32_t>(xbutton) << 16;
      } else if (message == WM_MOUSEWHEEL) {
        // The delta goes into the high word through uint16, so that a negative one does not spread
        // its sign bits: -120 becomes 0xFF88 and mouseData 0xFF880000.
        event.mouse.mouseData = static_cast<std::uint32_t>(static_cast<std::uint16_t>(wheel)) << 16;
      }
      event.mouse.flags = injected_event ? LLMHF_INJECTED : 0;
      event.mouse.time = clock->tick_count();
      event.mouse.dwExtraInfo = extra;
    }
    if (hooks_swallow(message, event)) {
      outcome.swallowed = true;
      return outcome;
    }
    std::lock_guard lock(mu);
    if (shut_down) return outcome;
    switch (message) {
      case WM_LBUTTONDOWN: down[VK_LBUTTON] = true; break;
      case WM_LBUTTONUP: down[VK_LBUTTON] = false; break;
      case WM_RBUTTONDOWN: down[VK_RBUTTON] = true; break;
      case WM_RBUTTONUP: down[VK_RBUTTON] = false; break;
      case WM_MBUTTONDOWN: down[VK_MBUTTON] = true; break;
      case WM_MBUTTONUP: down[VK_MBUTTON] = false; break;
      case WM_XBUTTONDOWN: down[xbutton == XBUTTON2 ? VK_XBUTTON2 : VK_XBUTTON1] = true; break;
      case WM_XBUTTONUP: down[xbutton == XBUTTON2 ? VK_XBUTTON2 : VK_XBUTTON1] = false; break;
      default: break;
    }
    mouse_log.push_back(ReceivedMouse{message, xbutton, injected_event});
    return outcome;
  }

  // ---- the application behind each window: an edit field ----

  static void remember(Window& w) { w.undo.push_back(w.field); }

  // Erases the selection, if there is one, and inserts at the caret. In "hello" with 1 to 3
  // selected, inserting "X" gives "hXlo" with the caret at 2. Callers call remember() first, as
  // this adds no undo step.
  static void replace_selection(Window& w, std::u32string_view text) {
    auto& f = w.field;
    const std::size_t a = std::min(f.sel_start, f.sel_end);
    const std::size_t b = std::max(f.sel_start, f.sel_end);
    if (a != b) {
      f.text.erase(a, b - a);
      f.caret = a;
    }
    f.text.insert(f.caret, text);
    f.caret += text.size();
    f.sel_start = f.sel_end = f.caret;
  }

  static bool has_selection(const Window& w) { return w.field.sel_start != w.field.sel_end; }

  static std::u32string selected(const Window& w) {
    const std::size_t a = std::min(w.field.sel_start, w.field.sel_end);
    const std::size_t b = std::max(w.field.sel_start, w.field.sel_end);
    return w.field.text.substr(a, b - a);
  }

  // The application opens the clipboard itself; while someone else holds it
  // the paste or copy does nothing, as in a real editor.
  bool app_clipboard_available() const { return !clip_locked && clip_open_by == 0; }

  // Runs under mu, so it only marks the notice as pending; SendInput or key_down delivers it after
  // the locks are released. Without a selection the clipboard keeps its content.
  void app_copy(const Window& w) {
    if (!has_selection(w) || !app_clipboard_available()) return;
    clip.clear();
    clip.push_back(ClipboardItem{CF_UNICODETEXT, utf16le_from_utf8(to_utf8(selected(w)))});
    clip_sequence += 2;  // emptied, then set
    clip_notice_pending = true;
  }

  // The clipboard is checked before remember(), so a paste that does nothing adds no undo step.
  void app_paste(Window& w) {
    if (!app_clipboard_available()) return;
    auto it = std::find_if(clip.begin(), clip.end(), [](const auto& i) { return i.format == CF_UNICODETEXT; });
    if (it == clip.end() || !it->bytes) return;
    remember(w);
    replace_selection(w, to_u32(utf8_from_utf16le(*it->bytes)));
  }

  // Edits the field as a simple editor would for one key press; the caller holds mu. A nonzero
  // unit is typed text and skips the shortcut and navigation handling, whatever modifiers are
  // down.
  void apply_key_locked(Window& w, std::uint32_t vk, char16_t unit) {
    auto& f = w.field;
    if (unit != 0) {
      if (unit >= 0xD800 && unit < 0xDC00) {
        w.high_surrogate = unit;
        return;
      }
      char32_t c = unit;
      if (unit >= 0xDC00 && unit < 0xE000) {
        // A second half without a first is dropped.
        if (w.high_surrogate == 0) return;
        // Example: 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, stored as
        // one code point and undone in one step.
        c = 0x10000 + ((static_cast<char32_t>(w.high_surrogate) - 0xD800) << 10) + (unit - 0xDC00);
      }
      w.high_surrogate = 0;
      remember(w);
      replace_selection(w, std::u32string(1, c));
      return;
    }
    const bool ctrl = key_is_down_locked(VK_CONTROL);
    const bool alt = key_is_down_locked(VK_MENU);
    const bool shift = key_is_down_locked(VK_SHIFT);
    // Ctrl with Alt is not a shortcut here; it falls through to the text handling below.
    if (ctrl && !alt) {
      switch (vk) {
        case 'V': app_paste(w); break;
        case 'C': app_copy(w); break;
        case 'X':
          // The clipboard is checked before anything is deleted, or a cut while someone else holds
          // it would lose the text.
          if (has_selection(w) && app_clipboard_available()) {
            app_copy(w);
            remember(w);
            replace_selection(w, U"");
          }
          break;
        case 'Z':
          if (!w.undo.empty()) {
            f = w.undo.back();
            w.undo.pop_back();
          }
          break;
        case 'A':
          // The selection runs from 0 to the end, with the caret at its moving end.
          f.sel_start = 0;
          f.sel_end = f.caret = f.text.size();
          break;
        default: break;
      }
      return;
    }
    if (alt && !ctrl) return;  // menu accelerators: not text
    const std::size_t a = std::min(f.sel_start, f.sel_end);
    const std::size_t b = std::max(f.sel_start, f.sel_end);
    switch (vk) {
      case VK_BACK:
        remember(w);
        if (a != b) {
          replace_selection(w, U"");
        } else if (f.caret > 0) {
          f.text.erase(f.caret - 1, 1);
          f.sel_start = f.sel_end = --f.caret;
        }
        return;
      case VK_DELETE:
        remember(w);
        if (a != b) {
          replace_selection(w, U"");
        } else if (f.caret < f.text.size()) {
          f.text.erase(f.caret, 1);
        }
        return;
      case VK_RETURN: remember(w); replace_selection(w, U"\n"); return;
      case VK_TAB: remember(w); replace_selection(w, U"\t"); return;
      case VK_LEFT:
      case VK_RIGHT:
      case VK_HOME:
      case VK_END: {
        std::size_t to = f.caret;
        // Without Shift, an arrow collapses a selection to its near edge instead of moving by one:
        // with 1 to 3 selected, Left goes to 1 and Right to 3. At either end of the text the caret
        // stays put.
        if (vk == VK_LEFT) to = (a != b && !shift) ? a : (f.caret > 0 ? f.caret - 1 : 0);
        if (vk == VK_RIGHT) to = (a != b && !shift) ? b : std::min(f.caret + 1, f.text.size());
        if (vk == VK_HOME) to = 0;
        if (vk == VK_END) to = f.text.size();
        if (shift) {
          // The first Shift move anchors the selection at the old caret. From caret 2, Shift+Right
          // gives sel_start 2 and sel_end 3; a later Shift+Left moves sel_end back to 2, which
          // leaves no selection.
          if (f.sel_start == f.sel_end) f.sel_start = f.caret;
          f.sel_end = to;
        } else {
          f.sel_start = f.sel_end = to;
        }
        f.caret = to;
        return;
      }
      default: break;
    }
    if (auto c = char_of_key(vk, shift)) {
      remember(w);
      replace_selection(w, std::u32string(1, static_cast<char32_t>(*c)));
    }
  }

  // Tells the clipboard listener of a change, outside the lock.
  void notify_clipboard() {
    // The listener is copied out and called without mu, so it may read or open the clipboard.
    // Clearing the pending flag under mu makes sure that one change is reported by one thread.
    // Changes that pile up before the call are reported once, with the latest sequence number.
    std::function<void(std::uint32_t)> listener;
    std::uint32_t sequence = 0;
    {
      std::lock_guard lock(mu);
      if (!clip_notice_pending) return;
      clip_notice_pending = false;
      listener = clip_listener;
      sequence = clip_sequence;
    }
    if (listener) listener(sequence);
  }

  Window* window_locked(HWND hwnd) {
    auto it = windows.find(hwnd);
    return it == windows.end() ? nullptr : &it->second;
  }
  const Window* window_locked(HWND hwnd) const {
    auto it = windows.find(hwnd);
    return it == windows.end() ? nullptr : &it->second;
  }

  // Guards the calls that need an open clipboard, and sets last_error itself so callers can simply
  // return. Ownership goes by thread, not by window.
  bool clip_open_by_me_locked() {
    if (clip_open_by != current_thread() || clip_open_by == 0) {
      last_error = ERROR_CLIPBOARD_NOT_OPEN;
      return false;
    }
    return true;
  }
};

namespace {

// The thread's identity on every desktop; when the thread ends its queues,
// hooks and hotkeys go, as on Windows.
struct ThreadRecord {
  std::uint32_t id = allocate_thread_id();
  // Weak references: a desktop may be gone before the thread ends, and the thread must not keep it
  // alive. The destructor's lock() holds a living one for the duration of the clean-up.
  std::vector<std::weak_ptr<Desktop::Core>> cores;
  ~ThreadRecord() {
    for (auto& weak : cores) {
      if (auto core = weak.lock()) core->thread_ended(id);
    }
  }
};

// Built on a thread's first use, which is when the thread gets its id.
ThreadRecord& this_thread_record() {
  thread_local ThreadRecord record;
  return record;
}

}  // namespace

std::uint32_t Desktop::Core::current_thread() { return this_thread_record().id; }

// Must be called by whatever leaves state tied to the calling thread (a queue, a hook, a hotkey,
// an open clipboard), or that state stays after the thread ends. It touches only thread-local data
// and needs no lock. Repeated calls add nothing.
void Desktop::Core::register_thread() {
  auto& record = this_thread_record();
  std::erase_if(record.cores, [](const auto& w) { return w.expired(); });
  for (const auto& w : record.cores) {
    if (w.lock().get() == this) return;
  }
  record.cores.push_back(weak_from_this());
}

// ---- Desktop ---------------------------------------------------------------

Desktop::Desktop(DesktopOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

// Order matters. shutdown() makes GetMessageW return 0 in the foreign hook threads; they are then
// joined while core_ still exists, since they use this object until they end.
Desktop::~Desktop() {
  shutdown();
  // Moved out under foreign_mu and joined after it is released.
  std::map<HHOOK, Core::ForeignHook> foreign;
  {
    std::lock_guard lock(core_->foreign_mu);
    foreign.swap(core_->foreign_hooks);
  }
  foreign.clear();  // joins
}

Clock& Desktop::clock() const { return *core_->clock; }
std::shared_ptr<Clock> Desktop::shared_clock() const { return core_->clock; }

std::uint32_t Desktop::GetCurrentThreadId() const { return core_->current_thread(); }
std::uint32_t Desktop::GetCurrentProcessId() const { return core_->options.own_pid; }
std::uint32_t Desktop::GetLastError() const { return last_error; }
void Desktop::SetLastError(std::uint32_t code) const { last_error = code; }

// Accepts only the two low-level kinds, for all threads (dwThreadId 0). The calling thread becomes
// the owner and gets a queue, because other threads reach the hook through it. The module handle
// is ignored.
HHOOK Desktop::SetWindowsHookExW(int idHook, HOOKPROC proc, HANDLE, std::uint32_t dwThreadId) {
  auto& c = *core_;
  if (idHook != WH_KEYBOARD_LL && idHook != WH_MOUSE_LL) {
    last_error = ERROR_INVALID_HOOK_FILTER;
    return 0;
  }
  if (dwThreadId != 0) {
    last_error = ERROR_GLOBAL_ONLY_HOOK;
    return 0;
  }
  if (!proc) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  c.register_thread();
  std::lock_guard lock(c.mu);
  if (c.fail_hook_installs > 0) {
    --c.fail_hook_installs;
    last_error = ERROR_ACCESS_DENIED;
    return 0;
  }
  const std::uint32_t me = c.current_thread();
  c.ensure_queue_locked(me);
  auto hook = std::make_shared<Core::Hook>();
  hook->id = c.next_hook++;
  hook->kind = idHook;
  hook->proc = std::move(proc);
  hook->owner = me;
  // The front of the list is the newest hook, the first to be asked.
  c.hooks.insert(c.hooks.begin(), hook);
  return hook->id;
}

// Works from any thread. The removed flag makes events already on their way skip the hook; a
// procedure that is running is left to finish.
bool Desktop::UnhookWindowsHookEx(HHOOK hhk) {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  auto it = std::find_if(c.hooks.begin(), c.hooks.end(), [&](const auto& h) { return h->id == hhk; });
  if (it == c.hooks.end()) {
    last_error = ERROR_INVALID_HOOK_HANDLE;
    return false;
  }
  (*it)->removed = true;
  c.hooks.erase(it);
  return true;
}

// The handle is ignored, as in Windows; the place in the chain comes from the hook call running on
// this thread.
LRESULT Desktop::CallNextHookEx(HHOOK, int nCode, WPARAM wParam, LPARAM lParam) {
  return core_->call_next(nCode, wParam, lParam);
}

namespace {
// Bounds are inclusive, and 0 with 0 means no filter.
bool in_filter(std::uint32_t message, std::uint32_t lo, std::uint32_t hi) {
  if (lo == 0 && hi == 0) return true;
  return message >= lo && message <= hi;
}
}  // namespace

// Returns 1 for a message, 0 for WM_QUIT or shutdown, and -1 for an unknown window. Waiting hook
// calls are run first on every round, so this loop is what keeps the thread's hooks answering in
// time.
int Desktop::GetMessageW(MSG* msg, HWND hwnd, std::uint32_t wMsgFilterMin, std::uint32_t wMsgFilterMax) {
  auto& c = *core_;
  c.register_thread();
  std::unique_lock lock(c.mu);
  if (hwnd != 0 && hwnd != HWND_THREAD_ONLY && !c.windows.contains(hwnd)) {
    last_error = ERROR_INVALID_WINDOW_HANDLE;
    return -1;
  }
  const std::uint32_t me = c.current_thread();
  Core::Queue& q = c.ensure_queue_locked(me);
  for (;;) {
    c.run_sent(lock, q);
    // After shutdown every call returns WM_QUIT, so an ordinary message loop ends by itself.
    if (c.shut_down) {
      if (msg) *msg = MSG{0, WM_QUIT, 0, 0, 0, {}};
      return 0;
    }
    // Windows' messages go to windows, which these threads do not own.
    if (hwnd == 0 || hwnd == HWND_THREAD_ONLY) {
      auto it = std::find_if(q.posted.begin(), q.posted.end(), [&](const MSG& m) {
        // WM_QUIT gets through any filter, so a filtered loop can still be stopped.
        return m.message == WM_QUIT || in_filter(m.message, wMsgFilterMin, wMsgFilterMax);
      });
      if (it != q.posted.end()) {
        const MSG m = *it;
        q.posted.erase(it);
        if (msg) *msg = m;
        return m.message == WM_QUIT ? 0 : 1;
      }
    }
    // Looked at after the posted messages, so whatever was posted before PostQuitMessage is still
    // delivered.
    if (q.quit) {
      q.quit = false;
      if (msg) *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, 0, {}};
      return 0;
    }
    q.cv.wait(lock, [&] { return c.shut_down || !q.sent.empty() || !q.posted.empty() || q.quit; });
  }
}

// Same order as GetMessageW but without waiting. It also runs the thread's pending hook calls,
// even when it then returns false. Without PM_REMOVE both a message and a pending quit stay for
// the next call.
bool Desktop::PeekMessageW(MSG* msg, HWND hwnd, std::uint32_t wMsgFilterMin, std::uint32_t wMsgFilterMax,
                           std::uint32_t wRemoveMsg) {
  auto& c = *core_;
  c.register_thread();
  std::unique_lock lock(c.mu);
  const std::uint32_t me = c.current_thread();
  Core::Queue& q = c.ensure_queue_locked(me);
  c.run_sent(lock, q);
  if (hwnd != 0 && hwnd != HWND_THREAD_ONLY) return false;
  auto it = std::find_if(q.posted.begin(), q.posted.end(), [&](const MSG& m) {
    return m.message == WM_QUIT || in_filter(m.message, wMsgFilterMin, wMsgFilterMax);
  });
  if (it != q.posted.end()) {
    if (msg) *msg = *it;
    if ((wRemoveMsg & PM_REMOVE) != 0) q.posted.erase(it);
    return true;
  }
  if (q.quit) {
    if (msg) *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, 0, {}};
    if ((wRemoveMsg & PM_REMOVE) != 0) q.quit = false;
    return true;
  }
  return false;
}

// Fails for a thread without a queue; the thread gets one from GetMessageW, PeekMessageW,
// PostQuitMessage, RegisterHotKey or SetWindowsHookExW. A full queue refuses the new message and
// keeps the old ones.
bool Desktop::PostThreadMessageW(std::uint32_t idThread, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  auto it = c.queues.find(idThread);
  if (it == c.queues.end()) {
    last_error = ERROR_INVALID_THREAD_ID;
    return false;
  }
  auto& q = *it->second;
  if (q.posted.size() >= kPostedMessageLimit) {
    last_error = ERROR_NOT_ENOUGH_QUOTA;
    return false;
  }
  q.posted.push_back(MSG{0, message, wParam, lParam, c.clock->tick_count(), {}});
  q.cv.notify_all();
  return true;
}

// Sets a flag instead of queueing a message, so it is not subject to the queue limit. A second
// call before the quit is read only replaces the exit code.
void Desktop::PostQuitMessage(int nExitCode) {
  auto& c = *core_;
  c.register_thread();
  std::lock_guard lock(c.mu);
  auto& q = c.ensure_queue_locked(c.current_thread());
  q.quit = true;
  q.quit_code = nExitCode;
  q.cv.notify_all();
}

// Hotkeys belong to the calling thread, so a window is refused. MOD_NOREPEAT is split off before
// comparing: Ctrl+V with it and Ctrl+V without it are the same hotkey and conflict.
bool Desktop::RegisterHotKey(HWND hwnd, int id, std::uint32_t fsModifiers, std::uint32_t vk) {
  auto& c = *core_;
  if (hwnd != 0) {
    last_error = ERROR_INVALID_WINDOW_HANDLE;
    return false;
  }
  if ((fsModifiers & ~(MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN | MOD_NOREPEAT)) != 0 || vk == 0 || vk > 0xFE) {
    last_error = ERROR_INVALID_PARAMETER;
    return false;
  }
  c.register_thread();
  std::lock_guard lock(c.mu);
  const std::uint32_t me = c.current_thread();
  const std::uint32_t mods = fsModifiers & ~MOD_NOREPEAT;
  for (const auto& hk : c.hotkeys) {
    // Either clash refuses: the combination is taken by anyone, or this thread already uses the
    // id.
    if ((hk.modifiers == mods && hk.vk == vk) || (hk.owner == me && hk.id == id)) {
      last_error = ERROR_HOTKEY_ALREADY_REGISTERED;
      return false;
    }
  }
  c.ensure_queue_locked(me);
  c.hotkeys.push_back(Core::Hotkey{mods, vk, (fsModifiers & MOD_NOREPEAT) != 0, me, id});
  return true;
}

// Removes only the calling thread's own hotkey; the same id on another thread is untouched.
bool Desktop::UnregisterHotKey(HWND hwnd, int id) {
  auto& c = *core_;
  if (hwnd != 0) {
    last_error = ERROR_INVALID_WINDOW_HANDLE;
    return false;
  }
  std::lock_guard lock(c.mu);
  const std::uint32_t me = c.current_thread();
  const auto removed = std::erase_if(c.hotkeys, [&](const Core::Hotkey& k) { return k.owner == me && k.id == id; });
  if (removed == 0) {
    last_error = ERROR_HOTKEY_NOT_REGISTERED;
    return false;
  }
  return true;
}

// The listener is told after send_input_events has released input_mu, so it may send input itself.
std::uint32_t Desktop::SendInput(std::uint32_t cInputs, const INPUT* pInputs, int cbSize) {
  const std::uint32_t inserted = send_input_events(cInputs, pInputs, cbSize);
  core_->notify_clipboard();
  return inserted;
}

// Holds input_mu for the whole batch, so nothing else slips in between its events. The result
// counts inputs taken in, including those that a hook swallowed or an elevated window never got.
std::uint32_t Desktop::send_input_events(std::uint32_t cInputs, const INPUT* pInputs, int cbSize) {
  auto& c = *core_;
  if (cbSize != static_cast<int>(sizeof(INPUT)) || (cInputs > 0 && pInputs == nullptr)) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  std::lock_guard input(c.input_mu);
  std::optional<std::uint32_t> limit;
  {
    std::lock_guard lock(c.mu);
    // limit_send_input(2, 1) lets the first call through whole, caps the second at 2 inputs and
    // leaves the third unlimited, since exchange clears the cap when it is used.
    if (c.send_limit && c.send_limit_after > 0) {
      --c.send_limit_after;
    } else {
      limit = std::exchange(c.send_limit, std::nullopt);
    }
  }
  std::uint32_t inserted = 0;
  for (std::uint32_t i = 0; i < cInputs; ++i) {
    if (limit && inserted >= *limit) break;
    const INPUT& in = pInputs[i];
    if (in.type == INPUT_KEYBOARD) {
      const auto& k = in.ki;
      const bool up = (k.dwFlags & KEYEVENTF_KEYUP) != 0;
      if ((k.dwFlags & KEYEVENTF_UNICODE) != 0) {
        // key_event reads unit 0 as "not Unicode", so a zero scan code is sent as the replacement
        // character U+FFFD.
        c.key_event(kVkPacket, up, true, k.dwExtraInfo, static_cast<char16_t>(k.wScan == 0 ? 0xFFFD : k.wScan));
      } else {
        c.key_event(k.wVk, up, true, k.dwExtraInfo, 0);
      }
    } else if (in.type == INPUT_MOUSE) {
      const auto& m = in.mi;
      // The low 16 bits hold either the X button or the wheel delta; the wheel branch turns them
      // back into a signed value, so 0xFF88 is -120.
      const auto x = static_cast<std::uint16_t>(m.mouseData & 0xFFFF);
      // One input may carry several flags. Each makes its own event, in the order of these lines
      // with the move first, yet the input counts once.
      if (m.dwFlags & MOUSEEVENTF_MOVE) c.mouse_event(WM_MOUSEMOVE, 0, 0, m.dx, m.dy, true, m.dwExtraInfo);
      if (m.dwFlags & MOUSEEVENTF_LEFTDOWN) c.mouse_event(WM_LBUTTONDOWN, 0, 0, 0, 0, true, m.dwExtraInfo);
      if (m.dwFlags & MOUSEEVENTF_LEFTUP) c.mouse_event(WM_LBUTTONUP, 0, 0, 0, 0, true, m.dwExtraInfo);
      if (m.dwFlags & MOUSEEVENTF_RIGHTDOWN) c.mouse_event(WM_RBUTTONDOWN, 0, 0, 0, 0, true, m.dwExtraInfo);
      if (m.dwFlags & MOUSEEVENTF_RIGHTUP) c.mouse_event(WM_RBUTTONUP, 0, 0, 0, 0, true, m.dwExtraInfo);
      if (m.dwFlags & MOUSEEVENTF_MIDDLEDOWN) c.mouse_event(WM_MBUTTONDOWN, 0, 0, 0, 0, true, m.dwExtraInfo);
      if (m.dwFlags & MOUSEEVENTF_MIDDLEUP) c.mouse_event(WM_MBUTTONUP, 0, 0, 0, 0, true, m.dwExtraInfo);
      if (m.dwFlags & MOUSEEVENTF_XDOWN) c.mouse_event(WM_XBUTTONDOWN, x, 0, 0, 0, true, m.dwExtraInfo);
      if (m.dwFlags & MOUSEEVENTF_XUP) c.mouse_event(WM_XBUTTONUP, x, 0, 0, 0, true, m.dwExtraInfo);
      if (m.dwFlags & MOUSEEVENTF_WHEEL) {
        c.mouse_event(WM_MOUSEWHEEL, 0, static_cast<std::int16_t>(x), 0, 0, true, m.dwExtraInfo);
      }
    } else {
      // Other input types are skipped and not counted.
      continue;
    }
    std::lock_guard lock(c.mu);
    c.injected.push_back(in);
    ++inserted;
  }
  return inserted;
}

// Only the "down now" bit (0x8000, which is -32768) is reported, never "pressed since the last
// call". Generic codes such as VK_SHIFT answer for either side.
std::int16_t Desktop::GetAsyncKeyState(int vKey) const {
  auto& c = *core_;
  if (vKey <= 0 || vKey > 0xFF) return 0;
  std::lock_guard lock(c.mu);
  return c.key_is_down_locked(static_cast<std::uint32_t>(vKey)) ? static_cast<std::int16_t>(-32768) : 0;
}

HWND Desktop::GetForegroundWindow() const {
  std::lock_guard lock(core_->mu);
  return core_->foreground;
}

// Succeeds for any window that exists; the rules by which Windows refuses a change of foreground
// are not applied.
bool Desktop::SetForegroundWindow(HWND hwnd) { return focus(hwnd); }

bool Desktop::AllowSetForegroundWindow(std::uint32_t pid) {
  std::lock_guard lock(core_->mu);
  if (core_->processes.contains(pid)) return true;
  last_error = ERROR_INVALID_PARAMETER;
  return false;
}

std::uint32_t Desktop::GetWindowThreadProcessId(HWND hwnd, std::uint32_t* pid) const {
  std::lock_guard lock(core_->mu);
  const auto* w = core_->window_locked(hwnd);
  if (w == nullptr) {
    if (pid) *pid = 0;
    last_error = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  if (pid) *pid = w->spec.pid;
  return w->thread;
}

bool Desktop::IsWindow(HWND hwnd) const {
  std::lock_guard lock(core_->mu);
  return core_->windows.contains(hwnd);
}

std::optional<std::string> Desktop::GetClassNameW(HWND hwnd) const {
  std::lock_guard lock(core_->mu);
  const auto* w = core_->window_locked(hwnd);
  if (w == nullptr) return std::nullopt;
  return w->spec.class_name;
}

bool Desktop::GetWindowRect(HWND hwnd, RECT* rect) const {
  std::lock_guard lock(core_->mu);
  const auto* w = core_->window_locked(hwnd);
  if (w == nullptr || rect == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  *rect = w->spec.rect;
  return true;
}

void Desktop::set_window_rect(HWND hwnd, RECT rect) {
  std::lock_guard lock(core_->mu);
  auto it = core_->windows.find(hwnd);
  if (it != core_->windows.end()) it->second.spec.rect = rect;
}

std::optional<std::string> Desktop::GetWindowTextW(HWND hwnd) const {
  std::lock_guard lock(core_->mu);
  const auto* w = core_->window_locked(hwnd);
  if (w == nullptr) return std::nullopt;
  return w->spec.title;
}

// The counter goes up for failed attempts too. The access mask and the inherit flag are ignored;
// open_refused alone decides whether access is denied.
HANDLE Desktop::OpenProcess(std::uint32_t, bool, std::uint32_t dwProcessId) {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  ++c.process_opens;
  auto it = c.processes.find(dwProcessId);
  if (dwProcessId == 0 || it == c.processes.end() || !it->second.alive) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  if (it->second.spec.open_refused) {
    last_error = ERROR_ACCESS_DENIED;
    return 0;
  }
  // The counter is advanced first, so handles start at 0x204 and are never reused; 0 stays free to
  // mean failure.
  const HANDLE h = c.next_handle += 4;
  c.handles[h] = Core::Handle{Core::Handle::Kind::Process, dwProcessId, false, {}};
  return h;
}

bool Desktop::OpenProcessToken(HANDLE process, std::uint32_t, HANDLE* token) {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  ++c.token_opens;
  auto it = c.handles.find(process);
  if (it == c.handles.end() || it->second.kind != Core::Handle::Kind::Process) {
    last_error = ERROR_INVALID_HANDLE;
    return false;
  }
  auto p = c.processes.find(it->second.pid);
  if (p == c.processes.end() || p->second.spec.token_refused) {
    last_error = ERROR_ACCESS_DENIED;
    return false;
  }
  const HANDLE h = c.next_handle += 4;
  c.handles[h] = Core::Handle{Core::Handle::Kind::Token, it->second.pid, false, {}};
  if (token) *token = h;
  return true;
}

// Answers TokenElevation only. A buffer that is too small, or null, fails with the needed size in
// returnLength.
bool Desktop::GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, std::uint32_t length,
                                  std::uint32_t* returnLength) {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  auto it = c.handles.find(token);
  if (it == c.handles.end() || it->second.kind != Core::Handle::Kind::Token) {
    last_error = ERROR_INVALID_HANDLE;
    return false;
  }
  if (infoClass != TokenElevation || info == nullptr || length < sizeof(TOKEN_ELEVATION)) {
    if (returnLength) *returnLength = sizeof(TOKEN_ELEVATION);
    last_error = ERROR_INVALID_PARAMETER;
    return false;
  }
  auto p = c.processes.find(it->second.pid);
  if (p == c.processes.end() || p->second.spec.elevation_unreadable) {
    last_error = ERROR_ACCESS_DENIED;
    return false;
  }
  TOKEN_ELEVATION e;
  e.TokenIsElevated = p->second.spec.elevated ? 1 : 0;
  // Copied bytewise because info is a plain pointer with no promise about its alignment.
  std::memcpy(info, &e, sizeof e);
  if (returnLength) *returnLength = sizeof(TOKEN_ELEVATION);
  return true;
}

bool Desktop::QueryFullProcessImageNameW(HANDLE process, std::uint32_t, std::string* exeName) {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  auto it = c.handles.find(process);
  if (it == c.handles.end() || it->second.kind != Core::Handle::Kind::Process) {
    last_error = ERROR_INVALID_HANDLE;
    return false;
  }
  auto p = c.processes.find(it->second.pid);
  if (p == c.processes.end() || p->second.spec.image_path.empty()) {
    last_error = ERROR_ACCESS_DENIED;
    return false;
  }
  if (exeName) *exeName = p->second.spec.image_path;
  return true;
}

bool Desktop::CloseHandle(HANDLE handle) {
  std::lock_guard lock(core_->mu);
  if (core_->handles.erase(handle) == 0) {
    last_error = ERROR_INVALID_HANDLE;
    return false;
  }
  return true;
}

// Compares paths without regard to ASCII case and stops at the first process with that path, in
// pid order. An empty description there gives nullopt; later processes are not tried.
std::optional<std::string> Desktop::file_version_description(std::string_view image_path) const {
  std::lock_guard lock(core_->mu);
  for (const auto& [pid, p] : core_->processes) {
    if (lower_ascii(p.spec.image_path) == lower_ascii(image_path)) {
      if (p.spec.file_description.empty()) return std::nullopt;
      return p.spec.file_description;
    }
  }
  return std::nullopt;
}

void Desktop::Sleep(std::uint32_t milliseconds) { core_->clock->sleep_for(std::chrono::milliseconds(milliseconds)); }

HANDLE Desktop::CreateWaitableTimerExW(const void*, const char*, std::uint32_t, std::uint32_t) {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  if (c.fail_timers > 0) {
    --c.fail_timers;
    last_error = ERROR_ACCESS_DENIED;
    return 0;
  }
  const HANDLE h = c.next_handle += 4;
  c.handles[h] = Core::Handle{Core::Handle::Kind::Timer, 0, false, {}};
  return h;
}

// Arms or re-arms the timer by storing the moment it falls due; no thread runs for it. The period
// argument is ignored, so the timer fires once.
bool Desktop::SetWaitableTimer(HANDLE timer, std::int64_t dueTime, std::int32_t) {
  auto& c = *core_;
  const auto now = c.clock->now();
  const auto system_now = c.clock->system_now();
  std::lock_guard lock(c.mu);
  auto it = c.handles.find(timer);
  if (it == c.handles.end() || it->second.kind != Core::Handle::Kind::Timer) {
    last_error = ERROR_INVALID_HANDLE;
    return false;
  }
  Clock::duration wait{};
  if (dueTime < 0) {
    // Negative values are relative, in units of 100 ns: -10000 is 1,000,000 ns, or 1 ms from now.
    wait = std::chrono::nanoseconds(-dueTime * 100);
  } else {
    // Absolute: 100 ns units since 1601-01-01 UTC.
    constexpr std::int64_t kEpochDiff = 116444736000000000LL;
    // Example: 116444736010000000 leaves 10,000,000 units, one second after 1970-01-01. A moment
    // already past becomes a wait of zero.
    const auto unix_100ns = dueTime - kEpochDiff;
    const auto target = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unix_100ns * 100)));
    wait = std::max(Clock::duration::zero(), std::chrono::duration_cast<Clock::duration>(target - system_now));
  }
  it->second.timer_set = true;
  it->second.due = now + wait;
  return true;
}

// Takes timers only. The due time is copied and mu released before sleeping, so other calls go on
// meanwhile, and setting the timer again does not change a wait already under way.
std::uint32_t Desktop::WaitForSingleObject(HANDLE handle, std::uint32_t milliseconds) {
  auto& c = *core_;
  Clock::time_point due{};
  bool set = false;
  {
    std::lock_guard lock(c.mu);
    auto it = c.handles.find(handle);
    if (it == c.handles.end() || it->second.kind != Core::Handle::Kind::Timer) {
      last_error = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
    set = it->second.timer_set;
    due = it->second.due;
  }
  const auto limit = milliseconds == INFINITE ? Clock::duration::max() : Clock::duration(std::chrono::milliseconds(milliseconds));
  if (!set) {
    // A timer that was never set cannot fire, so an endless wait ends only when the clock is shut
    // down, and then reports failure.
    if (limit == Clock::duration::max()) {
      while (!c.clock->is_shut_down()) c.clock->sleep_for(std::chrono::hours(24));
      last_error = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
    c.clock->sleep_for(limit);
    return WAIT_TIMEOUT;
  }
  // A due time in the past gives zero, so a timer that has fired lets later waits through at once
  // until it is set again.
  const auto remaining = std::max(Clock::duration::zero(), due - c.clock->now());
  if (remaining > limit) {
    c.clock->sleep_for(limit);
    return WAIT_TIMEOUT;
  }
  c.clock->sleep_for(remaining);
  return WAIT_OBJECT_0;
}

// ---- clipboard -------------------------------------------------------------

bool Desktop::OpenClipboard(HWND) {
  auto& c = *core_;
  c.register_thread();
  std::lock_guard lock(c.mu);
  ++c.clip_open_attempts;
  const std::uint32_t me = c.current_thread();
  if (c.clip_fail_opens > 0) {
    --c.clip_fail_opens;
    last_error = ERROR_ACCESS_DENIED;
    return false;
  }
  // A thread that already has the clipboard open may open it again; there is no nesting count, so
  // one close is enough.
  if (c.clip_locked || (c.clip_open_by != 0 && c.clip_open_by != me)) {
    last_error = ERROR_ACCESS_DENIED;
    return false;
  }
  c.clip_open_by = me;
  return true;
}

// The listener hears of all changes made while the clipboard was open in one call, and only after
// it is closed, so it can open the clipboard itself.
bool Desktop::CloseClipboard() {
  auto& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (!c.clip_open_by_me_locked()) return false;
    c.clip_open_by = 0;
    if (c.clip_dirty) c.clip_notice_pending = true;
    c.clip_dirty = false;
  }
  c.notify_clipboard();
  return true;
}

bool Desktop::EmptyClipboard() {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  if (!c.clip_open_by_me_locked()) return false;
  c.clip.clear();
  ++c.clip_sequence;
  c.clip_dirty = true;
  return true;
}

// Does not need EmptyClipboard first. A format already present is replaced where it stands, which
// keeps formats distinct and the enumeration order stable.
bool Desktop::SetClipboardData(std::uint32_t format, std::string bytes) {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  if (!c.clip_open_by_me_locked()) return false;
  if (format == 0) {
    last_error = ERROR_INVALID_PARAMETER;
    return false;
  }
  auto it = std::find_if(c.clip.begin(), c.clip.end(), [&](const auto& i) { return i.format == format; });
  if (it != c.clip.end()) {
    it->bytes = std::move(bytes);
  } else {
    c.clip.push_back(ClipboardItem{format, std::move(bytes)});
  }
  ++c.clip_sequence;
  c.clip_dirty = true;
  return true;
}

// An item without bytes is listed as available, yet reading it fails here.
std::optional<std::string> Desktop::GetClipboardData(std::uint32_t format) {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  if (!c.clip_open_by_me_locked()) return std::nullopt;
  auto it = std::find_if(c.clip.begin(), c.clip.end(), [&](const auto& i) { return i.format == format; });
  if (it == c.clip.end() || !it->bytes) {
    last_error = ERROR_INVALID_HANDLE;
    return std::nullopt;
  }
  return it->bytes;
}

// Start with 0 and pass back the last result until 0 comes back. last_error tells the two zeros
// apart: ERROR_SUCCESS at the end of the list, ERROR_CLIPBOARD_NOT_OPEN when this thread does not
// have the clipboard open.
std::uint32_t Desktop::EnumClipboardFormats(std::uint32_t format) {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  if (!c.clip_open_by_me_locked()) return 0;
  last_error = ERROR_SUCCESS;
  if (format == 0) return c.clip.empty() ? 0 : c.clip.front().format;
  auto it = std::find_if(c.clip.begin(), c.clip.end(), [&](const auto& i) { return i.format == format; });
  if (it == c.clip.end() || ++it == c.clip.end()) return 0;
  return it->format;
}

bool Desktop::IsClipboardFormatAvailable(std::uint32_t format) const {
  std::lock_guard lock(core_->mu);
  return std::any_of(core_->clip.begin(), core_->clip.end(), [&](const auto& i) { return i.format == format; });
}

int Desktop::CountClipboardFormats() const {
  std::lock_guard lock(core_->mu);
  return static_cast<int>(core_->clip.size());
}

std::uint32_t Desktop::GetClipboardSequenceNumber() const {
  std::lock_guard lock(core_->mu);
  return core_->clip_sequence;
}

// The same name in any ASCII case gives the same id: "Foo" may get 0xC000, and "FOO" then gets
// 0xC000 too. The name reported back is the first spelling.
std::uint32_t Desktop::RegisterClipboardFormatW(std::string_view name) {
  auto& c = *core_;
  if (name.empty()) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  std::lock_guard lock(c.mu);
  const std::string key = lower_ascii(name);
  auto it = c.format_ids.find(key);
  if (it != c.format_ids.end()) return it->second;
  const std::uint32_t id = c.next_format++;
  c.format_ids[key] = id;
  c.format_names[id] = std::string(name);
  return id;
}

// Knows only names registered here; a built-in format such as CF_UNICODETEXT gives nullopt.
std::optional<std::string> Desktop::GetClipboardFormatNameW(std::uint32_t format) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->format_names.find(format);
  if (it == core_->format_names.end()) return std::nullopt;
  return it->second;
}

// Sets the flag under mu before waking anyone, so that no waiter can check it, miss the wake-up
// and sleep on. Message loops, askers waiting for a hook and sleepers on the clock are all
// addressed. The clock is shut down even if it came in through the options and is shared.
void Desktop::shutdown() {
  auto& c = *core_;
  {
    std::lock_guard lock(c.mu);
    c.shut_down = true;
    for (auto& [tid, q] : c.queues) q->cv.notify_all();
  }
  c.calls_cv.notify_all();
  c.clock->shutdown();
}

// ---- the user's and the other applications' side ---------------------------

std::uint32_t Desktop::add_process(ProcessSpec spec) {
  std::lock_guard lock(core_->mu);
  const std::uint32_t pid = core_->next_pid += 4;
  core_->processes[pid] = Core::Process{std::move(spec), true};
  return pid;
}

// The callback runs under mu, so it must not call back into this desktop. An unknown pid is
// ignored.
void Desktop::update_process(std::uint32_t pid, const std::function<void(ProcessSpec&)>& change) {
  std::lock_guard lock(core_->mu);
  auto it = core_->processes.find(pid);
  if (it != core_->processes.end()) change(it->second.spec);
}

// Does not focus the window; open_app does. The owning thread is only an id with no queue, so
// PostThreadMessageW to it fails.
HWND Desktop::create_window(WindowSpec spec) {
  std::lock_guard lock(core_->mu);
  const HWND hwnd = core_->next_hwnd += 0x10;
  Core::Window w;
  w.spec = std::move(spec);
  w.thread = allocate_thread_id();
  core_->windows.emplace(hwnd, std::move(w));
  return hwnd;
}

HWND Desktop::open_app(AppSpec spec) {
  const std::uint32_t pid = add_process(ProcessSpec{spec.image_path, spec.file_description, spec.elevated, false, false, false});
  const HWND hwnd = create_window(WindowSpec{pid, spec.class_name, spec.title, spec.rect});
  focus(hwnd);
  return hwnd;
}

// No other window moves to the front; until the next focus() keyboard input reaches no window.
void Desktop::close_window(HWND hwnd) {
  std::lock_guard lock(core_->mu);
  core_->windows.erase(hwnd);
  if (core_->foreground == hwnd) core_->foreground = 0;
}

// Closes the windows of the process and clears the foreground if it was one of them. The process
// entry itself stays, marked as not alive.
void Desktop::end_process(std::uint32_t pid) {
  std::lock_guard lock(core_->mu);
  auto it = core_->processes.find(pid);
  if (it != core_->processes.end()) it->second.alive = false;
  std::erase_if(core_->windows, [&](const auto& kv) { return kv.second.spec.pid == pid; });
  if (!core_->windows.contains(core_->foreground)) core_->foreground = 0;
}

bool Desktop::focus(HWND hwnd) {
  std::lock_guard lock(core_->mu);
  if (!core_->windows.contains(hwnd)) return false;
  core_->foreground = hwnd;
  return true;
}

void Desktop::clear_foreground() {
  std::lock_guard lock(core_->mu);
  core_->foreground = 0;
}

std::string Desktop::window_text(HWND hwnd) const { return field(hwnd).text; }

// Text is UTF-8, but the positions count code points: for "aé" the caret at the end is 2 while the
// string has 3 bytes. The selection comes back ordered, whichever way it was made.
FieldState Desktop::field(HWND hwnd) const {
  std::lock_guard lock(core_->mu);
  const auto* w = core_->window_locked(hwnd);
  if (w == nullptr) return {};
  return FieldState{to_utf8(w->field.text), w->field.caret, std::min(w->field.sel_start, w->field.sel_end),
                    std::max(w->field.sel_start, w->field.sel_end)};
}

// Puts the caret at the end and clears the undo history, so Ctrl+Z cannot bring back the earlier
// text.
void Desktop::set_window_text(HWND hwnd, std::string_view text) {
  std::lock_guard lock(core_->mu);
  auto* w = core_->window_locked(hwnd);
  if (w == nullptr) return;
  w->field.text = to_u32(text);
  w->field.caret = w->field.sel_start = w->field.sel_end = w->field.text.size();
  w->undo.clear();
}

// Positions past the end are clamped: 2 and 99 in a text of 5 select 2 to 5. start may be larger
// than end; the caret goes to end.
void Desktop::set_selection(HWND hwnd, std::size_t start, std::size_t end) {
  std::lock_guard lock(core_->mu);
  auto* w = core_->window_locked(hwnd);
  if (w == nullptr) return;
  const std::size_t n = w->field.text.size();
  w->field.sel_start = std::min(start, n);
  w->field.sel_end = w->field.caret = std::min(end, n);
}

std::vector<ReceivedKey> Desktop::received_keys(HWND hwnd) const {
  std::lock_guard lock(core_->mu);
  const auto* w = core_->window_locked(hwnd);
  if (w == nullptr) return {};
  return w->keys;
}

std::vector<ReceivedMouse> Desktop::received_mouse() const {
  std::lock_guard lock(core_->mu);
  return core_->mouse_log;
}

// A press can copy or cut, so the listener is told, after input_mu is released. Releases never
// edit the field, which is why key_up has no such step.
InputOutcome Desktop::key_down(std::uint32_t vk) {
  InputOutcome outcome;
  {
    std::lock_guard input(core_->input_mu);
    outcome = core_->key_event(vk, false, false, 0, 0);
  }
  core_->notify_clipboard();
  return outcome;
}

InputOutcome Desktop::key_up(std::uint32_t vk) {
  std::lock_guard input(core_->input_mu);
  return core_->key_event(vk, true, false, 0, 0);
}

void Desktop::tap_key(std::uint32_t vk) {
  key_down(vk);
  key_up(vk);
}

// All characters are translated before the first key is pressed, so a string with one unsupported
// character types nothing. "A!" becomes Shift down, 0x41, Shift up, Shift down, 0x31, Shift up.
bool Desktop::type_physical(std::string_view ascii) {
  std::vector<std::pair<std::uint32_t, bool>> keys;
  for (char ch : ascii) {
    auto k = key_of_char(ch);
    if (!k) return false;
    keys.push_back(*k);
  }
  for (const auto& [vk, shift] : keys) {
    if (shift) key_down(VK_LSHIFT);
    tap_key(vk);
    if (shift) key_up(VK_LSHIFT);
  }
  return true;
}

namespace {
// Both X buttons share one message and are told apart by the second value, which is 0 for the
// others.
std::pair<std::uint32_t, std::uint16_t> button_message(MouseButton b, bool up) {
  switch (b) {
    case MouseButton::Left: return {up ? WM_LBUTTONUP : WM_LBUTTONDOWN, 0};
    case MouseButton::Right: return {up ? WM_RBUTTONUP : WM_RBUTTONDOWN, 0};
    case MouseButton::Middle: return {up ? WM_MBUTTONUP : WM_MBUTTONDOWN, 0};
    case MouseButton::X1: return {up ? WM_XBUTTONUP : WM_XBUTTONDOWN, XBUTTON1};
    case MouseButton::X2: return {up ? WM_XBUTTONUP : WM_XBUTTONDOWN, XBUTTON2};
  }
  return {0, 0};
}
}  // namespace

InputOutcome Desktop::mouse_down(MouseButton button) {
  const auto [message, x] = button_message(button, false);
  std::lock_guard input(core_->input_mu);
  return core_->mouse_event(message, x, 0, 0, 0, false, 0);
}

InputOutcome Desktop::mouse_up(MouseButton button) {
  const auto [message, x] = button_message(button, true);
  std::lock_guard input(core_->input_mu);
  return core_->mouse_event(message, x, 0, 0, 0, false, 0);
}

InputOutcome Desktop::mouse_move(std::int32_t dx, std::int32_t dy) {
  std::lock_guard input(core_->input_mu);
  return core_->mouse_event(WM_MOUSEMOVE, 0, 0, dx, dy, false, 0);
}

InputOutcome Desktop::mouse_wheel(std::int16_t delta) {
  std::lock_guard input(core_->input_mu);
  return core_->mouse_event(WM_MOUSEWHEEL, 0, delta, 0, 0, false, 0);
}

// Takes a combination as another application would: RegisterHotKey then fails for it, and pressing
// it is consumed without a message to any queue. Returns false when the combination is already
// taken.
bool Desktop::foreign_register_hotkey(std::uint32_t fsModifiers, std::uint32_t vk) {
  std::lock_guard lock(core_->mu);
  const std::uint32_t mods = fsModifiers & ~MOD_NOREPEAT;
  for (const auto& hk : core_->hotkeys) {
    if (hk.modifiers == mods && hk.vk == vk) return false;
  }
  core_->hotkeys.push_back(Core::Hotkey{mods, vk, true, kOtherApplication, 0});
  return true;
}

void Desktop::foreign_unregister_hotkey(std::uint32_t fsModifiers, std::uint32_t vk) {
  std::lock_guard lock(core_->mu);
  const std::uint32_t mods = fsModifiers & ~MOD_NOREPEAT;
  std::erase_if(core_->hotkeys, [&](const Core::Hotkey& k) {
    return k.owner == kOtherApplication && k.modifiers == mods && k.vk == vk;
  });
}

// Installs the hook on a thread of its own, because a hook is called on the thread that installed
// it and needs a message loop there. result.get() waits for the outcome; after a failure the
// worker ends by itself and is joined on return.
HHOOK Desktop::foreign_hook(int idHook, HOOKPROC proc) {
  std::promise<std::pair<HHOOK, std::uint32_t>> installed;
  auto result = installed.get_future();
  std::jthread worker([this, idHook, proc = std::move(proc), &installed](std::stop_token) mutable {
    const HHOOK h = SetWindowsHookExW(idHook, std::move(proc), 0, 0);
    installed.set_value({h, GetCurrentThreadId()});
    if (h == 0) return;
    MSG msg;
    while (GetMessageW(&msg, 0, 0, 0) > 0) {
    }
    UnhookWindowsHookEx(h);
  });
  const auto [hhk, tid] = result.get();
  if (hhk == 0) return 0;
  std::lock_guard lock(core_->foreign_mu);
  core_->foreign_hooks[hhk] = Core::ForeignHook{tid, std::move(worker)};
  return hhk;
}

// The record is moved out under foreign_mu; after WM_QUIT ends the worker's loop, the jthread
// joins as hook goes out of scope, with the mutex released. It must not be called from that hook's
// own procedure, which would make the worker join itself.
void Desktop::remove_foreign_hook(HHOOK hhk) {
  Core::ForeignHook hook;
  {
    std::lock_guard lock(core_->foreign_mu);
    auto it = core_->foreign_hooks.find(hhk);
    if (it == core_->foreign_hooks.end()) return;
    hook = std::move(it->second);
    core_->foreign_hooks.erase(it);
  }
  PostThreadMessageW(hook.thread, WM_QUIT, 0, 0);
}

// Replaces the whole content in one step, as another application would, and refuses while anyone
// has the clipboard open or it is locked.
bool Desktop::other_set_clipboard(std::vector<ClipboardItem> items) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->clip_open_by != 0 || core_->clip_locked) return false;
    core_->clip = std::move(items);
    // Counts as one emptying plus one set per item, as EmptyClipboard and SetClipboardData do: two
    // items add 3.
    core_->clip_sequence += 1 + static_cast<std::uint32_t>(core_->clip.size());
    core_->clip_notice_pending = true;
  }
  core_->notify_clipboard();
  return true;
}

// Runs on whichever thread made the change, with mu released. An empty function turns the notices
// off.
void Desktop::set_clipboard_listener(std::function<void(std::uint32_t sequence)> listener) {
  std::lock_guard lock(core_->mu);
  core_->clip_listener = std::move(listener);
}

bool Desktop::other_set_clipboard_text(std::string_view utf8) {
  return other_set_clipboard({ClipboardItem{CF_UNICODETEXT, utf16le_from_utf8(utf8)}});
}

// Stops new opens, the windows' own copy and paste, and other_set_clipboard. A thread that already
// has the clipboard open keeps it.
void Desktop::lock_clipboard() {
  std::lock_guard lock(core_->mu);
  core_->clip_locked = true;
}

void Desktop::unlock_clipboard() {
  std::lock_guard lock(core_->mu);
  core_->clip_locked = false;
}

// Sets the number of coming opens that fail and replaces what was left of an earlier one; 0 turns
// it off.
void Desktop::fail_clipboard_opens(std::size_t n) {
  std::lock_guard lock(core_->mu);
  core_->clip_fail_opens = n;
}

std::vector<ClipboardItem> Desktop::clipboard_items() const {
  std::lock_guard lock(core_->mu);
  return core_->clip;
}

std::optional<std::string> Desktop::clipboard_text() const {
  std::lock_guard lock(core_->mu);
  for (const auto& i : core_->clip) {
    if (i.format == CF_UNICODETEXT && i.bytes) return utf8_from_utf16le(*i.bytes);
  }
  return std::nullopt;
}

std::uint64_t Desktop::clipboard_open_attempts() const {
  std::lock_guard lock(core_->mu);
  return core_->clip_open_attempts;
}

void Desktop::limit_next_send_input(std::uint32_t inserted) { limit_send_input(inserted, 0); }

void Desktop::limit_send_input(std::uint32_t inserted, std::size_t after_calls) {
  std::lock_guard lock(core_->mu);
  core_->send_limit = inserted;
  core_->send_limit_after = after_calls;
}

void Desktop::fail_hook_installs(std::size_t n) {
  std::lock_guard lock(core_->mu);
  core_->fail_hook_installs = n;
}

void Desktop::fail_timers(std::size_t n) {
  std::lock_guard lock(core_->mu);
  core_->fail_timers = n;
}

// Applies to hook calls that start waiting afterwards; a wait under way keeps the old limit.
void Desktop::set_hook_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(core_->mu);
  core_->hook_timeout = timeout;
}

std::vector<INPUT> Desktop::injected_inputs() const {
  std::lock_guard lock(core_->mu);
  return core_->injected;
}

std::uint64_t Desktop::process_opens() const {
  std::lock_guard lock(core_->mu);
  return core_->process_opens;
}

std::uint64_t Desktop::token_opens() const {
  std::lock_guard lock(core_->mu);
  return core_->token_opens;
}

std::size_t Desktop::open_handles() const {
  std::lock_guard lock(core_->mu);
  return core_->handles.size();
}

std::uint64_t Desktop::hook_timeouts() const {
  std::lock_guard lock(core_->mu);
  return core_->hook_timeouts;
}

// Hooks removed for being too slow, unhooked, or left by an ended thread are no longer in the
// list, so they are not counted.
std::size_t Desktop::installed_hooks(int idHook) const {
  std::lock_guard lock(core_->mu);
  return static_cast<std::size_t>(
      std::count_if(core_->hooks.begin(), core_->hooks.end(), [&](const auto& h) { return h->kind == idHook; }));
}

bool Desktop::has_queue(std::uint32_t thread_id) const {
  std::lock_guard lock(core_->mu);
  return core_->queues.contains(thread_id);
}

// Includes the hotkeys of other applications. The modifiers come without MOD_NOREPEAT.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Desktop::registered_hotkeys() const {
  std::lock_guard lock(core_->mu);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& hk : core_->hotkeys) out.emplace_back(hk.modifiers, hk.vk);
  return out;
}

}  // namespace quelby::host::win32
