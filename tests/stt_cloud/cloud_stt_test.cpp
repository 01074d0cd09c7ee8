/*
 * Sends a short WAV to a fake cloud service over HTTP and checks how each answer comes back as a
 * transcript or a sorted error. Three entry points are driven: the full request, a wrapper that
 * yields just the text, and a connection-test variant that reports errors as plain strings. A test
 * first sets the fake up, by queueing an answer, revoking the token or changing the route, and
 * then makes the call, because the fake must be ready before the request arrives. The last test
 * needs no service and checks how a network error is worded.
 */
#include "stt_cloud/cloud_stt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_stt_fixture.h"
#include "support/log_capture.h"

namespace quelby::stt_cloud {
namespace {

using namespace std::chrono_literals;
using Kind = CloudTranscriptionError::Kind;
using testing::kEmail;
using testing::kToken;

// Adds nothing to the fixture but a suite name. GoogleTest builds a new object for each test, so
// revoked tokens, queued answers and changed routes last until the end of one test and no longer.
class CloudSttRequest : public testing::CloudSttFixture {};

// Keeps the recorded order and any duplicates, so one vector comparison proves the order of the
// parts and also that no unexpected part was sent.
std::vector<std::string> part_names(const test::TranscribeCall& call) {
  std::vector<std::string> out;
  for (const auto& p : call.parts) out.push_back(p.name);
  return out;
}

TEST_F(CloudSttRequest, SendsTheFormInOrderWithTheSessionToken) {
  struct Case {
    const char* name;
    std::string language;
    std::optional<std::string> prompt;
    std::optional<std::string> session_id;
    std::vector<std::string> parts;
    // What the service must receive, as opposed to what the caller passed: the prompt loses its
    // outer blanks, and nullopt means that the part is absent, not that it is blank.
    std::optional<std::string> sent_prompt;
  };
  const Case cases[] = {
      {"everything", "de", "  Ada, Quelby  ", "5f0c-uuid", {"audio", "language", "model", "prompt", "session_id"}, "Ada, Quelby"},
      {"blank prompt, empty id", "en", " \t ", "", {"audio", "language", "model"}, std::nullopt},
      {"empty language is still sent", "", std::nullopt, std::nullopt, {"audio", "language", "model"}, std::nullopt},
      {"id without prompt", "fr", std::nullopt, "id-7", {"audio", "language", "model", "session_id"}, std::nullopt},
  };
  // The fake keeps its calls across the cases, so the expected total grows by one per pass. A
  // request sent twice would fail the size check below.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These views point into the strings of the current case. That is sound because the table
    // outlives the loop body and c is a reference into it, not a copy.
    std::optional<std::string_view> prompt, id;
    if (c.prompt) prompt = *c.prompt;
    if (c.session_id) id = *c.session_id;
    auto r = cloud_stt_request(endpoint(), wav, c.language, kToken, prompt, id);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->text, "hello from the cloud");
    EXPECT_EQ(r->provider, "fake-cloud");
    EXPECT_EQ(r->model, "whisper-1");
    // Held in a local, since the reference to the last call below needs the list to stay alive for
    // the rest of the pass.
    const auto calls = cloud.transcribe_calls();
    ASSERT_EQ(calls.size(), ++seen);
    const auto& call = calls.back();
    EXPECT_EQ(call.account, kEmail);
    EXPECT_EQ(part_names(call), c.parts);
    EXPECT_EQ(call.part("audio"), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(call.part("language"), c.language);
    EXPECT_EQ(call.part("prompt"), c.sent_prompt);
    if (c.session_id && !c.session_id->empty()) {
      EXPECT_EQ(call.part("session_id"), *c.session_id);
    }
  }
  // The fake checks the file name, content type and WAV format; it took all.
  EXPECT_EQ(cloud.server().requests().back().path, "/api/stt/transcribe");
}

// The status picks the kind and the body is carried along unparsed, even when it is JSON. For 500
// with "boom" the message is "HTTP 500: boom", and display() puts "cloud unreachable: " in front
// of it because of the kind.
TEST_F(CloudSttRequest, ErrorStatuses) {
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string message;
    std::string display;
  };
  // 403 is Auth, 500 and 503 are Unreachable, and 300, 404 and 413 are Other. So a client error
  // such as 413 is not reported as an outage.
  const Case cases[] = {
      {403, "plan has no cloud minutes", Kind::Auth, "HTTP 403: plan has no cloud minutes",
       "cloud auth failed: HTTP 403: plan has no cloud minutes"},
      {413, "payload too large", Kind::Other, "HTTP 413: payload too large", "cloud error: HTTP 413: payload too large"},
      {404, "", Kind::Other, "HTTP 404: ", "cloud error: HTTP 404: "},
      {500, "boom", Kind::Unreachable, "HTTP 500: boom", "cloud unreachable: HTTP 500: boom"},
      {503, R"({"error":"overloaded"})", Kind::Unreachable, R"(HTTP 503: {"error":"overloaded"})",
       R"(cloud unreachable: HTTP 503: {"error":"overloaded"})"},
      {300, "moved", Kind::Other, "HTTP 300: moved", "cloud error: HTTP 300: moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Answers the next request in place of the fake's own transcript, so it has to be queued
    // before the call in each pass.
    cloud.queue_transcribe_answer(test::FakeResponse::text(c.body, c.status));
    auto r = cloud_stt_request(endpoint(), wav, "en", kToken);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().display(), c.display);
  }
  // Upper edge of the success range: 299 is decoded like any good answer, while 300 in the table
  // above is already an error.
  cloud.queue_transcribe_answer(test::FakeResponse::json(R"({"text":"edge of success"})", 299));
  auto ok = cloud_stt_request(endpoint(), wav, "en", kToken);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text, "edge of success");
}

