#include "fakes/fake_deepgram.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace quelby::test {

std::string deepgram_results(const std::string& transcript, bool is_final, bool speech_final, double confidence,
                             bool from_finalize) {
  nlohmann::json alt = {{"transcript", transcript}, {"confidence", confidence}, {"words", nlohmann::json::array()}};
  nlohmann::json m = {{"type", "Results"},
                      {"channel_index", {0, 1}},
                      {"duration", 1.0},
                      {"start", 0.0},
                      {"is_final", is_final},
                      {"speech_final", speech_final},
                      {"channel", {{"alternatives", {alt}}}}};
  if (from_finalize) m["from_finalize"] = true;
  return m.dump();
}

FakeDeepgram::FakeDeepgram(DeepgramScript script) : ScriptedWsService(std::move(script), gate, converse, {}) {}

FakeDeepgram::FakeDeepgram(Conversation conversation)
    : ScriptedWsService({}, gate, converse,
                        [conversation = std::move(conversation)](WsPeer& peer, const WsService::Read& read) {
                          conversation(peer, read);
                        }) {}

std::optional<std::pair<int, std::string>> FakeDeepgram::gate(const WsUpgrade& up) {
  const std::string auth = up.header("Authorization");
  if (up.path != "/v1/listen") return std::pair<int, std::string>(404, "not found");
  if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7) {
    return std::pair<int, std::string>(401, R"({"err_code":"INVALID_AUTH"})");
  }
  return std::nullopt;
}

void FakeDeepgram::converse(WsPeer& peer, const WsService::Read& read, const DeepgramScript& script) {
  for (const auto& text : script.greeting) peer.send_text(text);
  std::size_t next = 0;
  std::size_t audio = 0;
  auto send_final = [&](const std::string& utterance, bool speech_final, bool from_finalize = false) {
    peer.send_text(deepgram_results(utterance.substr(0, utterance.find(' ')), false, false));
    peer.send_text(deepgram_results(utterance, true, speech_final, 0.9, from_finalize));
  };
  while (auto frame = read()) {
    if (frame->kind == WsFrame::Kind::Close) return;
    if (frame->kind == WsFrame::Kind::Binary) {
      audio += frame->data.size();
      while (script.audio_bytes_per_final > 0 && next < script.finals.size() &&
             audio >= (next + 1) * script.audio_bytes_per_final) {
        send_final(script.finals[next++], true);
      }
      continue;
    }
    const auto msg = nlohmann::json::parse(frame->data, nullptr, false);
    const std::string type = msg.is_object() ? msg.value("type", "") : "";
    if (type == "Finalize") {
      if (!script.answer_finalize) continue;
      // The service's latency, as the client sees it.
      if (script.answer_delay.count() > 0) std::this_thread::sleep_for(script.answer_delay);
      if (next < script.finals.size()) {
        while (next < script.finals.size()) {
          const bool last = next + 1 == script.finals.size();
          send_final(script.finals[next++], false, last);
        }
        peer.send_text(R"({"type":"UtteranceEnd","channel":[0,1],"last_word_end":1.5})");
      } else {
        peer.send_text(deepgram_results("", true, false, 0.0, true));
      }
    } else if (type == "CloseStream") {
      if (!script.metadata) continue;
      nlohmann::json meta = {{"type", "Metadata"},
                             {"transaction_key", "deprecated"},
                             {"request_id", script.request_id},
                             {"sha256", "00"},
                             {"created", "2026-01-01T00:00:00.000Z"},
                             {"duration", static_cast<double>(audio) / 32000.0},
                             {"channels", 1}};
      peer.send_text(meta.dump());
      peer.close(1000);
      return;
    }
  }
}

}  // namespace quelby::test
