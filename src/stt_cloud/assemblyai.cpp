/*
 * Runs a live speech-to-text session over a WebSocket. Connecting checks the base URL, adds the
 * query with the token, opens the socket and reads until Begin on the calling thread; only then is
 * the socket handed to the link's threads. From there audio and control messages go out through
 * link_.sender and finished turns come back through link_.finals. A session ends through
 * terminate, which waits for the closing metadata, or through its destructor, which does not ask
 * for it. The termination job also reports the usage.
 */
#include "stt_cloud/assemblyai.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/url.h"

namespace quelby::stt_cloud {

namespace {

constexpr std::string_view kAssemblyaiLog = "quelby_lib::stt_cloud::assemblyai";
constexpr std::string_view kForceEndpoint = R"({"type":"ForceEndpoint"})";
constexpr std::string_view kTerminate = R"({"type":"Terminate"})";

// Puts one prefix on each way the wait for Begin can fail; the kind tells a caller which it was,
// such as Timeout or Cancelled.
core::Error handshake_failed(core::ErrorKind kind, std::string_view cause) {
  return core::Error(kind, fmt::format("cloud streaming handshake failed: {}", cause));
}

// Reads up to Begin. Messages before it other than a close or Termination
// are skipped; a closed or failed read and the deadline end the wait.
core::Result<assemblyai::BeginMessage> await_begin(StreamSocket& socket, const AssemblyAiEndpoint& endpoint,
                                                   std::stop_token stop) {
  // Set once, so skipped messages do not extend the wait. The deadline and the stop request are
  // looked at between reads, so either can be noticed about one receive_timeout late: with a
  // begin_wait of 5000 ms and reads of 200 ms, the wait ends after some 5200 ms.
  const auto deadline = std::chrono::steady_clock::now() + endpoint.begin_wait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::fail(handshake_failed(core::ErrorKind::Timeout, "timed out waiting for Begin message"));
    }
    if (stop.stop_requested()) return core::fail(handshake_failed(core::ErrorKind::Cancelled, "cancelled"));
    auto read = socket.receive(endpoint.socket.receive_timeout);
    if (!read) {
      // A read that timed out only means nothing came in this slice; the deadline above decides
      // when to give up.
      if (read.error().kind == core::ErrorKind::Timeout) continue;
      return core::fail(handshake_failed(
          core::ErrorKind::Network,
          fmt::format("cloud streaming read error before handshake: {}", core::redact_error_display(read.error()))));
    }
    if (read->type == core::WsMessageType::Close) {
      return core::fail(
          handshake_failed(core::ErrorKind::Unavailable, "server closed cloud streaming session before handshake"));
    }
    if (read->type != core::WsMessageType::Text) continue;
    auto parsed = assemblyai::assemblyai_parse_server_message(read->data);
    // Text that cannot be parsed ends the handshake, unlike a readable message of an unexpected
    // type, which is logged and passed over.
    if (!parsed) {
      return core::fail(handshake_failed(
          core::ErrorKind::Parse, fmt::format("parse cloud streaming handshake message: {}", parsed.error().message)));
    }
    if (auto* begin = std::get_if<assemblyai::BeginMessage>(&*parsed)) return std::move(*begin);
    if (std::holds_alternative<assemblyai::TerminationMessage>(*parsed)) {
      return core::fail(
          handshake_failed(core::ErrorKind::Unavailable, "server ended cloud streaming session before handshake"));
    }
    core::log::warn(kAssemblyaiLog, "unexpected cloud streaming message before handshake (chars={})",
                    core::text::char_count_lossy(read->data));
  }
}

}  // namespace

