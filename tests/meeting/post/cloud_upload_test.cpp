// The meeting uploads against the fake cloud service: the forms they send,
// how they read the answers, and which failures are the service's.
#include "meeting/post/cloud_upload.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "meeting/post/post_cloud_fixture.h"
#include "meeting/post/post_fixture.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

using namespace std::chrono_literals;
using Kind = stt_cloud::CloudTranscriptionError::Kind;
using test_post::kCloudEmail;

// Each test gets its own fake service, keyring and temporary folder with one recorded track in it.
// The tests script the service's answers first, then upload, then look at the result and at the
// calls the service recorded.
class MeetingUpload : public ::testing::Test, public test_post::CloudHome {
protected:
  void SetUp() override { test_post::write_wav(track, test_post::tone(8000)); }

  test::TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::filesystem::path track = dir / "system.wav";
};

TEST_F(MeetingUpload, SendsTheMeetingFormWithTheBearerToken) {
  const struct {
    const char* language;
    // Empty means the form carries no language part. An empty language and "auto" are both left
    // out, but " auto" with its leading space is sent as it stands, so the match is exact.
    std::optional<std::string> sent;
  } cases[] = {{"de", "de"}, {"", std::nullopt}, {"auto", std::nullopt}, {" auto", " auto"}};
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    auto text = upload_meeting_track(endpoint(), track, kCloudEmail, c.language);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "hello from the cloud");
    auto diarized = upload_meeting_track_diarized(endpoint(), track, kCloudEmail, c.language);
    ASSERT_TRUE(diarized) << diarized.error().message();
    EXPECT_EQ(diarized->text, "hello from the cloud");
    EXPECT_FALSE(diarized->segments);
    const auto calls = cloud.transcribe_calls();
    // Calls pile up over the rounds and each round adds two, so seen moves on inside the
    // assertion. In the second round it becomes 4, and the plain call is at index 2 and the
    // diarized one at index 3.
    ASSERT_EQ(calls.size(), seen += 2);
    const auto& plain = calls[seen - 2];
    const auto& with_speakers = calls[seen - 1];
    EXPECT_EQ(plain.account, kCloudEmail);
    std::vector<std::string> want = {"audio"};
    if (c.sent) want.push_back("language");
    EXPECT_EQ(part_names(plain), want);
    // The order of the parts is checked too: "diarize" comes right after "audio" and before
    // "language" where there is one.
    want.insert(want.begin() + 1, "diarize");
    EXPECT_EQ(part_names(with_speakers), want);
    EXPECT_EQ(with_speakers.part("diarize"), "true");
    EXPECT_EQ(plain.part("language"), c.sent);
    EXPECT_EQ(plain.parts[0].filename, "system.wav");
    EXPECT_EQ(plain.parts[0].content_type, "audio/wav");
    EXPECT_EQ(plain.part("audio"), test::read_file(track));
  }
  // The fallback name is used when the path has no last component, and when that component is not
  // valid UTF-8.
  EXPECT_EQ(upload_file_name("/", "audio.wav"), "audio.wav");
  EXPECT_EQ(upload_file_name(std::string("/tmp/\xff\xfe.wav"), "audio.wav"), "audio.wav");
}

// The body with its boundary (random per request) replaced.
std::string without_boundary(const test::CapturedRequest& r) {
  std::string body = r.body;
  // A multipart body opens with two dashes, the boundary and a line break. For "--abc\r\n" the
  // break is found at 5, so 3 characters are taken from position 2, giving "abc".
  const std::string boundary = body.substr(2, body.find("\r\n") - 2);
  for (auto at = body.find(boundary); at != std::string::npos; at = body.find(boundary, at)) {
    body.replace(at, boundary.size(), "BOUNDARY");
  }
  return body;
}

