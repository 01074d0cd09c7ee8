/*
 * Sends one audio track to the cloud transcription service and turns the answer into text or
 * speaker segments. Both upload calls go through the same steps: look up the token, build the
 * multipart form, post it and collect the body under a size cap and a deadline. The plain call
 * then drops text judged to be invented by the model, while the diarized call filters and relabels
 * piece by piece. Failures at any step come back as a step error, and nothing here tries again.
 */
#include "meeting/post/cloud_upload.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/numeric.h"
#include "core/text.h"
#include "stt_local/hallucination_filter.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kUploadLog = "quelby::meeting";
// The form shared by both uploads; the file goes up from disk.
CloudStepResult<std::vector<core::MultipartPart>> track_form(const std::filesystem::path& path, bool diarize,
                                                             std::string_view language) {
  // The part names the file by its path, so the track must stay in place until the exchange is
  // over.
  auto audio = meeting_upload_file_part(path, "audio.wav");
  if (!audio) return std::unexpected(std::move(audio.error()));
  std::vector<core::MultipartPart> parts;
  parts.push_back(std::move(*audio));
  if (diarize) parts.push_back(core::MultipartPart::text("diarize", "true"));
  // With an empty language or "auto" the field is left out altogether, and no language is named to
  // the service.
  if (!language.empty() && language != "auto") parts.push_back(core::MultipartPart::text("language", std::string(language)));
  return parts;
}

// Steps shared by both uploads: token, form, exchange; the 2xx body back.
CloudStepResult<std::string> send_track(const MeetingCloudEndpoint& endpoint, const std::filesystem::path& path,
                                        std::string_view account, std::string_view language, bool diarize) {
  // The token comes before the form, so a signed-out user gets that error even when the track is
  // also unreadable.
  const auto token = meeting_cloud_token(endpoint, account);
  if (!token) return std::unexpected(core::Error(core::ErrorKind::Unavailable, std::string(kNotSignedInUploadText)));
  auto parts = track_form(path, diarize, language);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return post_meeting_form(endpoint, kMeetingTranscribePath, *token, std::move(*parts), endpoint.track_timeout,
                           {"Failed to reach cloud STT endpoint", "Failed to parse cloud STT response"});
}

}  // namespace

bool has_letter_or_digit(std::string_view text) {
  // next_char moves pos past a whole character, so letters outside ASCII count too. "..." or an
  // empty text gives false.
  for (std::size_t pos = 0; pos < text.size();) {
    if (core::text::is_alphanumeric(core::text::next_char(text, pos))) return true;
  }
  return false;
}

std::optional<std::string> meeting_cloud_token(const MeetingCloudEndpoint& endpoint, std::string_view account) {
  auto token = endpoint.secrets.get(std::string(account));
  // A stored but blank token counts as none, which keeps an empty Bearer header from being sent.
  if (!token || account::is_blank(*token)) return std::nullopt;
  return token;
}

std::string upload_file_name(const std::filesystem::path& path, std::string_view fallback) {
  const std::string name = path.filename().string();
  // The name goes into the form as text, so one that is not valid UTF-8 is replaced by the
  // fallback; the path used to open the file is unaffected.
  if (name.empty() || !core::text::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

core::Result<core::MultipartPart> meeting_upload_file_part(const std::filesystem::path& path,
                                                          std::string_view fallback_name) {
  // Checked here, so a file that cannot be read is told apart from a
  // service that cannot be reached.
  std::ifstream probe(path, std::ios::binary);
  std::error_code ec;
  // Opening alone is not enough, since on some platforms a directory opens as a stream. The
  // error_code form keeps a failed lookup from throwing.
  if (!probe || !std::filesystem::is_regular_file(path, ec)) {
    return core::fail(core::wrap_error(core::Error(core::ErrorKind::Io, "cannot read " + path.string()),
                                       "Failed to read audio file: " + path.string()));
  }
  return core::MultipartPart::file_path("audio", path, upload_file_name(path, fallback_name), "audio/wav");
}

CloudStepResult<std::string> post_meeting_form(const MeetingCloudEndpoint& endpoint, std::string_view api_path,
                                               std::string_view token, std::vector<core::MultipartPart> parts,
                                               std::chrono::milliseconds timeout, const CloudFormTexts& texts) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = endpoint.api.url(api_path);
  request.headers.add("Authorization", "Bearer " + std::string(token));
  request.multipart = std::move(parts);
  // The head within the limit, then no pause in the body past it; the
  // deadline below bounds the whole exchange.
  request.timeout = timeout;
  request.idle_timeout = timeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // These four are filled in by the callbacks below and read once the exchange has ended. The
  // status has to arrive with the head before the first chunk, because it decides which cap
  // applies.
  int status = 0;
  std::string body;
  bool too_large = false;
  bool late = false;
  auto response = endpoint.api.client.send_streaming(
      request,
      [&](const core::HttpResponse& head) {
        status = head.status;
        return core::StreamAction::Continue;
      },
      [&](std::string_view chunk) {
        const bool success = status >= 200 && status < 300;
        const std::size_t cap = success ? endpoint.max_reply_bytes : kErrorBodyBytes;
        // Written as a subtraction so that a huge chunk cannot overflow a sum. It cannot wrap
        // either, as body only ever grows up to cap. With a cap of 100 and 90 bytes held, a chunk
        // of 15 marks a success as too large, while an error body keeps 10 more bytes and stops.
        if (chunk.size() > cap - body.size()) {
          if (success) {
            too_large = true;
          } else {
            body.append(chunk.substr(0, cap - body.size()));
          }
          return core::StreamAction::Stop;
        }
        body.append(chunk);
        // The clock is read only when a chunk has arrived; a silent stretch is left to the idle
        // timeout.
        if (std::chrono::steady_clock::now() > deadline) {
          late = true;
          return core::StreamAction::Stop;
        }
        return core::StreamAction::Continue;
      });
  auto unreachable = [&](core::Error cause) {
    return std::unexpected(CloudStepError(core::wrap_error(std::move(cause), std::string(texts.unreachable))));
  };
  if (!response) return unreachable(response.error());
  // Tested before the status, so a late answer is reported as unreachable whatever its code.
  if (late) {
    return unreachable(core::Error(core::ErrorKind::Timeout, fmt::format("no whole answer within {} ms", timeout.count())));
  }
  if (status < 200 || status > 299) {
    // A 401 means the token was refused, so the cached secrets are dropped before the error goes
    // back and a later lookup does not reuse them.
    if (status == 401) endpoint.secrets.cache_clear();
    return std::unexpected(CloudStepError(stt_cloud::cloud_error_from_status(status, body)));
  }
  // Set only for a 2xx answer, so an oversized error body never ends up here.
  if (too_large) {
    return std::unexpected(CloudStepError(core::wrap_error(
        core::Error(core::ErrorKind::TooLarge, fmt::format("reply larger than {} bytes", endpoint.max_reply_bytes)),
        std::string(texts.unreadable))));
  }
  return body;
}

std::uint64_t reply_seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  // The comparison is false for NaN as well as for negative times, so both become 0; values past
  // the 64-bit range saturate. For example, 1.2346 s becomes 1235 ms.
  return ms > 0.0 ? core::saturating_cast<std::uint64_t>(ms) : 0;
}

