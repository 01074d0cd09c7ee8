#pragma once
// AssemblyAI's v3 streaming messages and the reader thread of a session: it
// decodes the server's JSON texts, drops turns that are still open, hands
// over every ended turn by itself, and passes on the closing Termination
// figures, which end it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/channel.h"
#include "core/result.h"
#include "stt_cloud/stream_writer.h"

namespace quelby::stt_cloud::assemblyai {

struct BeginMessage {
  std::optional<std::string> id;
  std::optional<std::int64_t> expires_at;
};

struct TurnMessage {
  std::string transcript;
  bool end_of_turn = false;
  std::uint32_t turn_order = 0;
  float end_of_turn_confidence = 0.0f;
};

struct TerminationMessage {
  double audio_duration_seconds = 0.0;
  double session_duration_seconds = 0.0;
};

struct UnknownMessage {};

using ServerMessage = std::variant<BeginMessage, TurnMessage, TerminationMessage, UnknownMessage>;

// One text frame as a message, chosen by its "type" string (exact match;
// any other string is UnknownMessage). Undecodable: not one JSON object,
// trailing text other than blanks, no "type" or one that is not a string,
// a key the kind reads given twice or of the wrong JSON type (turn_order an
// integer from 0 to 4294967295, expires_at a signed 64-bit integer or null).
core::Result<ServerMessage> assemblyai_parse_server_message(std::string_view text);

// One ended turn, as the server sent it (the transcript may be empty).
struct FinalTurn {
  std::string transcript;
  std::uint32_t turn_order = 0;
  float end_of_turn_confidence = 0.0f;
  // The server's answer to ForceEndpoint: the first turn ended after it.
  bool answers_end_of_input = false;
};

// The server's closing figures.
struct TerminationInfo {
  double audio_duration_seconds = 0.0;
  double session_duration_seconds = 0.0;
};

using FinalTurnChannel = core::Channel<FinalTurn>;
using TerminationChannel = core::Channel<TerminationInfo>;

// Set by the session when it sends ForceEndpoint; the reader takes it back
// with the next ended turn, which is the server's answer to it.
using ForceEndpointMark = std::atomic<bool>;

// The reader thread's body, from the message after Begin on. Runs until
// the Termination message (its figures sent on), the server's close, the
// end of the connection or a read error; closes both channels when it
// ends, so waiting receivers wake at once.
void assemblyai_reader(std::shared_ptr<FinalTurnChannel> finals, std::shared_ptr<TerminationChannel> termination,
                       std::shared_ptr<StreamSocket> socket, std::chrono::milliseconds receive_timeout,
                       std::stop_token stop = {}, std::shared_ptr<ForceEndpointMark> forced = {});

}  // namespace quelby::stt_cloud::assemblyai
