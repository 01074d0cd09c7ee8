/*
 * Arms are registered by command name, kept by arm slot, then moved into a dispatcher whose
 * handler routes each invocation to its arm. The row's mode and the arm's registered cost together
 * decide where the arm runs: in an async task, on a command thread of its own, or on the
 * delivering thread. Whichever is chosen, run_arm makes the call and turns an exception into a
 * rejection. Registration has to be complete before the dispatcher is created, because tasks and
 * threads hold references into its arm list and rely on that list not changing.
 */
#include "commands/dispatch.h"

#include <utility>

#include "core/log.h"
#include "core/panic.h"
#include "host/async_runtime.h"

namespace quelby::commands {

namespace {

constexpr std::string_view kDispatchLog = "quelby_lib::commands::dispatch";

}  // namespace

// ---- ArmRegistry ----

ArmRegistry::ArmRegistry()
    : arms_(kCommandCount), cost_(kCommandCount, ArmCost::MayBlock), source_(kCommandCount) {}

core::Status ArmRegistry::add(std::string_view name, Arm arm, ArmCost cost, std::source_location where) {
  auto index = command_index(name);
  if (!index) return core::fail(core::ErrorKind::NotFound, "no command named " + std::string(name));
  // A plain arm would do its work on the delivering thread, so a thread-started command has to
  // come through add_thread, whose adapter starts the job.
  if (command_rows()[*index].mode == Mode::Thread) {
    return core::fail(core::ErrorKind::Invalid,
                      "command " + std::string(name) + " is thread-started: its arm hands over a job (add_thread)");
  }
  return put(name, *index, std::move(arm), cost, where);
}

core::Status ArmRegistry::add_thread(std::string_view name, ThreadArm arm, std::source_location where) {
  auto index = command_index(name);
  if (!index) return core::fail(core::ErrorKind::NotFound, "no command named " + std::string(name));
  if (command_rows()[*index].mode != Mode::Thread) {
    return core::fail(core::ErrorKind::Invalid, "command " + std::string(name) + " is not thread-started");
  }
  // Checked before wrapping: the adapter below is never empty, so put would accept it and the
  // missing arm would only show when the command is invoked.
  if (!arm) return core::fail(core::ErrorKind::Invalid, "an empty arm for command " + std::string(name));
  // Only this adapter answers; the work itself runs on the job's thread.
  Arm adapter = [arm = std::move(arm)](CommandCall call) {
    // The arm sees the call as const and the adapter keeps it, so the answer is still to be given
    // here once the job is known.
    auto job = arm(std::as_const(call));
    if (!job) return call.reject(job.error());
    if (job->body) {
      auto started = call.start_thread(std::move(job->body), std::move(job->thread_name), std::move(job->failure_prefix));
      if (!started) {
        // With no thread the job will never run, so the arm's inline work is undone, and returning
        // here keeps the null answer for jobs that did start.
        if (job->not_started) job->not_started();
        return;
      }
    }
    // Reached with the thread started, or with an empty body, where the arm found nothing to do
    // and no thread is needed.
    call.resolve_null();
  };
  // The cost is fixed because the adapter itself runs on the delivering thread; runs_on_caller
  // still answers false for these commands, as it looks at the mode before the cost.
  return put(name, *index, std::move(adapter), ArmCost::MayBlock, where);
}

core::Status ArmRegistry::put(std::string_view name, std::uint16_t index, Arm arm, ArmCost cost,
                                std::source_location where) {
  if (!arm) return core::fail(core::ErrorKind::Invalid, "an empty arm for command " + std::string(name));
  // Names that share an arm map to one slot, so registering the second of them finds the slot
  // taken and is refused like a repeated name.
  Arm& slot = arms_[arm_slot(index)];
  if (slot) return core::fail(core::ErrorKind::Invalid, "command " + std::string(name) + " already has an arm");
  slot = std::move(arm);
  cost_[arm_slot(index)] = cost;
  source_[arm_slot(index)] = where.file_name();
  return core::ok();
}

std::string_view ArmRegistry::arm_source(std::string_view name) const {
  auto index = command_index(name);
  if (!index || !arms_[arm_slot(*index)]) return {};
  return source_[arm_slot(*index)];
}

bool ArmRegistry::has_arm(std::string_view name) const {
  auto index = command_index(name);
  return index && static_cast<bool>(arms_[arm_slot(*index)]);
}

std::vector<std::string_view> ArmRegistry::unarmed() const {
  std::vector<std::string_view> out;
  const auto rows = command_rows();
  for (std::uint16_t i = 0; i < rows.size(); ++i) {
    // Looking through the slot lists both names of a shared arm when that arm is missing, not just
    // the one whose row holds the slot.
    if (!arms_[arm_slot(i)]) out.push_back(rows[i].name);
  }
  return out;
}

std::vector<std::string_view> ArmRegistry::armed() const {
  std::vector<std::string_view> out;
  const auto rows = command_rows();
  for (std::uint16_t i = 0; i < rows.size(); ++i) {
    if (arms_[arm_slot(i)]) out.push_back(rows[i].name);
  }
  return out;
}

// ---- Dispatcher ----

Dispatcher::Dispatcher(ArmRegistry arms, DispatcherOptions options)
    : arms_(std::move(arms.arms_)),
      cost_(std::move(arms.cost_)),
      threads_(std::make_shared<CommandThreads>(std::move(options.start_thread), options.thread_join_deadline)) {}

std::shared_ptr<Dispatcher> Dispatcher::create(ArmRegistry arms, DispatcherOptions options) {
  // The constructor is private, which rules out make_shared. Ownership by a shared_ptr is
  // required, since shared_from_this is used for the handler, tasks and command threads.
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(arms), std::move(options)));
}