TEST_F(CloudSttRequest, ARejectedSessionIsSessionExpiredAndEmptiesTheSecretCache) {
  // Fills the cache with the old token. Without this step the read at the end would find the new
  // token in the keyring even if the cache had never been emptied.
  ASSERT_TRUE(secrets->set(kEmail, kToken).has_value());
  // A fresh sign-in elsewhere stored a new secret the cache does not know.
  ASSERT_TRUE(keyring->set(account::kCloudKeyringService, kEmail, "device-token-2").has_value());
  // From here the service refuses the token that the request is about to send.
  cloud.revoke(kToken);
  auto r = cloud_stt_request(endpoint(), wav, "en", kToken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::SessionExpired);
  EXPECT_EQ(r.error().message, "");
  EXPECT_EQ(r.error().display(), "cloud session expired");
  // A cache that was still filled would answer "device-token-1". Getting the second token shows
  // that the store went back to the keyring.
  EXPECT_EQ(secrets->get(kEmail), "device-token-2");
  // Only the cache was emptied: nothing was deleted.
  EXPECT_EQ(keyring->get(account::kCloudKeyringService, kEmail).value(), "device-token-2");
}

// These bodies arrive with a good status, so the failure comes from decoding and not from the
// status. It is reported as Other: the service was reached, but its answer could not be used.
TEST_F(CloudSttRequest, AnswersThatDoNotDecode) {
  struct Case {
    std::string body;
    std::string needle;  // in the message after "decode response: "
  };
  const Case cases[] = {
      {R"({"provider":"x"})", "missing field `text`"},
      {R"({"text":42})", "expected a string"},
      {R"(["text"])", "struct TranscribeResponse"},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cloud.queue_transcribe_answer(test::FakeResponse::json(c.body));
    auto r = cloud_stt_request(endpoint(), wav, "en", kToken);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Other);
    // rfind with position 0 looks at the start of the string and nowhere else, so this is a prefix
    // test.
    EXPECT_EQ(r.error().message.rfind("decode response: ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find(c.needle), std::string::npos) << r.error().message;
  }
}

// A null provider and a missing model both end as nullopt, the unknown key "extra" is skipped, and
// a transcript without words is a success, not an error.
TEST_F(CloudSttRequest, OptionalFieldsAndAnEmptyText) {
  cloud.queue_transcribe_answer(test::FakeResponse::json(R"({"text":"","provider":null,"extra":[1,2]})"));
  auto r = cloud_stt_request(endpoint(), wav, "en", kToken);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->text, "");
  EXPECT_EQ(r->provider, std::nullopt);
  EXPECT_EQ(r->model, std::nullopt);
}

