#include "stt_cloud/deepgram_reader.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "core/json_strict.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"

namespace quelby::stt_cloud::deepgram {

namespace {

constexpr std::string_view kTarget = "quelby_lib::stt_cloud::deepgram";

using core::Json;

struct Repeat {
  std::string object;
  std::string key;
};

core::Error undecodable(std::string message) { return core::Error(core::ErrorKind::Parse, std::move(message)); }

// The repeated keys that matter: those the message kind reads.
bool repeated(const std::vector<Repeat>& repeats, std::string_view object, std::string_view key) {
  for (const auto& r : repeats) {
    if (r.object == object && r.key == key) return true;
  }
  return false;
}

core::Status read_bool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return core::ok();
  if (!it->is_boolean()) return core::fail(undecodable(fmt::format("\"{}\" is not a boolean", key)));
  out = it->get<bool>();
  return core::ok();
}

// A number of any kind; `nullable` also takes null (out stays unset).
core::Status read_number(const Json& obj, const char* key, std::optional<double>& out, bool nullable) {
  auto it = obj.find(key);
  if (it == obj.end()) return core::ok();
  if (nullable && it->is_null()) return core::ok();
  if (!it->is_number()) return core::fail(undecodable(fmt::format("\"{}\" is not a number", key)));
  out = it->get<double>();
  return core::ok();
}

core::Result<ResultsMessage> read_results(const Json& root, const std::vector<Repeat>& repeats) {
  for (const char* key : {"is_final", "speech_final", "channel"}) {
    if (repeated(repeats, "", key)) return core::fail(undecodable(fmt::format("duplicate key \"{}\"", key)));
  }
  ResultsMessage m;
  if (auto s = read_bool(root, "is_final", m.is_final); !s) return core::fail(s.error());
  if (auto s = read_bool(root, "speech_final", m.speech_final); !s) return core::fail(s.error());
  auto ch = root.find("channel");
  if (ch == root.end() || ch->is_null()) return m;
  if (!ch->is_object()) return core::fail(undecodable("\"channel\" is not an object"));
  if (repeated(repeats, "/channel", "alternatives")) return core::fail(undecodable("duplicate key \"alternatives\""));
  ResultsChannel channel;
  if (auto alts = ch->find("alternatives"); alts != ch->end()) {
    if (!alts->is_array()) return core::fail(undecodable("\"alternatives\" is not an array"));
    for (std::size_t i = 0; i < alts->size(); ++i) {
      const Json& a = (*alts)[i];
      if (!a.is_object()) return core::fail(undecodable("an alternative is not an object"));
      const std::string at = fmt::format("/channel/alternatives/{}", i);
      for (const char* key : {"transcript", "confidence"}) {
        if (repeated(repeats, at, key)) return core::fail(undecodable(fmt::format("duplicate key \"{}\"", key)));
      }
      ResultsAlternative alt;
      if (auto t = a.find("transcript"); t != a.end()) {
        if (!t->is_string()) return core::fail(undecodable("\"transcript\" is not a string"));
        alt.transcript = t->get<std::string>();
      }
      std::optional<double> confidence;
      if (auto s = read_number(a, "confidence", confidence, false); !s) return core::fail(s.error());
      alt.confidence = static_cast<float>(confidence.value_or(0.0));
      channel.alternatives.push_back(std::move(alt));
    }
  }
  m.channel = std::move(channel);
  return m;
}

core::Result<ServerMessage> read_message(const Json& root, const std::vector<Repeat>& repeats) {
  if (!root.is_object()) return core::fail(undecodable("the message is not a JSON object"));
  if (repeated(repeats, "", "type")) return core::fail(undecodable("duplicate key \"type\""));
  auto type = root.find("type");
  if (type == root.end()) return core::fail(undecodable("missing field \"type\""));
  if (!type->is_string()) return core::fail(undecodable("\"type\" is not a string"));
  const auto& name = type->get_ref<const std::string&>();
  if (name == "Results") {
    auto m = read_results(root, repeats);
    if (!m) return core::fail(m.error());
    return ServerMessage(std::move(*m));
  }
  if (name == "UtteranceEnd") {
    if (repeated(repeats, "", "last_word_end")) return core::fail(undecodable("duplicate key \"last_word_end\""));
    std::optional<double> end;
    if (auto s = read_number(root, "last_word_end", end, false); !s) return core::fail(s.error());
    return ServerMessage(UtteranceEndMessage{end.value_or(0.0)});
  }
  if (name == "SpeechStarted") {
    if (repeated(repeats, "", "timestamp")) return core::fail(undecodable("duplicate key \"timestamp\""));
    SpeechStartedMessage m;
    if (auto s = read_number(root, "timestamp", m.timestamp, true); !s) return core::fail(s.error());
    return ServerMessage(m);
  }
  if (name == "Metadata") {
    for (const char* key : {"request_id", "duration"}) {
      if (repeated(repeats, "", key)) return core::fail(undecodable(fmt::format("duplicate key \"{}\"", key)));
    }
    MetadataMessage m;
    if (auto id = root.find("request_id"); id != root.end() && !id->is_null()) {
      if (!id->is_string()) return core::fail(undecodable("\"request_id\" is not a string"));
      m.request_id = id->get<std::string>();
    }
    std::optional<double> duration;
    if (auto s = read_number(root, "duration", duration, false); !s) return core::fail(s.error());
    m.duration = duration.value_or(0.0);
    return ServerMessage(std::move(m));
  }
  return ServerMessage(UnknownMessage{});
}

}  // namespace

