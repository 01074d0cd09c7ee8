#pragma once
// Named threads whose bodies run under the panic guard.
#include <concepts>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/panic.h"
#include "core/result.h"

namespace quelby::core {

// Names the calling thread; names longer than 15 bytes are cut (the kernel
// limit), never at a UTF-8 continuation byte.
void set_thread_name(std::string_view name);

// The calling thread's name as the kernel knows it.
std::string current_thread_name();

// Starts a named std::jthread. fn takes either a std::stop_token or nothing.
// An exception escaping fn runs the panic hook and ends only that thread.
// Failure to create the thread answers an error value.
template <class Fn>
Result<std::jthread> try_spawn_named(std::string name, Fn&& fn) {
  try {
    return std::jthread([name = std::move(name), fn = std::forward<Fn>(fn)](std::stop_token stop) mutable {
      set_thread_name(name);
      run_guarded([&] {
        if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
          fn(std::move(stop));
        } else {
          fn();
        }
      });
    });
  } catch (const std::system_error& e) {
    return fail(ErrorKind::Unavailable, std::string("failed to spawn thread: ") + e.what());
  }
}

// As try_spawn_named; a failure to create the thread is a panic
// "failed to spawn thread".
template <class Fn>
std::jthread spawn_named(std::string name, Fn&& fn) {
  auto t = try_spawn_named(std::move(name), std::forward<Fn>(fn));
  if (!t) panic("failed to spawn thread");
  return std::move(*t);
}

}  // namespace quelby::core
