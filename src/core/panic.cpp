#include "core/panic.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "core/fatal_signal.h"
#include "core/thread.h"

namespace quelby::core {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// Never destroyed: a panic during static destruction still finds a hook.
std::shared_ptr<const PanicHook>& hook_slot() {
  static auto* slot = new std::shared_ptr<const PanicHook>(std::make_shared<const PanicHook>(default_panic_hook));
  return *slot;
}

// Set by the first panic that ends the process, so that the abort or signal
// that may follow it does not report the same crash twice.
std::atomic<bool> g_process_ending{false};

void write_all_stderr(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::shared_ptr<const PanicHook> current_hook(bool from_signal) {
  auto& m = hook_mutex();
  if (from_signal) {
    // The signal may have interrupted a thread that holds the lock.
    if (!m.try_lock()) return nullptr;
    std::lock_guard lock(m, std::adopt_lock);
    return hook_slot();
  }
  std::lock_guard lock(m);
  return hook_slot();
}

void run_hook_impl(const PanicInfo& info, bool from_signal) noexcept {
  try {
    auto hook = current_hook(from_signal);
    if (hook && *hook) {
      (*hook)(info);
    } else {
      default_panic_hook(info);
    }
  } catch (...) {
    // A failing hook must not turn one panic into another.
  }
}

[[noreturn]] void terminate_handler() {
  if (!g_process_ending.exchange(true)) {
    PanicInfo info;
    if (std::current_exception()) info = panic_info_from_current_exception();
    run_hook_impl(info, false);
  }
  std::_Exit(kPanicExitCode);
}

std::atomic<FatalSignalWriter> g_signal_writer{nullptr};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "unknown";
  }
}

void fatal_signal_handler(int sig) {
  // The writer is async-signal-safe; the hook is not, so it runs only when
  // no writer is set (best effort: the process is lost anyway).
  if (!g_process_ending.exchange(true)) {
    if (FatalSignalWriter writer = g_signal_writer.load()) {
      writer(sig);
    } else {
      PanicInfo info{std::string("fatal signal ") + signal_name(sig)};
      run_hook_impl(info, true);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

}  // namespace

void panic(std::string message) { throw Panic(std::move(message)); }

void set_fatal_signal_writer(FatalSignalWriter writer) noexcept { g_signal_writer.store(writer); }

const char* fatal_signal_name(int signal) noexcept { return signal_name(signal); }

PanicHook set_panic_hook(PanicHook hook) {
  if (!hook) hook = default_panic_hook;
  auto next = std::make_shared<const PanicHook>(std::move(hook));
  std::shared_ptr<const PanicHook> prev;
  {
    std::lock_guard lock(hook_mutex());
    prev = std::exchange(hook_slot(), std::move(next));
  }
  return prev ? *prev : PanicHook(default_panic_hook);
}

void wrap_panic_hook(const std::function<PanicHook(PanicHook previous)>& make) {
  std::lock_guard lock(hook_mutex());
  auto& slot = hook_slot();
  PanicHook prev = slot ? *slot : PanicHook(default_panic_hook);
  PanicHook next = make(std::move(prev));
  if (!next) next = default_panic_hook;
  slot = std::make_shared<const PanicHook>(std::move(next));
}

void default_panic_hook(const PanicInfo& info) {
  std::string line = "thread '" + current_thread_name() + "' panicked: " +
                     (info.payload ? *info.payload : std::string("<non-string panic payload>")) + "\n";
  write_all_stderr(line);
}

void run_panic_hook(const PanicInfo& info) noexcept { run_hook_impl(info, false); }

PanicInfo panic_info_from_current_exception() {
  auto ex = std::current_exception();
  if (!ex) return {};
  try {
    std::rethrow_exception(ex);
  } catch (const Panic& p) {
    return {p.message()};
  } catch (const std::exception& e) {
    return {std::string(e.what())};
  } catch (const std::string& s) {
    return {s};
  } catch (const char* s) {
    return {s ? std::optional<std::string>(s) : std::nullopt};
  } catch (...) {
    return {};
  }
}

std::string describe_current_exception(std::string_view unknown) {
  auto info = panic_info_from_current_exception();
  return info.payload ? std::move(*info.payload) : std::string(unknown);
}

bool run_guarded(const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (...) {
    PanicInfo info;
    try {
      info = panic_info_from_current_exception();
    } catch (...) {
    }
    run_panic_hook(info);
    return false;
  }
}

void install_panic_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate(terminate_handler);

    // An alternate stack lets the handler run after a stack overflow on the
    // main thread; keep one that is already there (sanitizers set their own).
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
      static constexpr std::size_t kAltStackSize = 64 * 1024;
      stack_t alt{};
      alt.ss_sp = new char[kAltStackSize];  // lives for the process
      alt.ss_size = kAltStackSize;
      ::sigaltstack(&alt, nullptr);
    }

    struct sigaction sa{};
    sa.sa_handler = fatal_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_NODEFER | SA_RESETHAND;
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
  });
}

}  // namespace quelby::core
