#pragma once
// The command dispatcher: recognises a name among the table's, moves the
// invocation into that command's arm and runs it in the row's mode. Every
// recognised invocation is answered exactly once, also when the arm throws,
// has no arm in this build, or its task is dropped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_call.h"
#include "commands/command_table.h"
#include "core/result.h"
#include "host/shell.h"

namespace quelby::commands {

using Arm = std::function<void(CommandCall)>;

// What a thread-started command hands the dispatcher once its arguments are
// decoded and its inline checks passed.
struct ThreadJob {
  // Runs on a job thread of its own (2 MiB stack, joined or reaped at
  // shutdown); the call is answered null once it started. Empty: answered
  // null and no thread starts (the arm found nothing left to do).
  core::ThreadBody body;
  std::optional<std::string> thread_name;     // unset: "cmd-<command>"
  std::optional<std::string> failure_prefix;  // unset: "failed to start a thread for <command>: "
  // Undoes the arm's inline work when the system refuses the thread.
  std::move_only_function<void()> not_started;
};

// A thread-started command's arm: decodes its arguments and does its short
// inline work on the delivering thread, then hands over the job. It cannot
// answer the call itself, so it cannot hold the caller while the work runs:
// the dispatcher answers its error, or null once the job's thread started.
using ThreadArm = std::function<core::Result<ThreadJob>(const CommandCall&)>;

// What an inline arm waits on. MayBlock: files, devices, locks held briefly;
// it runs on the delivering thread. Quick: it answers from memory at once
// and may run on a server's I/O thread. Waits: the network or a child
// process, for as long as they take; it runs on a command thread of its
// own, so the delivering thread (one of the bridge's few handler threads)
// is free at once and the answer follows when the arm gives it.
enum class ArmCost : std::uint8_t { MayBlock, Quick, Waits };

// The arms, filled at start-up by each subsystem's register function, then
// handed to the Dispatcher, which freezes them.
class ArmRegistry {
public:
  ArmRegistry();
  // Refuses a name that is not a command, a second arm for a command (names
  // that share an arm count as one) and a thread-started command.
  // `where` records the registering source file, so the command reference
  // can be checked against the folder each arm lives in.
  core::Status add(std::string_view name, Arm arm, ArmCost cost = ArmCost::MayBlock,
                   std::source_location where = std::source_location::current());
  // The arm of a thread-started command; refuses every other command.
  core::Status add_thread(std::string_view name, ThreadArm arm,
                          std::source_location where = std::source_location::current());
  bool has_arm(std::string_view name) const;
  // The source file that registered the command's arm; empty without an arm.
  std::string_view arm_source(std::string_view name) const;
  // Recognised commands without an arm, in table order.
  std::vector<std::string_view> unarmed() const;
  // Commands with an arm, in table order.
  std::vector<std::string_view> armed() const;

private:
  friend class Dispatcher;
  core::Status put(std::string_view name, std::uint16_t index, Arm arm, ArmCost cost,
                   std::source_location where);
  std::vector<Arm> arms_;  // by arm slot
  std::vector<ArmCost> cost_;  // by arm slot
  std::vector<std::string_view> source_;  // by arm slot
};

// The arm shared by `is_dev_channel` and `is_internal_overlay_layout`.
void register_shell_arms(ArmRegistry& registry);

struct DispatcherOptions {
  // Unset: core::try_spawn_with_stack.
  ThreadStarter start_thread;
  // Bound on joining the commands' threads when the dispatcher goes.
  std::chrono::milliseconds thread_join_deadline{5000};
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
  static std::shared_ptr<Dispatcher> create(ArmRegistry arms, DispatcherOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when the name is a command: the invocation has then been moved into
  // its arm. False: untouched, for the shell to reject.
  bool invoke_handler_dispatch(host::Invocation& invocation);

  // The shell's handler; it keeps this dispatcher alive.
  host::InvokeHandler handler();

  // True when invoking `command` returns at once: an unknown name or one
  // without an arm (rejected at once), an asynchronous or thread-started
  // command, or an inline arm registered as quick or as one that waits.
  bool answers_at_once(std::string_view command) const;
  // True when invoking `command` runs its arm on the calling thread and may
  // block it a while: an inline arm registered as MayBlock.
  bool runs_on_caller(std::string_view command) const;

  std::size_t running_threads() const;

private:
  Dispatcher(ArmRegistry arms, DispatcherOptions options);
  void run_arm(const Arm& arm, CommandCall call) const;
  void run_arm_on_thread(const Arm& arm, CommandCall call);
  std::vector<Arm> arms_;
  std::vector<ArmCost> cost_;
  std::shared_ptr<CommandThreads> threads_;
};

}  // namespace quelby::commands
