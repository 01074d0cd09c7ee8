#include "input/hook_thread.h"

#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/thread_group.h"

namespace quelby::input {

namespace w = host::win32;

namespace {
constexpr std::string_view kHookThreadLog = "quelby::input";
}

struct HookThread::Shared {
  Shared(std::shared_ptr<w::Desktop> d, int k, Lines l)
      : desktop(std::move(d)), kind(k), lines(std::move(l)),
        threads(group_options()) {}

  static core::ThreadGroupOptions group_options() {
    core::ThreadGroupOptions o;
    o.log_target = std::string(kHookThreadLog);
    return o;
  }

  std::shared_ptr<w::Desktop> desktop;
  int kind;
  Lines lines;
  mutable std::mutex mutex;
  w::HHOOK hook = 0;
  std::uint32_t thread_id = 0;
  bool starting = false;
  bool shut_down = false;
  // Bumped by every start and take-down: a thread that lost the race with a
  // take-down removes its own hook instead of storing it.
  std::uint64_t generation = 0;
  core::ThreadGroup threads;

  void run(std::uint64_t my_generation, w::HOOKPROC proc) {
    const w::HHOOK h = desktop->SetWindowsHookExW(kind, std::move(proc), 0, 0);
    if (h == 0 || h == w::INVALID_HANDLE_VALUE) {
      const auto error = desktop->GetLastError();
      {
        std::lock_guard lock(mutex);
        if (generation == my_generation) starting = false;
      }
      core::log::error(kHookThreadLog, "{}{}", lines.failed_prefix, error);
      return;
    }
    {
      std::lock_guard lock(mutex);
      if (generation != my_generation) {
        desktop->UnhookWindowsHookEx(h);
        return;
      }
      hook = h;
      thread_id = desktop->GetCurrentThreadId();
      starting = false;
    }
    core::log::info(kHookThreadLog, "{}", lines.installed);
    w::MSG msg;
    while (desktop->GetMessageW(&msg, 0, 0, 0) > 0) {
    }
    desktop->UnhookWindowsHookEx(h);
    std::lock_guard lock(mutex);
    // A newer thread's hook stays.
    if (hook == h) {
      hook = 0;
      thread_id = 0;
    }
  }
};

HookThread::HookThread(std::shared_ptr<w::Desktop> desktop, int hook_kind, Lines lines)
    : shared_(std::make_shared<Shared>(std::move(desktop), hook_kind, std::move(lines))) {}

HookThread::~HookThread() { shutdown(); }

bool HookThread::ensure_installed(w::HOOKPROC proc) {
  auto& s = *shared_;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(s.mutex);
    if (s.shut_down || s.hook != 0 || s.starting) return false;
    s.starting = true;
    gen = ++s.generation;
  }
  auto started = s.threads.try_start(s.lines.thread_name, [shared = shared_, gen, proc = std::move(proc)](
                                                               std::stop_token) mutable {
    shared->run(gen, std::move(proc));
  });
  if (!started) {
    std::lock_guard lock(s.mutex);
    if (s.generation == gen) s.starting = false;
  }
  return true;
}

bool HookThread::take_down() {
  auto& s = *shared_;
  w::HHOOK h = 0;
  std::uint32_t tid = 0;
  {
    std::lock_guard lock(s.mutex);
    ++s.generation;
    s.starting = false;
    h = std::exchange(s.hook, 0);
    tid = std::exchange(s.thread_id, 0);
  }
  if (h != 0) s.desktop->UnhookWindowsHookEx(h);
  if (tid != 0) s.desktop->PostThreadMessageW(tid, w::WM_QUIT, 0, 0);
  return h != 0;
}

bool HookThread::installed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->hook != 0;
}

void HookThread::shutdown() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->shut_down) return;
    shared_->shut_down = true;
  }
  take_down();
  // A thread still starting ends once it sees the bumped generation.
  shared_->threads.stop_all();
}

}  // namespace quelby::input
