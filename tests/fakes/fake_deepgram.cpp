#include "fakes/fake_deepgram.h"

#include <nlohmann/json.hpp>

namespace quelby::test {

std::vector<std::string> DeepgramSessionLog::texts() const {
  std::vector<std::string> out;
  for (const auto& f : received) {
    if (f.kind == WsFrame::Kind::Text) out.push_back(f.data);
  }
  return out;
}

std::string DeepgramSessionLog::audio() const {
  std::string out;
  for (const auto& f : received) {
    if (f.kind == WsFrame::Kind::Binary) out += f.data;
  }
  return out;
}

std::string deepgram_results(const std::string& transcript, bool is_final, bool speech_final, double confidence) {
  nlohmann::json alt = {{"transcript", transcript}, {"confidence", confidence}, {"words", nlohmann::json::array()}};
  nlohmann::json m = {{"type", "Results"},
                      {"channel_index", {0, 1}},
                      {"duration", 1.0},
                      {"start", 0.0},
                      {"is_final", is_final},
                      {"speech_final", speech_final},
                      {"channel", {{"alternatives", {alt}}}}};
  return m.dump();
}

FakeDeepgram::FakeDeepgram(DeepgramScript script)
    : script_(std::move(script)), server_([this](WsPeer& peer) { serve(peer); }) {}

FakeDeepgram::FakeDeepgram(Conversation conversation)
    : conversation_(std::move(conversation)), server_([this](WsPeer& peer) { serve(peer); }) {}

std::string FakeDeepgram::url() const { return server_.url("/v1/listen"); }
const std::string& FakeDeepgram::ca_pem() const { return server_.ca_pem(); }

void FakeDeepgram::set_script(DeepgramScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<DeepgramSessionLog> FakeDeepgram::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

bool FakeDeepgram::wait_ended(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t ended = 0;
    for (const auto& s : sessions_) ended += s.ended ? 1 : 0;
    return ended >= n;
  });
}

bool FakeDeepgram::wait_received(const std::function<bool(const WsFrame&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    if (sessions_.empty()) return false;
    for (const auto& f : sessions_.back().received) {
      if (pred(f)) return true;
    }
    return false;
  });
}

std::optional<WsFrame> FakeDeepgram::read_logged(WsPeer& peer, std::size_t index) {
  auto frame = peer.read();
  if (frame) {
    std::lock_guard lock(mu_);
    auto& log = sessions_[index];
    if (frame->kind == WsFrame::Kind::Binary) log.audio_bytes += frame->data.size();
    log.received.push_back(*frame);
  }
  cv_.notify_all();
  return frame;
}

void FakeDeepgram::serve(WsPeer& peer) {
  std::size_t index = 0;
  DeepgramScript script;
  {
    std::lock_guard lock(mu_);
    index = sessions_.size();
    sessions_.push_back(DeepgramSessionLog{peer.upgrade(), {}, 0, false});
    script = script_;
  }
  const auto& up = peer.upgrade();
  const std::string auth = up.header("Authorization");
  if (up.path != "/v1/listen") {
    peer.refuse(404, "not found");
  } else if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7) {
    peer.refuse(401, R"({"err_code":"INVALID_AUTH"})");
  } else if (peer.accept()) {
    if (conversation_) {
      conversation_(peer, [this, &peer, index] { return read_logged(peer, index); });
    } else {
      converse(peer, index, script);
    }
  }
  {
    std::lock_guard lock(mu_);
    sessions_[index].ended = true;
  }
  cv_.notify_all();
}

void FakeDeepgram::converse(WsPeer& peer, std::size_t index, const DeepgramScript& script) {
  for (const auto& text : script.greeting) peer.send_text(text);
  std::size_t next = 0;
  std::size_t audio = 0;
  auto send_final = [&](const std::string& utterance, bool speech_final) {
    peer.send_text(deepgram_results(utterance.substr(0, utterance.find(' ')), false, false));
    peer.send_text(deepgram_results(utterance, true, speech_final));
  };
  while (auto frame = read_logged(peer, index)) {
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
      if (next < script.finals.size()) {
        while (next < script.finals.size()) send_final(script.finals[next++], false);
        peer.send_text(R"({"type":"UtteranceEnd","channel":[0,1],"last_word_end":1.5})");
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
