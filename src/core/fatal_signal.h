#pragma once
// What the fatal-signal handler of core/panic.h runs in place of the panic
// hook once one is set: it must be async-signal-safe (write(2), no
// allocation, no locks), which the hook is not. Without one the hook runs,
// best effort.
namespace quelby::core {

using FatalSignalWriter = void (*)(int signal) noexcept;
void set_fatal_signal_writer(FatalSignalWriter writer) noexcept;
// "SIGSEGV" and the like; "unknown" for another signal. Async-signal-safe.
const char* fatal_signal_name(int signal) noexcept;

}  // namespace quelby::core
