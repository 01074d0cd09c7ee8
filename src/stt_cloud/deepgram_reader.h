#pragma once
// Deepgram's live streaming messages and the reader thread of a session:
// it decodes the server's JSON texts, drops interim results, collects the
// final pieces of the current utterance and hands each finished utterance
// over whole. The closing Metadata message ends it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/result.h"
#include "stt_cloud/stream_writer.h"

namespace quelby::stt_cloud::deepgram {

struct ResultsAlternative {
  std::string transcript;
  float confidence = 0.0f;
};

struct ResultsChannel {
  std::vector<ResultsAlternative> alternatives;
};

struct ResultsMessage {
  bool is_final = false;
  bool speech_final = false;
  // The service's answer to Finalize: the rest of the input, transcribed.
  bool from_finalize = false;
  std::optional<ResultsChannel> channel;
};

struct UtteranceEndMessage {
  double last_word_end = 0.0;
};

struct SpeechStartedMessage {
  std::optional<double> timestamp;
};

struct MetadataMessage {
  std::optional<std::string> request_id;
  double duration = 0.0;  // seconds of audio the service processed
};

struct UnknownMessage {};

using ServerMessage =
    std::variant<ResultsMessage, UtteranceEndMessage, SpeechStartedMessage, MetadataMessage, UnknownMessage>;

// One text frame as a message, chosen by its "type" string (exact match;
// any other string is UnknownMessage). Undecodable (an error with the
// reader's text): not one JSON object, trailing text other than blanks, no
// "type" or one that is not a string, a known key given twice, or a known
// key of the wrong JSON type. Unknown keys are ignored at every level.
core::Result<ServerMessage> deepgram_parse_server_message(std::string_view text);

// One utterance: the collected final pieces, trimmed and joined; never
// empty, except in the answer to Finalize, which is sent even when it holds
// no words, so that the session knows the input has been heard to its end.
struct FinalSegment {
  std::string text;
  float confidence = 0.0f;  // of the last piece collected
  bool answers_end_of_input = false;
};

using FinalChannel = core::Channel<FinalSegment>;
using MetadataChannel = core::Channel<MetadataMessage>;

// The reader thread's body. A Results message from Finalize releases the
// pending utterance as the answer to the end of input. Runs until the
// Metadata message (sent on after the pending utterance), the server's close (pending utterance released),
// the end of the connection or a read error (pending pieces discarded).
// Closes both channels when it ends, so waiting receivers wake at once.
void deepgram_reader(std::shared_ptr<FinalChannel> finals, std::shared_ptr<MetadataChannel> metadata,
                     std::shared_ptr<StreamSocket> socket, std::chrono::milliseconds receive_timeout,
                     std::stop_token stop = {});

}  // namespace quelby::stt_cloud::deepgram
