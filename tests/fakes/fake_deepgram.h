#pragma once
// Deepgram's live streaming endpoint /v1/listen, faked over FakeWsServer
// (wss:// with a test certificate). It wants "Authorization: Bearer <token>"
// (401 otherwise) and the path /v1/listen (404 otherwise), takes binary
// 16-bit PCM frames and the control texts {"type":"Finalize"},
// {"type":"CloseStream"} and {"type":"KeepAlive"}, and answers the way the
// service does: interim and final Results as the audio arrives, finals
// closed by speech_final or an UtteranceEnd, Finalize answered by a final
// flagged from_finalize (empty when nothing is left), and on CloseStream the closing
// Metadata (request id, seconds of audio) followed by its own close.
// Every frame a session received is kept for the test, in order.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/ws_service.h"

namespace quelby::test {

struct DeepgramScript {
  std::vector<std::string> greeting;  // text frames sent right after the upgrade
  // Utterances, in order. Each goes out as an interim with its first word,
  // then as a final flagged speech_final, once audio_bytes_per_final more
  // bytes of audio arrived; whatever is left answers Finalize as finals,
  // the last flagged from_finalize, followed by an UtteranceEnd. 0: every
  // utterance waits for Finalize.
  std::vector<std::string> finals;
  std::size_t audio_bytes_per_final = 0;
  // How late Finalize is answered; false: it never is (nor is anything
  // after it but CloseStream).
  std::chrono::milliseconds answer_delay{0};
  bool answer_finalize = true;
  bool metadata = true;  // answer CloseStream with Metadata, then close
  std::string request_id = "dg-request-1";
};

using DeepgramSessionLog = WsSessionLog;

class FakeDeepgram : public ScriptedWsService<DeepgramScript> {
public:
  // What a session does after its upgrade was accepted, in place of the
  // scripted conversation (servers that misbehave). Frames read through
  // `read` are recorded in the session's log.
  using Conversation = std::function<void(WsPeer& peer, std::function<std::optional<WsFrame>()> read)>;

  explicit FakeDeepgram(DeepgramScript script = {});
  explicit FakeDeepgram(Conversation conversation);

  // wss://127.0.0.1:PORT/v1/listen
  std::string url() const { return service_.url("/v1/listen"); }

private:
  static std::optional<std::pair<int, std::string>> gate(const WsUpgrade& up);
  static void converse(WsPeer& peer, const WsService::Read& read, const DeepgramScript& script);
};

// One Results message as Deepgram writes it.
std::string deepgram_results(const std::string& transcript, bool is_final, bool speech_final,
                             double confidence = 0.9, bool from_finalize = false);

}  // namespace quelby::test