// A known hallucination counts as a successful request whose text is emptied, so the provider and
// model are still filled in. The log may say that and why something was dropped, but not what was
// said.
TEST_F(CloudSttRequest, AHallucinatedAnswerBecomesEmptyAndOnlyItsSizeIsLogged) {
  // Has to be in place before the request, or the line counted below would be missed.
  test::LogCapture log(core::log::LevelFilter::Debug);
  cloud.set_transcript("Thank you for watching!");
  auto r = cloud_stt_request(endpoint(), wav, "en", kToken);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->text, "");
  EXPECT_EQ(r->provider, "fake-cloud");
  EXPECT_EQ(r->model, "whisper-1");
  EXPECT_EQ(log.count("Cloud STT response dropped"), 1u) << log.text();
  EXPECT_EQ(log.count("dropped_by=known_hallucination"), 1u) << log.text();
  EXPECT_EQ(log.text().find("watching"), std::string::npos) << "the transcript reached the log: " << log.text();

  // The counterpart: an ordinary sentence must pass the same filter unchanged, here through the
  // wrapper that returns the string alone.
  cloud.set_transcript("Please send the report by Friday.");
  auto kept = cloud_stt_transcribe(endpoint(), wav, "en", kToken);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "Please send the report by Friday.");
}

TEST_F(CloudSttRequest, TransportFailuresAreUnreachable) {
  // A stalled service: the request's own time-out ends it.
  cloud.server().on("POST", "/api/stt/transcribe", test::Route::of(test::Behaviour::Stall));
  // The short limit keeps the test quick, since the stalled route never answers and only the
  // time-out can end the call.
  auto stalled = cloud_stt_request(endpoint(300ms), wav, "en", kToken);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, Kind::Unreachable);
  EXPECT_EQ(stalled.error().message.rfind("network error: ", 0), 0u) << stalled.error().message;

  cloud.server().on("POST", "/api/stt/transcribe", test::Route::of(test::Behaviour::Drop));
  auto dropped = cloud_stt_transcribe(endpoint(), wav, "en", kToken);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, Kind::Unreachable);
  // The wrapper passes the same error on: display() puts the kind's text in front of the message,
  // which itself starts with "network error: ".
  EXPECT_EQ(dropped.error().display().rfind("cloud unreachable: network error: ", 0), 0u) << dropped.error().display();
}

TEST_F(CloudSttRequest, TenMegabyteAnswersAreReadWhole) {
  // Ten megabytes of answer around an ordinary transcript: keys the client
  // does not know are skipped, the text comes through.
  std::string words;
  // Each word carries its own number, so a lost, repeated or reordered stretch would show in the
  // comparison.
  for (int i = 0; i < 2000; ++i) words += "word" + std::to_string(i) + ' ';
  words.pop_back();
  nlohmann::json segments = nlohmann::json::array();
  // Runs 10,485,760 / 1024 = 10,240 times. Each string takes 1,003 bytes as JSON with its quotes
  // and comma, which makes about 10.27 million bytes.
  for (std::size_t size = 0; size < 10u << 20; size += 1024) segments.push_back(std::string(1000, 's'));
  // nlohmann::json sorts object keys, so "segments" is written before "text". The transcript
  // therefore comes after the bulk, and a reader that stopped early would not find it.
  cloud.queue_transcribe_answer(test::FakeResponse::json(nlohmann::json{{"segments", segments}, {"text", words}}.dump()));
  auto r = cloud_stt_transcribe(endpoint(), wav, "en", kToken);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, words);

  // The error path has to keep a large body whole as well: the message is the status followed by
  // the full 10,485,760 bytes.
  const std::string body(10u << 20, 'e');
  cloud.queue_transcribe_answer(test::FakeResponse::text(body, 502));
  auto err = cloud_stt_transcribe(endpoint(), wav, "en", kToken);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, Kind::Unreachable);
  EXPECT_EQ(err.error().message, "HTTP 502: " + body);
}