// The token is part of the result, so the string must stay out of logs. Language, vocabulary and
// the silence limit are added only when set.
std::string assemblyai_stream_query(std::string_view token, const AssemblyAiConnectOptions& options) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("token", std::string(token));
  pairs.emplace_back("speech_model", options.speech_model);
  pairs.emplace_back("sample_rate", std::to_string(options.sample_rate));
  pairs.emplace_back("encoding", "pcm_s16le");
  pairs.emplace_back("format_turns", options.format_turns ? "true" : "false");
  if (options.language) pairs.emplace_back("language", *options.language);
  if (!options.keyterms.empty()) {
    // The terms travel as one JSON array in one parameter: foo and bar give ["foo","bar"]. dump
    // throws before the pair is added, so one bad term drops the whole list and the connection
    // goes on without a vocabulary.
    try {
      // Compact, non-ASCII left as UTF-8; a term that is no valid UTF-8 throws.
      pairs.emplace_back("keyterms_prompt", nlohmann::json(options.keyterms).dump());
    } catch (const nlohmann::json::exception& e) {
      core::log::warn(kAssemblyaiLog, "cloud streaming vocabulary serialization failed: {}; skipping",
                      core::redact_for_log(e.what()));
    }
  }
  if (options.max_turn_silence) pairs.emplace_back("max_turn_silence", std::to_string(*options.max_turn_silence));
  return core::form_serialize(pairs);
}

AssemblyAiSession::AssemblyAiSession(std::uint32_t sample_rate, const AssemblyAiEndpoint& endpoint)
    : link_(sample_rate, kAssemblyAiWriterTexts, session_join_bound(endpoint.socket)),
      termination_wait_(endpoint.termination_wait) {}

// Nothing is read back here and a failed put is ignored, so a session released this way yields no
// durations to report. terminated_ is already true after terminate and while connecting has not
// finished; in those cases nothing is sent.
AssemblyAiSession::~AssemblyAiSession() {
  if (!terminated_) {
    (void)link_.sender.put(WriterMsg::control(std::string(kTerminate)));
    (void)link_.sender.put(WriterMsg::close());
  }
}

core::Status AssemblyAiSession::push_audio_pcm16(std::span<const std::int16_t> samples) {
  return link_.sender.push_audio_pcm16(samples);
}

core::Status AssemblyAiSession::force_endpoint() {
  // Audio still held back goes out first, so the forced end of turn comes after the samples pushed
  // before this call.
  if (auto flushed = link_.sender.flush_pending_audio(); !flushed) return flushed;
  // Marked before it can leave, so its answer cannot come first.
  forced_->store(true);
  if (!link_.sender.put(WriterMsg::control(std::string(kForceEndpoint)))) {
    return core::fail(core::ErrorKind::Unavailable, std::string(kAssemblyAiWriterTexts.flush_failed));
  }
  return core::ok();
}

core::Result<std::optional<assemblyai::FinalTurn>> AssemblyAiSession::poll_final_transcript(
    std::chrono::milliseconds timeout, std::stop_token stop) {
  return poll_channel(*link_.finals, timeout, std::move(stop),
                      "cloud streaming reader closed before delivering a final transcript");
}

core::Result<assemblyai::TerminationInfo> AssemblyAiSession::terminate() {
  if (terminated_) return core::fail(core::ErrorKind::Invalid, "cloud streaming session terminated without metadata");
  // Set before the exchange, so a second call gets Invalid and the destructor sends nothing, even
  // when no metadata arrives.
  terminated_ = true;
  auto closing = link_.end_stream({kTerminate}, termination_wait_);
  auto& info = closing.meta;
  if (info) {
    core::log::info(kAssemblyaiLog, "cloud streaming session terminated (audio_duration={:.3f}s session_duration={:.3f}s)",
                    info->audio_duration_seconds, info->session_duration_seconds);
  } else if (closing.reader_ended) {
    core::log::warn(kAssemblyaiLog, "cloud streaming reader closed before termination metadata");
  } else {
    core::log::warn(kAssemblyaiLog, "no cloud streaming termination metadata within {}ms - closing without billing info",
                    termination_wait_.count());
  }
  // Runs with or without metadata, before the result is judged, so a failed termination closes the
  // link too.
  link_.close_and_join(kAssemblyaiLog);
  if (!info) return core::fail(core::ErrorKind::Unavailable, "cloud streaming session terminated without metadata");
  return *info;
}