core::Result<ServerMessage> deepgram_parse_server_message(std::string_view text) {
  std::vector<Repeat> repeats;
  core::StrictJsonLimits limits;
  limits.max_depth = 64;
  limits.allow_duplicate = [&repeats](std::string_view object, std::string_view key) {
    repeats.push_back({std::string(object), std::string(key)});
    return true;
  };
  auto root = core::parse_strict(text, limits);
  if (!root) return core::fail(root.error());
  return read_message(*root, repeats);
}

void deepgram_reader(std::shared_ptr<FinalChannel> finals, std::shared_ptr<MetadataChannel> metadata,
                     std::shared_ptr<StreamSocket> socket, std::chrono::milliseconds receive_timeout,
                     std::stop_token stop) {
  std::vector<std::string> pending;
  float last_confidence = 0.0f;
  auto release = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (const auto& piece : pending) {
      const auto trimmed = core::text::trim(piece);
      if (trimmed.empty()) continue;
      if (!joined.empty()) joined.push_back(' ');
      joined.append(trimmed);
    }
    pending.clear();
    if (!joined.empty()) (void)finals->try_send(FinalSegment{std::move(joined), last_confidence});
  };

  while (!stop.stop_requested()) {
    auto read = socket->receive(receive_timeout);
    if (!read) {
      const auto& e = read.error();
      if (e.kind == core::ErrorKind::Timeout) {
        std::this_thread::yield();
        continue;
      }
      if (e.kind == core::ErrorKind::Unavailable) {
        core::log::info(kTarget, "cloud streaming socket closed");
      } else {
        core::log::error(kTarget, "cloud streaming socket read error: {}", core::redact_for_log(e.message));
      }
      break;  // what is pending is lost
    }
    if (read->type == core::WsMessageType::Close) {
      release();
      core::log::info(kTarget, "cloud streaming socket closed by server");
      break;
    }
    if (read->type != core::WsMessageType::Text) continue;
    const std::string& text = read->data;
    auto parsed = deepgram_parse_server_message(text);
    if (!parsed) {
      core::log::warn(kTarget, "failed to parse cloud streaming message ({}; chars={})",
                      core::redact_for_log(parsed.error().message), core::text::char_count_lossy(text));
      continue;
    }
    if (auto* results = std::get_if<ResultsMessage>(&*parsed)) {
      if (!results->channel || results->channel->alternatives.empty()) continue;
      const auto& first = results->channel->alternatives.front();
      if (first.transcript.empty() || !results->is_final) continue;
      pending.push_back(first.transcript);
      last_confidence = first.confidence;
      if (results->speech_final) release();
    } else if (std::holds_alternative<UtteranceEndMessage>(*parsed)) {
      release();
    } else if (auto* meta = std::get_if<MetadataMessage>(&*parsed)) {
      release();
      (void)metadata->try_send(std::move(*meta));
      break;
    } else if (std::holds_alternative<UnknownMessage>(*parsed)) {
      core::log::warn(kTarget, "unknown cloud streaming message type (chars={})", core::text::char_count_lossy(text));
    }
  }
  finals->close();
  metadata->close();
}

}  // namespace quelby::stt_cloud::deepgram
