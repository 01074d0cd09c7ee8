#pragma once
// One invocation as a command arm sees it: the shared state by type, the
// arguments by camelCase key, and the single answer.
//
// Argument errors use the shell's one wording, prefixed
// "invalid args `<key>` for command `<command>`: ". Conversions are strict:
// text only from JSON strings, booleans only from true/false, floating-point
// numbers from any JSON number, integers only from JSON integers within the
// type's width; lists element by element; records through the owning
// subsystem's from_json. A payload that repeats a member anywhere is
// refused whichever argument is asked for, the error naming the argument
// that holds the repeat.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/reply.h"
#include "core/result.h"
#include "core/thread.h"
#include "core/thread_group.h"
#include "host/shell.h"

namespace quelby::commands {

// Starts a command's thread; replaceable so tests can make creation fail.
using ThreadStarter = core::ThreadSpawner;

inline constexpr std::size_t kCommandThreadStack = 2 * 1024 * 1024;

// The threads the commands started (2 MiB stacks): finished ones are reaped
// as new ones start, the rest are stopped with a bound when the owner goes.
class CommandThreads : public core::ThreadGroup {
public:
  explicit CommandThreads(ThreadStarter starter = {},
                          std::chrono::milliseconds join_deadline = std::chrono::milliseconds(5000));
};

class CommandCall {
public:
  CommandCall(host::Invocation invocation, std::shared_ptr<CommandThreads> threads);
  ~CommandCall();
  CommandCall(CommandCall&&) noexcept;
  CommandCall& operator=(CommandCall&&) noexcept;
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  const std::string& command() const;
  const host::AppHandle& app() const;
  const host::InvokePayload& payload() const;

  // The managed state of type T, or the error naming parameter `state`.
  template <class T>
  core::Result<std::shared_ptr<T>> state() const {
    auto s = app().template state<T>();
    if (!s) return core::fail(state_error());
    return s;
  }

  template <class T>
  core::Result<T> arg(std::string_view key) const {
    auto v = lookup(key, true);
    if (!v) return core::fail(std::move(v.error()));
    return convert<T>(**v, key);
  }

  // Missing, null or a payload that is not an object: absent.
  template <class T>
  core::Result<std::optional<T>> opt_arg(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v) return core::fail(std::move(v.error()));
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>();
    auto c = convert<T>(**v, key);
    if (!c) return core::fail(std::move(c.error()));
    return std::optional<T>(std::move(*c));
  }

  // The answers; the first one counts.
  template <class T>
  void resolve(const T& value) {
    auto text = encode_reply(value);
    if (!text) return reject(text.error());
    resolve_json(std::move(*text));
  }
  void resolve_null() { resolve_json("null"); }
  void resolve_json(std::string json_text);
  void reject(std::string text);
  // Only the outermost message: no cause chain.
  void reject(const core::Error& error) { reject(error.message); }
  template <class T>
  void answer(const core::Result<T>& result) {
    if (!result) return reject(result.error());
    if constexpr (std::is_void_v<T>) {
      resolve_null();
    } else {
      resolve(*result);
    }
  }
  bool answered() const;
  // For the dispatcher: rejects unless answered already, silently.
  bool try_reject(std::string text);
  // The call's responder, for code that must still answer after the call
  // itself is gone (an arm that threw).
  std::shared_ptr<host::InvokeResponder> share_responder() const { return responder_; }

  // Starts the command's thread (2 MiB stack; named "cmd-<command>", cut to
  // the system's limit, unless `name` is given). When the system refuses,
  // answers the call with `failure_prefix` (default "failed to start a thread
  // for <command>: ") followed by the system's error, and returns that
  // error; the body does not run.
  core::Status start_thread(std::move_only_function<void(std::stop_token)> body, std::optional<std::string> name = {},
                            std::optional<std::string> failure_prefix = {});
  // For bodies too short to care about shutdown.
  core::Status start_thread(std::move_only_function<void()> body, std::optional<std::string> name = {}) {
    return start_thread([body = std::move(body)](std::stop_token) mutable { body(); }, std::move(name));
  }

  // Shared by the argument conversions; public for the tests' sake.
  core::Error arg_error(std::string_view key, std::string_view reason) const;

private:
  struct Parsed;
  std::unique_ptr<Parsed> parse_payload() const;
  core::Error state_error() const;
  // nullptr: no such member (optional lookups only).
  core::Result<const nlohmann::json*> lookup(std::string_view key, bool required) const;

  template <class T>
  struct is_vector : std::false_type {};
  template <class U, class A>
  struct is_vector<std::vector<U, A>> : std::true_type {};
  template <class T>
  struct is_optional : std::false_type {};
  template <class U>
  struct is_optional<std::optional<U>> : std::true_type {};

  static std::string kind_name(const nlohmann::json& v);
  static std::string reader_reason(const std::exception& e);

  template <class T>
  core::Result<T> convert(const nlohmann::json& v, std::string_view key) const {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return core::fail(arg_error(key, "expected a string, got " + kind_name(v)));
      return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return core::fail(arg_error(key, "expected a boolean, got " + kind_name(v)));
      return v.get<bool>();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return core::fail(arg_error(key, "expected a number, got " + kind_name(v)));
      const double d = v.get<double>();
      if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
        return core::fail(arg_error(key, "number " + v.dump() + " is out of range"));
      }
      return static_cast<T>(d);
    } else if constexpr (std::is_integral_v<T>) {
      if (!v.is_number_integer()) return core::fail(arg_error(key, "expected an integer, got " + kind_name(v)));
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return core::fail(arg_error(key, "integer " + v.dump() + " is out of range"));
        }
        return static_cast<T>(u);
      }
      const auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return core::fail(arg_error(key, "integer " + v.dump() + " is out of range"));
        }
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return core::fail(arg_error(key, "integer " + v.dump() + " is out of range"));
        }
      }
      return static_cast<T>(i);
    } else if constexpr (is_optional<T>::value) {
      if (v.is_null()) return T();
      auto inner = convert<typename T::value_type>(v, key);
      if (!inner) return core::fail(std::move(inner.error()));
      return T(std::move(*inner));
    } else if constexpr (is_vector<T>::value) {
      if (!v.is_array()) return core::fail(arg_error(key, "expected an array, got " + kind_name(v)));
      T out;
      out.reserve(v.size());
      for (const auto& item : v) {
        auto one = convert<typename T::value_type>(item, key);
        if (!one) return core::fail(std::move(one.error()));
        out.push_back(std::move(*one));
      }
      return out;
    } else {
      try {
        return v.get<T>();
      } catch (const std::exception& e) {
        return core::fail(arg_error(key, reader_reason(e)));
      }
    }
  }

  mutable std::unique_ptr<Parsed> parsed_;
  host::Invocation invocation_;
  std::shared_ptr<host::InvokeResponder> responder_;
  std::shared_ptr<CommandThreads> threads_;
};

}  // namespace quelby::commands
