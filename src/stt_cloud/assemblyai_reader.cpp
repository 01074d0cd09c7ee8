/*
 * Decodes the JSON texts of a streaming session into one of four message kinds and runs the loop
 * that acts on them. Each text goes through assemblyai_parse_server_message, which leaves the
 * choice of kind to read_message; the callback in assemblyai_reader then sends ended turns to one
 * channel and the closing figures to another. A text that does not decode costs only itself, while
 * a Termination stops the reading. The forced mark is shared with the code that sets it, so it is
 * taken back atomically.
 */
#include "stt_cloud/assemblyai_reader.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "stt_cloud/frame_json.h"
#include "stt_cloud/streaming_link.h"

namespace quelby::stt_cloud::assemblyai {

namespace {

constexpr std::string_view kAssemblyaiReaderLog = "quelby_lib::stt_cloud::assemblyai";

// Every known kind first has its keys checked for repeats and then read one by one; the first
// failure is returned and the half-filled message is dropped.
core::Result<ServerMessage> read_message(const frames::Frame& frame) {
  const core::Json& root = frame.root();
  auto type = frame.type();
  if (!type) return core::fail(type.error());
  if (*type == "Begin") {
    if (auto u = frame.unique("", {"id", "expires_at"}); !u) return core::fail(u.error());
    BeginMessage m;
    if (auto s = frames::read_string(root, "id", m.id, true); !s) return core::fail(s.error());
    if (auto s = frames::read_integer(root, "expires_at", m.expires_at, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), true);
        !s) {
      return core::fail(s.error());
    }
    return ServerMessage(std::move(m));
  }
  if (*type == "Turn") {
    if (auto u = frame.unique("", {"transcript", "end_of_turn", "turn_order", "end_of_turn_confidence"}); !u) {
      return core::fail(u.error());
    }
    TurnMessage m;
    std::optional<std::string> transcript;
    if (auto s = frames::read_string(root, "transcript", transcript, false); !s) return core::fail(s.error());
    // A Turn without a transcript is valid and becomes an empty string.
    m.transcript = std::move(transcript).value_or(std::string());
    if (auto s = frames::read_bool(root, "end_of_turn", m.end_of_turn); !s) return core::fail(s.error());
    std::optional<std::int64_t> order;
    // The range is checked on the 64-bit value, so the cast below cannot wrap: 4294967295 passes,
    // 4294967296 is an error. A missing turn_order becomes 0.
    if (auto s = frames::read_integer(root, "turn_order", order, 0, std::numeric_limits<std::uint32_t>::max(), false);
        !s) {
      return core::fail(s.error());
    }
    m.turn_order = static_cast<std::uint32_t>(order.value_or(0));
    std::optional<double> confidence;
    if (auto s = frames::read_number(root, "end_of_turn_confidence", confidence, false); !s) {
      return core::fail(s.error());
    }
    m.end_of_turn_confidence = static_cast<float>(confidence.value_or(0.0));
    return ServerMessage(std::move(m));
  }
  if (*type == "Termination") {
    if (auto u = frame.unique("", {"audio_duration_seconds", "session_duration_seconds"}); !u) {
      return core::fail(u.error());
    }
    std::optional<double> audio;
    std::optional<double> session;
    if (auto s = frames::read_number(root, "audio_duration_seconds", audio, false); !s) return core::fail(s.error());
    if (auto s = frames::read_number(root, "session_duration_seconds", session, false); !s) {
      return core::fail(s.error());
    }
    // A missing figure counts as 0.0 and does not fail the message: with only an audio duration of
    // 12.5 the result is {12.5, 0.0}.
    return ServerMessage(TerminationMessage{audio.value_or(0.0), session.value_or(0.0)});
  }
  // A type not handled above is a success with no content, and none of its other keys are looked
  // at.
  return ServerMessage(UnknownMessage{});
}

}  // namespace

core::Result<ServerMessage> assemblyai_parse_server_message(std::string_view text) {
  auto frame = frames::Frame::parse(text);
  if (!frame) return core::fail(frame.error());
  return read_message(*frame);
}

void assemblyai_reader(std::shared_ptr<FinalTurnChannel> finals, std::shared_ptr<TerminationChannel> termination,
                       std::shared_ptr<StreamSocket> socket, std::chrono::milliseconds receive_timeout,
                       std::stop_token stop, std::shared_ptr<ForceEndpointMark> forced) {
  // The return value tells read_frames whether to go on; only a Termination answers false.
  const auto on_text = [&](const std::string& text) {
    auto parsed = assemblyai_parse_server_message(text);
    const auto chars = core::text::char_count_lossy(text);
    if (!parsed) {
      core::log::warn(kAssemblyaiReaderLog, "failed to parse cloud streaming message ({}; chars={})",
                      core::redact_for_log(parsed.error().message), chars);
      return true;
    }
    if (std::holds_alternative<BeginMessage>(*parsed)) {
      core::log::warn(kAssemblyaiReaderLog, "unexpected duplicate cloud streaming handshake message (chars={})", chars);
    } else if (auto* turn = std::get_if<TurnMessage>(&*parsed)) {
      // Each ended turn goes on by itself; joining them is the owner's work.
      if (turn->end_of_turn) {
        // Reading and clearing in one step lets a mark flag one turn at most. With the mark set,
        // an open turn leaves it alone, the first ended turn gets true and the next one false.
        // Without a mark the answer is false.
        const bool answer = forced && forced->exchange(false);
        // Logged before the send because the transcript is moved out there; the line holds its
        // length, not its words.
        core::log::debug(kAssemblyaiReaderLog, "cloud streaming turn ended (turn_order={}, chars={}, end_of_input={})",
                         turn->turn_order, core::text::char_count_lossy(turn->transcript), answer);
        (void)finals->try_send(
            FinalTurn{std::move(turn->transcript), turn->turn_order, turn->end_of_turn_confidence, answer});
      }
    } else if (auto* end = std::get_if<TerminationMessage>(&*parsed)) {
      (void)termination->try_send(TerminationInfo{end->audio_duration_seconds, end->session_duration_seconds});
      return false;
    } else {
      core::log::warn(kAssemblyaiReaderLog, "unknown cloud streaming message type (chars={})", chars);
    }
    return true;
  };
  read_frames(*socket, receive_timeout, stop, kAssemblyaiReaderLog, kCloudStreamingReaderTexts, on_text);
  // Reached however the reading ended, so the channels are closed even when no Termination came.
  finals->close();
  termination->close();
}

}  // namespace quelby::stt_cloud::assemblyai
