#pragma once
// The command names the front end may invoke, one row each, with the
// subsystem that owns the command, the mode its body runs in and where its
// arm lives. Fixed at build time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quelby::commands {

enum class Mode : std::uint8_t {
  Inline,          // answered on the delivering thread when the body returns
  Async,           // the whole arm runs as a task on the async runtime
  Thread,          // the arm starts a thread for the work and answers at once
  InlineFollowUp,  // answered inline; a thread carries on with follow-up work
};

enum class ArmKind : std::uint8_t {
  Own,         // the owning subsystem's arm
  Dispatcher,  // built into the dispatcher
  Shared,      // one arm serving more than one name
};

// The subsystem that owns a command, whichever folder registers its arm.
enum class Subsystem : std::uint8_t {
  Shell,          // application shell and shared state
  Settings,       // settings store
  Audio,          // audio capture and signal processing
  LocalStt,       // local speech recognition
  Llm,            // language-model services
  Dictation,      // dictation pipeline
  Dispatch,       // command dispatch and application context
  Account,        // account and sign-in
  MeetingAi,      // meeting AI and commands
  Boards,         // kanban boards
  Calendar,       // calendar integration
  NotesCommands,  // notes commands
  Telemetry,      // usage statistics, telemetry and diagnostics
};

struct CommandRow {
  std::string_view name;
  Subsystem subsystem;
  Mode mode;
  ArmKind arm;
};

inline constexpr std::size_t kCommandCount = 319;
inline constexpr std::size_t kMinCommandName = 8;
inline constexpr std::size_t kMaxCommandName = 38;

// Every row, in table order; command_index answers positions in it.
std::span<const CommandRow, kCommandCount> command_rows() noexcept;

// The row of an exactly matching name (case-sensitive, byte for byte), or
// nullopt. Names shorter than 8 or longer than 38 bytes are refused before
// anything else is looked at. Allocates nothing.
std::optional<std::uint16_t> command_index(std::string_view name) noexcept;

// The arm slot of a row: the same for names that share one arm
// (`is_dev_channel` and `is_internal_overlay_layout`), else the row itself.
std::uint16_t arm_slot(std::uint16_t index) noexcept;

}  // namespace quelby::commands