TEST_F(MeetingUpload, TheFileGoesUpFromDiskAsTheRequestOfItsBytesInMemory) {
  ASSERT_TRUE(upload_meeting_track(endpoint(), track, kCloudEmail, "de"));
  std::vector<core::MultipartPart> parts;
  // The same parts in the same order as the upload above sends them; swapping them would make the
  // bodies differ for a reason the test is not about.
  parts.push_back(core::MultipartPart::file_data("audio", "system.wav", test::read_file(track), "audio/wav"));
  parts.push_back(core::MultipartPart::text("language", "de"));
  ASSERT_TRUE(post_meeting_form(endpoint(), kMeetingTranscribePath, test_post::kCloudToken, std::move(parts), 20s,
                                {"unreachable", "unreadable"}));
  const auto requests = cloud.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& streamed = requests[0];
  const auto& in_memory = requests[1];
  // The length is announced up front, and the file's body is not sent in chunks. The two lengths
  // can be equal only because the random boundaries are equally long.
  EXPECT_EQ(streamed.headers.at("Content-Length"), in_memory.headers.at("Content-Length"));
  EXPECT_FALSE(streamed.headers.contains("Transfer-Encoding"));
  EXPECT_GT(streamed.body.size(), test::read_file(track).size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary bodies.
  EXPECT_TRUE(without_boundary(streamed) == without_boundary(in_memory));
}

TEST_F(MeetingUpload, AKnownHallucinationIsDroppedFromThePlainUploadOnly) {
  cloud.set_transcript("Thank you for watching!");
  test::LogCapture logs;
  auto text = upload_meeting_track(endpoint(), track, kCloudEmail, "en");
  ASSERT_TRUE(text);
  // A dropped transcript is a success with empty text, not an error, so the caller sees a track in
  // which nothing was said.
  EXPECT_EQ(*text, "");
  EXPECT_EQ(logs.count("Meeting Cloud-post upload response dropped"), 1u);
  EXPECT_EQ(logs.count("watching"), 0u) << "the transcript stays out of the log";
  auto diarized = upload_meeting_track_diarized(endpoint(), track, kCloudEmail, "en");
  ASSERT_TRUE(diarized);
  // The diarized upload hands the whole text on unfiltered; its filter works on the single pieces
  // instead.
  EXPECT_EQ(diarized->text, "Thank you for watching!");
}

TEST_F(MeetingUpload, OnlyTheServicesAnswersAreCloudErrors) {
  // 50 × 1,048,576 = 52,428,800 bytes, used both as an error body and inside an otherwise valid
  // answer, to show that neither is taken in whole.
  const std::string big(50u << 20, 'x');
  struct Case {
    const char* name;
    std::function<void()> script;
    std::optional<Kind> kind;  // none: not a cloud error
    std::string message;       // the start of it
  };
  const Case cases[] = {
      {"401", [&] { cloud.revoke(test_post::kCloudToken); }, Kind::SessionExpired, "cloud session expired"},
      {"403", [&] { cloud.queue_transcribe_answer(test::FakeResponse::text("no minutes left", 403)); }, Kind::Auth,
       "cloud auth failed: HTTP 403: no minutes left"},
      {"503", [&] { cloud.queue_transcribe_answer(test::FakeResponse::text("", 503)); }, Kind::Unreachable,
       "cloud unreachable: HTTP 503: "},
      {"404", [&] { cloud.queue_transcribe_answer(test::FakeResponse::text("gone", 404)); }, Kind::Other,
       "cloud error: HTTP 404: gone"},
      {"a huge error body", [&] { cloud.queue_transcribe_answer(test::FakeResponse::text(big, 502)); }, Kind::Unreachable,
       "cloud unreachable: HTTP 502: xxx"},
      {"dropped", [&] { cloud.queue_transcribe_answer(test::FakeResponse::of(test::Behaviour::Drop)); }, std::nullopt,
       "Failed to reach cloud STT endpoint"},
      {"stalled", [&] { cloud.queue_transcribe_answer(test::FakeResponse::of(test::Behaviour::Stall)); }, std::nullopt,
       "Failed to reach cloud STT endpoint"},
      {"unreadable", [&] { cloud.queue_transcribe_answer(test::FakeResponse::json(R"({"text":"a","text":"b"})")); },
       std::nullopt, "Failed to parse cloud STT response"},
      {"a 50 MB answer", [&] { cloud.queue_transcribe_answer(test::FakeResponse::json("{\"text\":\"" + big + "\"}")); },
       std::nullopt, "Failed to parse cloud STT response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short only where the stall is the point: big answers take their time on a loaded machine.
    track_timeout = std::string_view(c.name) == "stalled" ? 1500ms : 60s;
    // The 401 case revokes the token, so the session is put back in each round. It has to happen
    // before the script runs, or it would undo the revocation.
    cloud.add_session(kCloudEmail, test_post::kCloudToken);
    c.script();
    auto r = upload_meeting_track(endpoint(), track, kCloudEmail, "en");
    ASSERT_FALSE(r);
    // rfind with position 0 matches only at the start, so this is a prefix check. The printed
    // message is cut to 200 characters in case a huge body got into it.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message().substr(0, 200);
    // A status code from the service gives a cloud error with a kind. A broken connection, a
    // timeout or an unreadable body gives a plain message and a null cloud().
    ASSERT_EQ(r.error().cloud() != nullptr, c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ(r.error().cloud()->kind, *c.kind);
    }
    // The quoted body is cut to a limit. The 64 spare bytes are for the words before it: "cloud
    // unreachable: HTTP 502: " takes 29.
    EXPECT_LE(r.error().message().size(), kErrorBodyBytes + 64);
  }
}

TEST_F(MeetingUpload, NothingIsSentWithoutATokenOrAFile) {
  const std::string no_token = "Not signed in — please sign in to use cloud processing";
  // Another account than the one signed in: the token is looked up by email, and this one has
  // none.
  auto other = upload_meeting_track(endpoint(), track, "bob@example.com", "en");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), no_token);
  ASSERT_TRUE(keyring->set(account::kCloudKeyringService, kCloudEmail, "  "));
  // The keyring was written directly, so the cache is emptied to make the next upload read the new
  // value instead of a remembered token.
  secrets->cache_clear();
  auto blank = upload_meeting_track_diarized(endpoint(), track, kCloudEmail, "en");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), no_token);
  EXPECT_FALSE(blank.error().cloud());

  // A good token again, so that the missing file is the only thing left to stop the upload.
  ASSERT_TRUE(keyring->set(account::kCloudKeyringService, kCloudEmail, test_post::kCloudToken));
  secrets->cache_clear();
  auto missing = upload_meeting_track(endpoint(), dir / "none.wav", kCloudEmail, "en");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read audio file: " + (dir / "none.wav").string());
  // Covers all three attempts: each failed before a request reached the service.
  EXPECT_TRUE(cloud.transcribe_calls().empty());
}

