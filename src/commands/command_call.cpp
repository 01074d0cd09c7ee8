#include "commands/command_call.h"

#include <limits>
#include <optional>
#include <utility>

#include "core/json_strict.h"
#include "core/log.h"

namespace quelby::commands {

namespace {
constexpr std::string_view kCommandCallLog = "quelby_lib::commands";
// The kernel keeps 15 bytes of a thread name.
constexpr std::size_t kThreadNameMax = 15;
}  // namespace

// ---- CommandThreads ----

namespace {
core::ThreadGroupOptions command_thread_options(ThreadStarter starter, std::chrono::milliseconds join_deadline) {
  core::ThreadGroupOptions o;
  o.stack_bytes = kCommandThreadStack;
  o.spawner = std::move(starter);
  o.stop_deadline = join_deadline;
  o.log_target = std::string(kCommandCallLog);
  o.names_kept = 0;  // nobody asks, and the group lives as long as the process
  return o;
}
}  // namespace

CommandThreads::CommandThreads(ThreadStarter starter, std::chrono::milliseconds join_deadline)
    : ThreadGroup(command_thread_options(std::move(starter), join_deadline)) {}

// ---- CommandCall ----

struct CommandCall::Parsed {
  bool valid = false;  // the payload parsed as JSON
  nlohmann::json value;
  // The refusal of a member the payload repeats: every lookup answers it.
  std::optional<core::Error> repeated;
};

namespace {

// The argument a JSON pointer lies in: its first token, unescaped.
std::string argument_of(std::string_view pointer, std::string_view key) {
  if (pointer.empty()) return std::string(key);
  pointer.remove_prefix(1);
  std::string out;
  for (std::size_t i = 0; i < pointer.size() && pointer[i] != '/'; ++i) {
    if (pointer[i] == '~' && i + 1 < pointer.size()) {
      out.push_back(pointer[i + 1] == '1' ? '/' : '~');
      ++i;
    } else {
      out.push_back(pointer[i]);
    }
  }
  return out;
}

}  // namespace

CommandCall::CommandCall(host::Invocation invocation, std::shared_ptr<CommandThreads> threads)
    : invocation_(std::move(invocation)),
      responder_(std::make_shared<host::InvokeResponder>(std::move(invocation_.responder))),
      threads_(std::move(threads)) {}

CommandCall::~CommandCall() = default;
CommandCall::CommandCall(CommandCall&&) noexcept = default;
CommandCall& CommandCall::operator=(CommandCall&&) noexcept = default;

const std::string& CommandCall::command() const { return invocation_.command; }
const host::AppHandle& CommandCall::app() const { return invocation_.app; }
const host::InvokePayload& CommandCall::payload() const { return invocation_.payload; }

core::Error CommandCall::arg_error(std::string_view key, std::string_view reason) const {
  return core::Error(core::ErrorKind::Invalid, "invalid args `" + std::string(key) + "` for command `" +
                                                   invocation_.command + "`: " + std::string(reason));
}

core::Error CommandCall::state_error() const {
  return arg_error("state", "the state is not managed; it must be registered with the shell before the command runs");
}

core::Result<const nlohmann::json*> CommandCall::lookup(std::string_view key, bool required) const {
  if (invocation_.payload.raw) {
    return core::fail(arg_error(key, "command " + invocation_.command + " expected a value for key " +
                                         std::string(key) + " but got a byte payload"));
  }
  if (!parsed_) parsed_ = parse_payload();
  if (parsed_->repeated) return core::fail(*parsed_->repeated);
  const nlohmann::json* found = nullptr;
  if (parsed_->valid && parsed_->value.is_object()) {
    auto it = parsed_->value.find(key);
    if (it != parsed_->value.end()) found = &*it;
  }
  if (!found && required) {
    return core::fail(arg_error(key, "command " + invocation_.command + " missing required key " + std::string(key)));
  }
  return found;
}

std::unique_ptr<CommandCall::Parsed> CommandCall::parse_payload() const {
  auto out = std::make_unique<Parsed>();
  // The strict reader, only for its refusal of a repeated member: a record
  // that names one field twice is refused here as on disk, not read as
  // whichever came last. Its other limits are the tolerant parse's.
  std::optional<std::string> argument;
  core::StrictJsonLimits limits;
  limits.max_depth = core::kMaxJsonDepth;
  limits.max_bytes = std::numeric_limits<std::size_t>::max();
  limits.wide_integers_as_floats = true;
  limits.allow_duplicate = [&argument](std::string_view pointer, std::string_view key) {
    if (!argument) argument = argument_of(pointer, key);
    return false;
  };
  auto strict = core::parse_strict_plain(invocation_.payload.data, limits);
  if (strict) {
    out->value = std::move(*strict);
    out->valid = true;
  } else if (argument) {
    out->repeated = arg_error(*argument, strict.error().message);
  } else {
    out->value = core::parse_plain_or_discarded(invocation_.payload.data);
    out->valid = !out->value.is_discarded();
  }
  return out;
}

std::string CommandCall::kind_name(const nlohmann::json& v) {
  if (v.is_number_float()) return "a floating-point number " + v.dump();
  if (v.is_number_unsigned() || v.is_number_integer()) return "an integer " + v.dump();
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "null";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return v.type_name();
}

std::string CommandCall::reader_reason(const std::exception& e) {
  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

void CommandCall::resolve_json(std::string json_text) { responder_->resolve(std::move(json_text)); }

void CommandCall::reject(std::string text) { responder_->reject(std::move(text)); }

bool CommandCall::answered() const { return responder_->answered(); }

bool CommandCall::try_reject(std::string text) { return responder_->try_reject(std::move(text)); }

core::Status CommandCall::start_thread(std::move_only_function<void(std::stop_token)> body,
                                       std::optional<std::string> name, std::optional<std::string> failure_prefix) {
  std::string thread_name = name ? std::move(*name) : "cmd-" + invocation_.command;
  if (thread_name.size() > kThreadNameMax) thread_name.resize(kThreadNameMax);
  core::Status started = threads_ ? threads_->try_start(std::move(thread_name), std::move(body))
                                  : core::fail(core::ErrorKind::Unavailable, "no thread owner");
  if (!started) {
    const std::string text =
        (failure_prefix ? *failure_prefix : "failed to start a thread for " + invocation_.command + ": ") +
        started.error().message;
    core::log::error(kCommandCallLog, "[commands] {}", text);
    responder_->try_reject(text);
    return core::fail(core::ErrorKind::Unavailable, text);
  }
  return core::ok();
}

}  // namespace quelby::commands