core::Result<std::unique_ptr<AssemblyAiSession>> assemblyai_connect(std::string_view token,
                                                                    const AssemblyAiConnectOptions& options,
                                                                    const AssemblyAiEndpoint& endpoint,
                                                                    std::stop_token stop) {
  const auto parsed = core::parse_url(endpoint.url);
  // A base with a query is refused because "?" is appended below: one ending in ?a=1 would get a
  // second question mark, and the value of a would swallow the token.
  if (!parsed || !parsed->host || (parsed->scheme != "wss" && parsed->scheme != "ws") || parsed->query) {
    return core::fail(core::ErrorKind::Invalid, "parse AssemblyAI WS base URL: not a WebSocket URL without a query");
  }
  const std::string url = endpoint.url + "?" + assemblyai_stream_query(token, options);
  core::log::debug(kAssemblyaiLog, "opening cloud streaming socket (sample_rate={}, format_turns={})", options.sample_rate,
                   options.format_turns);
  auto socket = open_streaming_socket(url, {}, endpoint.socket, "failed to connect cloud streaming socket", stop);
  // The client's error can quote the URL, and with it the token.
  if (!socket) return core::fail(socket.error().kind, without_secret(socket.error().message, token));

  // Done before the reader thread starts, so the two do not compete for messages; Begin is used up
  // here.
  auto begin = await_begin(**socket, endpoint, stop);
  if (!begin) return core::fail(begin.error().kind, without_secret(begin.error().message, token));
  core::log::info(kAssemblyaiLog, "cloud streaming session opened (session={}, expires_at={})", id_log_tag(begin->id),
                  begin->expires_at ? std::to_string(*begin->expires_at) : std::string("none"));

  std::unique_ptr<AssemblyAiSession> session(new AssemblyAiSession(options.sample_rate, endpoint));
  session->terminated_ = true;  // until both threads run, a release sends nothing
  // The lambda holds its own copy of the forced_ pointer, whose flag force_endpoint sets, so the
  // reader sees the flag without reaching into the session.
  if (auto started = session->link_.start(*socket, "assemblyai-reader", endpoint.socket.receive_timeout,
                                          [forced = session->forced_](auto finals, auto termination, auto sock,
                                                                      auto timeout, std::stop_token st) {
                                            assemblyai::assemblyai_reader(std::move(finals), std::move(termination),
                                                                          std::move(sock), timeout, st, forced);
                                          });
      !started) {
    return core::fail(started.error());
  }
  session->terminated_ = false;
  return session;
}

void assemblyai_termination_job(std::unique_ptr<AssemblyAiSession> session, const StreamingUsageContext& usage) {
  auto info = session->terminate();
  // Released before the report, so the session is not held while the report runs.
  session.reset();
  if (!info) {
    core::log::warn(kAssemblyaiLog, "cloud streaming session.terminate failed: {}", core::redact_for_log(info.error().message));
    // Without metadata there are no durations, so no usage is reported.
    return;
  }
  report_streaming_usage(usage, kAssemblyAiUsagePath, info->session_duration_seconds, info->audio_duration_seconds,
                         kAssemblyaiLog);
}

// Takes the session over and leaves the wait for metadata to the new thread, so the caller is not
// held up for termination_wait_. The lambda is mutable because it moves the session on into the
// job.
void start_assemblyai_termination(std::unique_ptr<AssemblyAiSession> session, StreamingUsageContext usage) {
  auto thread = core::try_spawn_with_stack(
      "assemblyai-terminate", 0, [session = std::move(session), usage = std::move(usage)](std::stop_token) mutable {
        assemblyai_termination_job(std::move(session), usage);
      });
  // A refused thread took the session with it: released without termination.
  if (thread) core::reap_when_done(std::move(*thread));
}

}  // namespace quelby::stt_cloud