// Five pieces go in and three come out: "..." has no words and the known hallucination is dropped.
// B speaks first and becomes speaker_0, A becomes speaker_1, and B keeps its number when it
// returns.
TEST_F(MeetingUpload, DiarizedPiecesBecomeSystemSegmentsBySpeakerOfFirstAppearance) {
  const nlohmann::json pieces = nlohmann::json::array({
      {{"speaker_id", "B"}, {"text", "  Let us  begin\n now. "}, {"start", -0.5}, {"end", 0.0}},
      {{"speaker_id", "A"}, {"text", "..."}, {"start", 1.0}, {"end", 2.0}},
      {{"speaker_id", "A"}, {"text", "Agreed."}, {"start", 2.0625}, {"end", 3.2}},
      {{"speaker_id", "C"}, {"text", "Thank you for watching!"}, {"start", 4.0}, {"end", 5.0}},
      {{"speaker_id", "B"}, {"text", "Then the budget."}, {"start", 6.0}, {"end", 5.0}},
  });
  cloud.queue_transcribe_answer(test::FakeResponse::json(nlohmann::json{{"text", "whole"}, {"segments", pieces}}.dump()));
  auto r = upload_meeting_track_diarized(endpoint(), track, kCloudEmail, "en");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->segments);
  const auto& s = *r->segments;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].text, "Let us begin now.");
  EXPECT_EQ(s[0].speaker, "speaker_0");
  EXPECT_EQ(s[0].channel, "system");
  EXPECT_EQ(s[0].start_ms, 0u);
  // An end at or before the start is moved to one millisecond after it. Here -0.5 s is raised to 0
  // and the end of 0.0 becomes 1; the last piece, 6.0 to 5.0, becomes 6000 to 6001.
  EXPECT_EQ(s[0].end_ms, 1u);
  EXPECT_EQ(s[1].speaker, "speaker_1");
  EXPECT_EQ(s[1].start_ms, 2063u);  // halves away from zero
  EXPECT_EQ(s[1].end_ms, 3200u);
  EXPECT_EQ(s[2].speaker, "speaker_0");
  EXPECT_EQ(s[2].start_ms, 6000u);
  EXPECT_EQ(s[2].end_ms, 6001u);
  EXPECT_FALSE(s[2].assignment_state || s[2].sequence_id || s[2].wall_clock_iso);

  // One speaker left (the rest unlabelled or skipped): all "Others".
  auto one = diarized_reply_segments({{std::nullopt, "Hello there.", 0, 1}, {"speaker_00", "Still me.", 1, 2},
                                      {"B", "?!", 2, 3}});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[0].speaker, "Others");
  EXPECT_EQ((*one)[1].speaker, "Others");
  // With no usable piece left the result is empty rather than an empty list, as if the reply had
  // brought no segments.
  EXPECT_FALSE(diarized_reply_segments({{"A", "...", 0, 1}, {"B", " ", 1, 2}}));
}

TEST(MeetingUploadTimes, SecondsRoundHalfAwayFromZeroAndSaturate) {
  // 0.0625 s is exactly 62.5 ms, a half that binary floating point holds without error, so the 63
  // does show the rounding rule.
  EXPECT_EQ(reply_seconds_to_ms(0.0625), 63u);
  EXPECT_EQ(reply_seconds_to_ms(1.2344), 1234u);
  EXPECT_EQ(reply_seconds_to_ms(-0.5), 0u);
  EXPECT_EQ(reply_seconds_to_ms(-0.0004), 0u);
  // Converting a double that is too large, or NaN, to an unsigned integer is undefined in C++, so
  // both need handling before the cast: the first gives the largest value, the second 0.
  EXPECT_EQ(reply_seconds_to_ms(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(reply_seconds_to_ms(std::nan("")), 0u);
}

}  // namespace
}  // namespace quelby::meeting