TEST_F(CloudSttRequest, TheTestVariant) {
  struct Case {
    const char* name;
    std::optional<test::FakeResponse> answer;  // none: the fake's own answer
    bool revoke;
    std::expected<std::string, std::string> want;
  };
  // The revoking case stands last because the loop does not restore the session; any case after it
  // would be refused too. Unlike the ordinary request, this variant keeps a known hallucination
  // and adds the reason phrase to the status, with a placeholder where 599 has none.
  const Case cases[] = {
      {"success, no hallucination check", test::FakeResponse::json(R"({"text":"Thank you for watching!"})"), false,
       "Thank you for watching!"},
      {"500", test::FakeResponse::text("boom", 500), false,
       std::unexpected("HTTP 500 Internal Server Error from cloud STT: boom")},
      {"413", test::FakeResponse::text("", 413), false, std::unexpected("HTTP 413 Payload Too Large from cloud STT: ")},
      {"no reason phrase", test::FakeResponse::text("odd", 599), false,
       std::unexpected("HTTP 599 <unknown status code> from cloud STT: odd")},
      {"401", std::nullopt, true, std::unexpected("session_expired")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) cloud.queue_transcribe_answer(*c.answer);
    if (c.revoke) cloud.revoke(kToken);
    auto r = cloud_stt_test_request(endpoint(), wav, "", kToken);
    // Compares two std::expected values, so a success with the right text and an error with the
    // right text are both checked here, and a mix-up of the two fails.
    EXPECT_EQ(r, c.want);
  }
  // Only the first three parts, whatever else there is.
  for (const auto& call : cloud.transcribe_calls()) {
    EXPECT_EQ(part_names(call), (std::vector<std::string>{"audio", "language", "model"}));
  }

  // Undoes the revocation of the last case; otherwise the next request would end as
  // "session_expired" before its answer was decoded.
  cloud.add_session(kEmail, kToken);
  cloud.queue_transcribe_answer(test::FakeResponse::json(R"({"txt":"x"})"));
  auto undecodable = cloud_stt_test_request(endpoint(), wav, "en", kToken);
  ASSERT_FALSE(undecodable.has_value());
  // The decoder's text comes first here, without the "decode response: " that the ordinary request
  // puts in front.
  EXPECT_EQ(undecodable.error().rfind("missing field `text`", 0), 0u) << undecodable.error();

  cloud.server().on("POST", "/api/stt/transcribe", test::Route::of(test::Behaviour::Stall));
  auto stalled = cloud_stt_test_request(endpoint(300ms), wav, "en", kToken);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().rfind("network error reaching " + cloud.base_url() + ": ", 0), 0u) << stalled.error();
}

// The new message is built from the address and the client error's own message, and the cause
// chain is left behind. The cause "socket" is attached so that there is something to drop;
// full_text() equal to the message shows that no trace of it remains.
TEST(NetworkErrorReaching, OnlyTheClientErrorsTextSurvives) {
  core::Error client(core::ErrorKind::Timeout, "operation timed out");
  client.cause = std::make_shared<const core::Error>(core::ErrorKind::Io, "socket");
  const core::Error e = network_error_reaching("https://api.example.test", std::move(client));
  EXPECT_EQ(e.message, "network error reaching https://api.example.test: operation timed out");
  EXPECT_EQ(e.cause, nullptr);
  EXPECT_EQ(e.full_text(), e.message);
}

}  // namespace
}  // namespace quelby::stt_cloud
