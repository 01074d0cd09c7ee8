/*
 * Decodes the service's text frames into typed messages and builds whole utterances from them. The
 * parser chooses how to read a frame by its type string; the reader collects final pieces in order
 * of arrival and joins them when a message marks the end of an utterance. The collected pieces are
 * local to the reader call, so they need no lock, and results leave only through the two channels.
 * A frame that cannot be decoded is logged and skipped; the Metadata message ends the reading.
 */
#include "stt_cloud/deepgram_reader.h"

#include <fmt/format.h>

#include <utility>

#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "stt_cloud/frame_json.h"
#include "stt_cloud/streaming_link.h"

namespace quelby::stt_cloud::deepgram {

namespace {

constexpr std::string_view kDeepgramReaderLog = "quelby_lib::stt_cloud::deepgram";

using core::Json;
using frames::read_bool;
using frames::read_number;
using frames::undecodable;

// An absent flag stays false, but a flag given as null is an error, because read_bool accepts no
// null.
core::Result<ResultsMessage> read_results(const frames::Frame& frame) {
  const Json& root = frame.root();
  if (auto u = frame.unique("", {"is_final", "speech_final", "from_finalize", "channel"}); !u) {
    return core::fail(u.error());
  }
  ResultsMessage m;
  if (auto s = read_bool(root, "is_final", m.is_final); !s) return core::fail(s.error());
  if (auto s = read_bool(root, "speech_final", m.speech_final); !s) return core::fail(s.error());
  if (auto s = read_bool(root, "from_finalize", m.from_finalize); !s) return core::fail(s.error());
  auto ch = root.find("channel");
  // A null channel counts as an absent one; the flags read so far still reach the caller.
  if (ch == root.end() || ch->is_null()) return m;
  if (!ch->is_object()) return core::fail(undecodable("\"channel\" is not an object"));
  if (auto u = frame.unique("/channel", {"alternatives"}); !u) return core::fail(u.error());
  ResultsChannel channel;
  if (auto alts = ch->find("alternatives"); alts != ch->end()) {
    if (!alts->is_array()) return core::fail(undecodable("\"alternatives\" is not an array"));
    for (std::size_t i = 0; i < alts->size(); ++i) {
      const Json& a = (*alts)[i];
      if (!a.is_object()) return core::fail(undecodable("an alternative is not an object"));
      // Repeats are recorded by place, so each alternative is checked under its own pointer: the
      // second one is "/channel/alternatives/1".
      if (auto u = frame.unique(fmt::format("/channel/alternatives/{}", i), {"transcript", "confidence"}); !u) {
        return core::fail(u.error());
      }
      ResultsAlternative alt;
      // An absent transcript becomes an empty string and an absent confidence 0; null in either
      // makes the whole message undecodable.
      std::optional<std::string> transcript;
      if (auto s = frames::read_string(a, "transcript", transcript, false); !s) return core::fail(s.error());
      alt.transcript = std::move(transcript).value_or(std::string());
      std::optional<double> confidence;
      if (auto s = read_number(a, "confidence", confidence, false); !s) return core::fail(s.error());
      alt.confidence = static_cast<float>(confidence.value_or(0.0));
      channel.alternatives.push_back(std::move(alt));
    }
  }
  // A channel object without alternatives is kept with an empty list, so users must check both the
  // channel and the list before taking the first entry.
  m.channel = std::move(channel);
  return m;
}

core::Result<ServerMessage> read_message(const frames::Frame& frame) {
  const Json& root = frame.root();
  // The type is read first, since it decides which keys must be unique and well typed. A repeated
  // key that the chosen kind does not read does no harm.
  auto type = frame.type();
  if (!type) return core::fail(type.error());
  const std::string& name = *type;
  if (name == "Results") {
    auto m = read_results(frame);
    if (!m) return core::fail(m.error());
    return ServerMessage(std::move(*m));
  }
  if (name == "UtteranceEnd") {
    if (auto u = frame.unique("", {"last_word_end"}); !u) return core::fail(u.error());
    std::optional<double> end;
    if (auto s = read_number(root, "last_word_end", end, false); !s) return core::fail(s.error());
    return ServerMessage(UtteranceEndMessage{end.value_or(0.0)});
  }
  if (name == "SpeechStarted") {
    if (auto u = frame.unique("", {"timestamp"}); !u) return core::fail(u.error());
    SpeechStartedMessage m;
    if (auto s = read_number(root, "timestamp", m.timestamp, true); !s) return core::fail(s.error());
    return ServerMessage(m);
  }
  if (name == "Metadata") {
    if (auto u = frame.unique("", {"request_id", "duration"}); !u) return core::fail(u.error());
    MetadataMessage m;
    if (auto s = frames::read_string(root, "request_id", m.request_id, true); !s) return core::fail(s.error());
    std::optional<double> duration;
    if (auto s = read_number(root, "duration", duration, false); !s) return core::fail(s.error());
    m.duration = duration.value_or(0.0);
    return ServerMessage(std::move(m));
  }
  // Not an error: a kind this code does not know is left to the reader, which logs it and goes on.
  return ServerMessage(UnknownMessage{});
}

}  // namespace

core::Result<ServerMessage> deepgram_parse_server_message(std::string_view text) {
  auto frame = frames::Frame::parse(text);
  if (!frame) return core::fail(frame.error());
  return read_message(*frame);
}

void deepgram_reader(std::shared_ptr<FinalChannel> finals, std::shared_ptr<MetadataChannel> metadata,
                     std::shared_ptr<StreamSocket> socket, std::chrono::milliseconds receive_timeout,
                     std::stop_token stop) {
  std::vector<std::string> pending;
  // Not reset by a release, so an answer to Finalize without new words carries the confidence of
  // the last piece collected before it.
  float last_confidence = 0.0f;
  // The answer to Finalize goes on even without words.
  auto release = [&](bool answer = false) {
    if (pending.empty() && !answer) return;
    std::string joined;
    // Pieces are trimmed and blank ones skipped, so exactly one space stands between two pieces: "
    // turn on ", " " and "the light" give "turn on the light".
    for (const auto& piece : pending) {
      const auto trimmed = core::text::trim(piece);
      if (trimmed.empty()) continue;
      if (!joined.empty()) joined.push_back(' ');
      joined.append(trimmed);
    }
    pending.clear();
    // Pieces may have been there and all been blank; that is dropped as well, unless it answers
    // Finalize.
    if (joined.empty() && !answer) return;
    // Only the length is logged, not the words, and it must be counted before the text is moved
    // into the segment.
    core::log::debug(kDeepgramReaderLog, "cloud streaming utterance released (chars={}, end_of_input={})",
                     core::text::char_count_lossy(joined), answer);
    (void)finals->try_send(FinalSegment{std::move(joined), last_confidence, answer});
  };

  // Returns true to go on reading and false to stop.
  const auto on_text = [&](const std::string& text) {
    auto parsed = deepgram_parse_server_message(text);
    // A bad frame costs only itself: the pieces collected so far stay and reading goes on.
    if (!parsed) {
      core::log::warn(kDeepgramReaderLog, "failed to parse cloud streaming message ({}; chars={})",
                      core::redact_for_log(parsed.error().message), core::text::char_count_lossy(text));
      return true;
    }
    if (auto* results = std::get_if<ResultsMessage>(&*parsed)) {
      // Only the first alternative counts. Interim results have is_final false, so their words are
      // never collected and cannot appear twice.
      const bool words = results->channel && !results->channel->alternatives.empty() &&
                         !results->channel->alternatives.front().transcript.empty();
      if (words && results->is_final) {
        const auto& first = results->channel->alternatives.front();
        pending.push_back(first.transcript);
        last_confidence = first.confidence;
      }
      // Checked after the piece is stored, so words in this same result belong to the utterance
      // released. It comes before the speech_final case because a result can have both flags and
      // must then go out as the answer to Finalize.
      if (results->from_finalize) {
        release(true);
      } else if (words && results->is_final && results->speech_final) {
        release();
      }
    } else if (std::holds_alternative<UtteranceEndMessage>(*parsed)) {
      // Often nothing is left here, because speech_final has released the pieces already; release
      // then returns without sending, so no utterance goes out twice.
      release();
    } else if (auto* meta = std::get_if<MetadataMessage>(&*parsed)) {
      // The last words go out before the metadata, so whoever is woken by the metadata finds them
      // already handed over.
      release();
      (void)metadata->try_send(std::move(*meta));
      return false;
    } else if (std::holds_alternative<UnknownMessage>(*parsed)) {
      // A SpeechStarted message matches none of these branches and is passed over without a log
      // line.
      core::log::warn(kDeepgramReaderLog, "unknown cloud streaming message type (chars={})", core::text::char_count_lossy(text));
    }
    return true;
  };
  // A close frame releases what is pending; a lost connection loses it.
  read_frames(*socket, receive_timeout, stop, kDeepgramReaderLog, kCloudStreamingReaderTexts, on_text,
              [&] { release(); });
  // Reached however the reading ended. Without it poll_final_transcript could not tell an ended
  // reader from a silent one.
  finals->close();
  metadata->close();
}

}  // namespace quelby::stt_cloud::deepgram
