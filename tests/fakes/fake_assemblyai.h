#pragma once
// AssemblyAI's v3 streaming endpoint /v3/ws, faked over FakeWsServer
// (wss:// with a test certificate). It wants the token in the query (401
// otherwise) and the path /v3/ws (404 otherwise), opens with Begin (session
// id, expiry), takes binary 16-bit PCM frames and the control texts
// {"type":"ForceEndpoint"} and {"type":"Terminate"}, and answers the way
// the service does: open turns (end_of_turn false) as audio arrives, ended
// turns with rising turn_order, ForceEndpoint answered by an ended turn
// (empty when nothing is left), and on Terminate the closing Termination
// with its figures followed by its own close. Every frame is logged.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/ws_service.h"

namespace quelby::test {

struct AssemblyAiScript {
  std::string token = "aai-token";  // the query's token must be this
  bool begin = true;                // open with Begin
  std::string session_id = "aai-session-1";
  // Turns, in order. Each goes out open with its first word, then ended,
  // once audio_bytes_per_turn more bytes of audio arrived; the rest answer
  // ForceEndpoint. 0: every turn waits for ForceEndpoint.
  std::vector<std::string> turns;
  std::size_t audio_bytes_per_turn = 0;
  // How late ForceEndpoint is answered; false: it never is.
  std::chrono::milliseconds answer_delay{0};
  bool answer_force_endpoint = true;
  bool termination = true;  // answer Terminate with Termination, then close
};

class FakeAssemblyAi : public ScriptedWsService<AssemblyAiScript> {
public:
  using Conversation = WsService::Conversation;

  explicit FakeAssemblyAi(AssemblyAiScript script = {});
  // In place of the scripted conversation, after the upgrade was accepted
  // (Begin is not sent: the conversation decides).
  explicit FakeAssemblyAi(Conversation conversation, std::string token = "aai-token");

  // wss://127.0.0.1:PORT/v3/ws
  std::string url() const { return service_.url("/v3/ws"); }

private:
  std::optional<std::pair<int, std::string>> gate(const WsUpgrade& up) const;
  static void converse(WsPeer& peer, const WsService::Read& read, const AssemblyAiScript& script);
};

// One Turn message as AssemblyAI writes it.
std::string assemblyai_turn(const std::string& transcript, bool end_of_turn, unsigned turn_order,
                            double confidence = 0.8);
std::string assemblyai_begin(const std::string& id);

}  // namespace quelby::test
