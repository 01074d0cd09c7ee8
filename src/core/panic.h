#pragma once
// A panic is an unrecoverable internal error. What counts as one:
//   - core::panic(msg), which throws core::Panic;
//   - any exception escaping a thread body run by spawn_named or a Worker;
//   - std::terminate (uncaught exception on the main thread, noexcept breach...);
//   - the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (best effort).
// Every one of them runs the one installed panic hook. A panic inside a guarded
// thread ends that thread only; the others end the process.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::core {

struct PanicInfo {
  std::optional<std::string> payload;  // nullopt: the payload was not a string
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Exit status of a process ended by a panic.
inline constexpr int kPanicExitCode = 101;

// Deliberately not a std::exception, so `catch (const std::exception&)`
// blocks on the way up do not swallow a panic.
class Panic {
public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

// Installs `hook` and answers the one it replaces (the default hook at first).
// An empty hook restores the default.
PanicHook set_panic_hook(PanicHook hook);

// Replaces the hook by make(previous) in one step, so a hook that wraps the
// previous one never misses a panic that happens in between.
void wrap_panic_hook(const std::function<PanicHook(PanicHook previous)>& make);

// The hook that is installed before anything else: it writes
// "thread '<name>' panicked: <payload>" to standard error.
void default_panic_hook(const PanicInfo& info);

// Runs the installed hook. Never throws: an exception from a hook is dropped.
void run_panic_hook(const PanicInfo& info) noexcept;

// The payload of the exception currently being handled (call inside a catch
// block or a terminate handler).
PanicInfo panic_info_from_current_exception();

// The text of the exception being handled, or `unknown` when it carries no
// text (call inside a catch block).
std::string describe_current_exception(std::string_view unknown = "unknown exception");

// Runs fn; an escaping exception runs the hook and is then dropped.
// Answers false when fn panicked.
bool run_guarded(const std::function<void()>& fn) noexcept;

// Installs the std::terminate handler and the fatal-signal handlers that route
// into the hook. Idempotent; start-up calls it once.
void install_panic_handlers();

}  // namespace quelby::core