Dispatcher::~Dispatcher() = default;

host::InvokeHandler Dispatcher::handler() {
  auto self = shared_from_this();
  return [self](host::Invocation& invocation) { return self->invoke_handler_dispatch(invocation); };
}

std::size_t Dispatcher::running_threads() const { return threads_->running(); }

bool Dispatcher::answers_at_once(std::string_view command) const { return !runs_on_caller(command); }

bool Dispatcher::runs_on_caller(std::string_view command) const {
  const auto index = command_index(command);
  if (!index) return false;
  const std::uint16_t slot = arm_slot(*index);
  if (!arms_[slot]) return false;
  // The mode decides first: an async command registered with the default cost MayBlock still gives
  // false, because its arm runs in a task.
  switch (command_rows()[*index].mode) {
    case Mode::Async:
    case Mode::Thread:
      return false;
    case Mode::Inline:
    case Mode::InlineFollowUp:
      break;
  }
  return cost_[slot] == ArmCost::MayBlock;
}

void Dispatcher::run_arm(const Arm& arm, CommandCall call) const {
  // Kept apart from the call so that an arm that throws is still answered,
  // with its exception's text, once the call itself is gone.
  auto responder = call.share_responder();
  // Copied before the call is moved into the arm, as both messages below need the name afterwards.
  const std::string command = call.command();
  try {
    arm(std::move(call));
  } catch (...) {
    const std::string what = core::describe_current_exception(host::kUnknownTaskFailure);
    core::log::error(kDispatchLog, "[commands] command {} failed: {}", command, what);
    responder->try_reject("command " + command + " failed: " + what);
  }
}

void Dispatcher::run_arm_on_thread(const Arm& arm, CommandCall call) {
  // Taken before the call moves into the thread's function; if the thread is refused, this is what
  // is left to answer with.
  auto responder = call.share_responder();
  std::string name = "cmd-" + call.command();  // cut to the kernel's limit when named
  const std::string command = call.command();
  // The arm is frozen with the dispatcher, which the thread keeps alive.
  auto started = threads_->try_start(std::move(name), [self = shared_from_this(), &arm, call = std::move(call)](
                                                          std::stop_token) mutable { self->run_arm(arm, std::move(call)); });
  if (!started) responder->try_reject("failed to start a thread for " + command + ": " + started.error().message);
}

bool Dispatcher::invoke_handler_dispatch(host::Invocation& invocation) {
  const auto index = command_index(invocation.command);
  // Returning before the invocation is moved from leaves it intact for the shell to reject.
  if (!index) return false;
  const CommandRow& row = command_rows()[*index];
  // From here the call owns the invocation, so the name is read through call.command() and no
  // longer from the invocation.
  CommandCall call(std::move(invocation), threads_);
  const Arm& arm = arms_[arm_slot(*index)];
  if (!arm) {
    call.reject("command " + call.command() + " is not available in this build");
    return true;
  }
  if (row.mode != Mode::Async) {
    // Only arms registered as Waits leave the delivering thread here. Thread-started commands also
    // take the else branch: their adapter runs inline and starts the job's thread itself.
    if (cost_[arm_slot(*index)] == ArmCost::Waits) {
      run_arm_on_thread(arm, std::move(call));
    } else {
      run_arm(arm, std::move(call));
    }
    return true;
  }
  // The whole arm, argument decoding included, runs in the task. The arm is
  // frozen with the dispatcher, which the task keeps alive.
  auto self = shared_from_this();
  const std::string name = call.command();
  const bool spawned = call.app().runtime().spawn(
      [self, &arm, call = std::move(call)]() mutable { self->run_arm(arm, std::move(call)); });
  // A refused task was dropped with the call, whose responder then answered.
  if (!spawned) core::log::warn(kDispatchLog, "[commands] the async runtime refused command {}", name);
  return true;
}

}  // namespace quelby::commands
