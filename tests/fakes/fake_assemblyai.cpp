/*
 * Plays the server side of a streaming transcription session. Each upgrade passes gate, and an
 * accepted connection then runs converse, which turns audio bytes and control texts into Turn
 * messages until a close or Terminate. The turn and audio counters are locals of converse, so
 * every connection starts the script afresh. The second constructor swaps in the test's own
 * conversation but keeps the gate.
 */
#include "fakes/fake_assemblyai.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "core/url.h"

namespace quelby::test {

std::string assemblyai_turn(const std::string& transcript, bool end_of_turn, unsigned turn_order, double confidence) {
  nlohmann::json m = {{"type", "Turn"},
                      {"turn_order", turn_order},
                      {"turn_is_formatted", false},
                      {"end_of_turn", end_of_turn},
                      {"transcript", transcript},
                      {"end_of_turn_confidence", confidence},
                      {"words", nlohmann::json::array()}};
  return m.dump();
}

std::string assemblyai_begin(const std::string& id) {
  return nlohmann::json{{"type", "Begin"}, {"id", id}, {"expires_at", 1767225600}}.dump();
}

FakeAssemblyAi::FakeAssemblyAi(AssemblyAiScript script)
    : ScriptedWsService(std::move(script), [this](const WsUpgrade& up) { return gate(up); }, converse, {}) {}

FakeAssemblyAi::FakeAssemblyAi(Conversation conversation, std::string token)
    : ScriptedWsService([&] {
        AssemblyAiScript s;
        s.token = std::move(token);
        return s;
      }(),
                        [this](const WsUpgrade& up) { return gate(up); }, converse, std::move(conversation)) {}

std::optional<std::pair<int, std::string>> FakeAssemblyAi::gate(const WsUpgrade& up) const {
  if (up.path != "/v3/ws") return std::pair<int, std::string>(404, "not found");
  std::optional<std::string> token;
  for (const auto& [key, value] : core::form_decode(up.query)) {
    // If the query repeats the token, the last value counts.
    if (key == "token") token = value;
  }
  if (!token || *token != script().token) return std::pair<int, std::string>(401, R"({"error":"Unauthorized"})");
  return std::nullopt;
}

void FakeAssemblyAi::converse(WsPeer& peer, const WsService::Read& read, const AssemblyAiScript& script) {
  if (script.begin) peer.send_text(assemblyai_begin(script.session_id));
  // Serves as both the index into the script's turns and the turn_order sent out.
  std::size_t next = 0;
  std::size_t audio = 0;
  auto send_turn = [&](const std::string& text) {
    // Both messages carry the same order, as next rises only after them. Without a space, find
    // gives npos and the one-word text goes out whole both times.
    peer.send_text(assemblyai_turn(text.substr(0, text.find(' ')), false, static_cast<unsigned>(next)));
    peer.send_text(assemblyai_turn(text, true, static_cast<unsigned>(next)));
    ++next;
  };
  while (auto frame = read()) {
    if (frame->kind == WsFrame::Kind::Close) return;
    if (frame->kind == WsFrame::Kind::Binary) {
      audio += frame->data.size();
      // The total counts, not the single frame: at 3200 bytes per turn, 7000 bytes in all release
      // turns 0 and 1, and turn 2 waits for 9600.
      while (script.audio_bytes_per_turn > 0 && next < script.turns.size() &&
             audio >= (next + 1) * script.audio_bytes_per_turn) {
        send_turn(script.turns[next]);
      }
      continue;
    }
    // Parsing without exceptions turns broken text into a non-object, which ends up with an empty
    // type and is ignored.
    const auto msg = nlohmann::json::parse(frame->data, nullptr, false);
    const std::string type = msg.is_object() ? msg.value("type", "") : "";
    if (type == "ForceEndpoint") {
      if (!script.answer_force_endpoint) continue;
      // The service's latency, as the client sees it.
      if (script.answer_delay.count() > 0) std::this_thread::sleep_for(script.answer_delay);
      // The empty turn also uses up an order number, so repeated ForceEndpoints keep rising.
      if (next >= script.turns.size()) peer.send_text(assemblyai_turn("", true, static_cast<unsigned>(next++)));
      while (next < script.turns.size()) send_turn(script.turns[next]);
    } else if (type == "Terminate") {
      if (!script.termination) continue;
      // Counts 32000 bytes as one second: 64000 bytes report 2.0 s of audio and a 2.5 s session.
      const double seconds = static_cast<double>(audio) / 32000.0;
      peer.send_text(nlohmann::json{{"type", "Termination"},
                                    {"audio_duration_seconds", seconds},
                                    {"session_duration_seconds", seconds + 0.5}}
                         .dump());
      peer.close(1000);
      return;
    }
  }
}

}  // namespace quelby::test