CloudStepResult<std::string> upload_meeting_track(const MeetingCloudEndpoint& endpoint,
                                                  const std::filesystem::path& path, std::string_view account,
                                                  std::string_view language) {
  auto body = send_track(endpoint, path, account, language, false);
  if (!body) return std::unexpected(std::move(body.error()));
  auto reply = read_transcribe_reply(*body);
  if (!reply) return std::unexpected(core::wrap_error(std::move(reply.error()), "Failed to parse cloud STT response"));
  // An empty transcript is a success and skips the check. Dropped text also comes back as an empty
  // success, so callers cannot tell the two apart and should read either as no speech.
  if (!reply->text.empty()) {
    if (auto reason = stt_local::whisper_hallucination_reason(reply->text)) {
      // Counts only: the transcript is the user's speech.
      const auto counts = core::count_chars_and_words(reply->text);
      core::log::write(core::log::Level::Debug, kUploadLog, "Meeting Cloud-post upload response dropped",
                       {{"dropped_by", std::string(*reason)},
                        {"chars", std::to_string(counts.chars)},
                        {"words", std::to_string(counts.words)}});
      return std::string();
    }
  }
  // The text is a member of the reply, not a local of its own, so without the move it would be
  // copied.
  return std::move(reply->text);
}

std::optional<std::vector<TranscriptSegment>> diarized_reply_segments(const std::vector<DiarizedSeg>& pieces) {
  std::vector<TranscriptSegment> out;
  std::vector<std::string> keys;
  for (const auto& piece : pieces) {
    std::string text = core::text::normalize_whitespace(piece.text);
    // Filtered before the speaker is looked up, so a dropped piece uses up no number and does not
    // count as a second speaker.
    if (!has_letter_or_digit(text) || stt_local::whisper_hallucination_reason(text)) continue;
    // Pieces without an id share one speaker, which is also the one the service may name
    // "speaker_00" itself.
    const std::string key = piece.speaker_id.value_or("speaker_00");
    auto it = std::find(keys.begin(), keys.end(), key);
    // Speakers are numbered from 0 in order of first appearance: ids "b", "a", "b" become
    // speaker_0, speaker_1, speaker_0. The index is taken before the push_back, which may
    // invalidate the iterator.
    const std::size_t index = static_cast<std::size_t>(it - keys.begin());
    if (it == keys.end()) keys.push_back(key);
    TranscriptSegment segment;
    segment.text = std::move(text);
    segment.speaker = "speaker_" + std::to_string(index);
    segment.channel = "system";
    segment.start_ms = reply_seconds_to_ms(piece.start);
    // Keeps each segment at least 1 ms long even when the service gives an end at or before the
    // start: 2.0 to 2.0 s becomes 2000 to 2001. At the very top of the range the addition would
    // wrap to 0, so the end equals the start there.
    const std::uint64_t floor = segment.start_ms == UINT64_MAX ? UINT64_MAX : segment.start_ms + 1;
    segment.end_ms = std::max(reply_seconds_to_ms(piece.end), floor);
    out.push_back(std::move(segment));
  }
  // No usable piece gives none instead of an empty list, so a list that is returned has at least
  // one segment.
  if (out.empty()) return std::nullopt;
  // Whether there was one speaker or several is known only after the loop, hence the second pass
  // over the labels.
  if (keys.size() == 1) {
    for (auto& s : out) s.speaker = "Others";
  }
  return out;
}

CloudStepResult<DiarizedUpload> upload_meeting_track_diarized(const MeetingCloudEndpoint& endpoint,
                                                              const std::filesystem::path& path,
                                                              std::string_view account, std::string_view language) {
  auto body = send_track(endpoint, path, account, language, true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto reply = read_diarized_transcribe_reply(*body);
  if (!reply) return std::unexpected(core::wrap_error(std::move(reply.error()), "Failed to parse cloud STT response"));
  DiarizedUpload out;
  // The whole text is passed on unfiltered, unlike in the plain upload, so it can still hold words
  // whose pieces are dropped from the segments.
  out.text = std::move(reply->text);
  if (reply->segments) out.segments = diarized_reply_segments(*reply->segments);
  return out;
}

}  // namespace quelby::meeting
