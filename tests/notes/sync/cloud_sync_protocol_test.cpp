/*
 * Checks the steps a sync cycle is built from: the cursor text, the guard on mass deletions, and
 * the pull, push and delete requests. The cursor and guard tests are plain calls, while the others
 * talk over HTTP to a fake cloud that hands out prepared answers and records what it received.
 * Answers are therefore set before the call, and the recorded requests are read after it. A pull
 * gives rows or a fixed error text, a push may be sent a second time uncompressed, and a bulk
 * delete may turn into one request per id.
 */
#include "notes/sync/cloud_sync_protocol.h"

#include <gtest/gtest.h>

#include "core/compress.h"
#include "fakes/fake_cloud.h"
#include "support/log_capture.h"

namespace quelby::notes {
namespace {

using test::Behaviour;
using test::FakeCloud;
using test::FakeResponse;

// The session's token and the one in endpoint() must be the same. A test that needs a refused
// session changes the token in its own copy of the endpoint.
class ProtocolTest : public ::testing::Test {
protected:
  ProtocolTest() { cloud.add_session("ada@example.com", "tok-1"); }
  CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  FakeCloud cloud;
};

TEST(SyncCursor, NormalisesToTheCloudForm) {
  struct Case {
    std::string in, out;
  };
  // Plain digits are read as Unix seconds, and a number too large for that falls back to the
  // epoch, which means a full pull. A well-formed time is passed through as it stands, with its
  // offset and fraction, and isn't rewritten to UTC.
  for (const Case& c : std::vector<Case>{
           {"", "1970-01-01T00:00:00Z"},
           {"0", "1970-01-01T00:00:00Z"},
           {"1700000000", "2023-11-14T22:13:20Z"},
           {"951782400", "2000-02-29T00:00:00Z"},
           {"99999999999999999999999", "1970-01-01T00:00:00Z"},
           {"2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00+02:00"},
           {"2024-05-01T10:00:00.123Z", "2024-05-01T10:00:00.123Z"},
           // Characters that would change the query go back to the cloud form.
           {"2024-05-01T10:00:00Z&since=0#x", "2024-05-01T10:00:00Z"},
           {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00Z"},
       }) {
    EXPECT_EQ(sync_cursor_normalize(c.in), c.out) << c.in;
  }
}

// Times are compared in whole seconds: 00:00:00.900 is no later than 00:00:00, so the current text
// stays. An empty candidate counts as the epoch and can't move the cursor back.
TEST(SyncCursor, OnlyAStrictlyLaterCandidateWins) {
  EXPECT_EQ(sync_cursor_later("2024-01-01T00:00:00Z", "2024-01-01T00:00:00.900Z"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(sync_cursor_later("2024-01-01T00:00:00Z", "2024-01-01T00:00:01Z"), "2024-01-01T00:00:01Z");
  EXPECT_EQ(sync_cursor_later("2024-01-01T00:00:00Z", ""), "2024-01-01T00:00:00Z");
  EXPECT_EQ(sync_cursor_later("2024-01-01T00:00:00Z", "2023-12-31T23:59:59Z"), "2024-01-01T00:00:00Z");
  // The first text is used unless it is empty, and then the second takes its place.
  EXPECT_EQ(row_cursor_candidate("", "b"), "b");
  EXPECT_EQ(row_cursor_candidate("a", "b"), "a");
}

TEST(ClobberStormGuard, TripsOnManyTombstonesAgainstFewLiveRows) {
  struct Case {
    std::size_t t, l;
    bool trips;
  };
  // Ten tombstones trip the guard against up to 20 live rows, but not against 21. Nine don't trip
  // it even with no live row at all, so clearing out a small list still goes through.
  for (const Case& c : std::vector<Case>{{10, 20, true}, {10, 21, false}, {9, 0, false}, {10, 0, true}, {0, 0, false}}) {
    EXPECT_EQ(clobber_storm_guard(c.t, c.l), c.trips) << c.t << " vs " << c.l;
  }
}

TEST_F(ProtocolTest, PullSendsTheCursorEncodedWithTheToken) {
  // The time "x" is no date, yet the row comes back: the pull checks the shape of the answer and
  // leaves the fields to its caller.
  cloud.set_reply("GET", "/api/notes", FakeResponse::json(R"([{"client_id":"n1","updated_at":"x"}])"));
  auto rows = cloud_pull_rows(endpoint(), "notes", "2024-05-01T10:00:00+02:00");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["client_id"], "n1");
  auto calls = cloud.calls("GET", "/api/notes");
  ASSERT_EQ(calls.size(), 1u);
  // A bare "+" would reach the server as a space.
  EXPECT_EQ(calls[0].raw.target, "/api/notes?since=2024-05-01T10%3A00%3A00%2B02%3A00");
  EXPECT_EQ(calls[0].raw.header("Authorization"), "Bearer tok-1");
}

TEST_F(ProtocolTest, PullFailuresGiveTheErrorTexts) {
  struct Case {
    FakeResponse answer;
    std::string error;
  };
  // A 401 has a text of its own, while other statuses are quoted with their reason phrase, or a
  // placeholder where there is none, as for 599. The answer must be one array of objects: a lone
  // object, a null row, a repeated key and a second array after the first are all refused.
  for (const Case& c : std::vector<Case>{
           {FakeResponse::json("{}", 401), "session_expired"},
           {FakeResponse::json("{}", 503), "pull notes failed: 503 Service Unavailable"},
           {FakeResponse::json("{}", 599), "pull notes failed: 599 <unknown status code>"},
           {FakeResponse::of(Behaviour::Drop), "cloud_unreachable"},
           {FakeResponse::json("{}"), "error decoding response body"},
           {FakeResponse::json("[null]"), "error decoding response body"},
           {FakeResponse::json(R"([{"client_id":"a","client_id":"b"}])"), "error decoding response body"},
           {FakeResponse::json("[] []"), "error decoding response body"},
           {FakeResponse::json("not json"), "error decoding response body"},
       }) {
    cloud.queue_reply("GET", "/api/notes", c.answer);
    auto rows = cloud_pull_rows(endpoint(), "notes", "1970-01-01T00:00:00Z");
    ASSERT_FALSE(rows) << c.error;
    EXPECT_EQ(rows.error().message, c.error);
  }
  // No answer is prepared here. The fake itself refuses the unknown token, and the result is the
  // same text as for the prepared 401.
  CloudSyncEndpoint revoked = endpoint();
  revoked.token = "not-a-session";
  auto rows = cloud_pull_rows(revoked, "folders", "1970-01-01T00:00:00Z");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "session_expired");
}

TEST_F(ProtocolTest, BodiesFrom512BytesGoGzipWithTheFixedHeader) {
  // Builds valid JSON of exactly the given size. The frame takes 8 bytes, so 511 leaves 503
  // letters and 512 leaves 504. A size below 8 would wrap around in the subtraction.
  const auto body_of = [](std::size_t size) {
    const std::string pre = R"({"k":")", post = "\"}";
    return pre + std::string(size - pre.size() - post.size(), 'a') + post;
  };
  const std::string short_body = body_of(511), long_body = body_of(512);
  ASSERT_TRUE(cloud_post_json(endpoint(), cloud.base_url() + "/api/notes", short_body));
  ASSERT_TRUE(cloud_post_json(endpoint(), cloud.base_url() + "/api/notes", long_body));
  auto calls = cloud.calls("POST", "/api/notes");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].gzipped);
  EXPECT_EQ(calls[0].raw.body, short_body);
  EXPECT_EQ(calls[0].raw.header("Content-Type"), "application/json");
  EXPECT_TRUE(calls[1].gzipped);
  EXPECT_EQ(calls[1].raw.header("Content-Encoding"), "gzip");
  // The length is given because the header contains zero bytes: built from the bare literal, the
  // string would end before the first of them.
  EXPECT_EQ(calls[1].raw.body.substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x04\xFF", 10));
  // raw.body is what travelled, and body is the same request after the fake has unpacked it.
  EXPECT_EQ(calls[1].body, long_body);
  EXPECT_EQ(calls[1].raw.header("Authorization"), "Bearer tok-1");
}

// The second send is for the case where something on the way can't handle gzip, so it goes without
// compression. It happens once, and whatever comes back then is the result.
TEST_F(ProtocolTest, PushRetriesOncePlainAfterNoAnswerOrA5xx) {
  test::LogCapture logs;
  // The 600 letters take the body past the 512 bytes, so the first send is compressed in every
  // case.
  const std::string body = "{\"notes\":[\"" + std::string(600, 'x') + "\"]}";
  struct Case {
    std::vector<FakeResponse> answers;
    int status;  // 0: no answer
    std::size_t sends;
    std::string warning;
  };
  // Two 503 answers return the second one as a response, and two dropped connections return an
  // error. A 400 is the server's verdict on the content, so it is returned after a single send.
  for (const Case& c : std::vector<Case>{
           {{FakeResponse::json("{}", 503), FakeResponse::json("{}", 200)}, 200, 2, "(status=Some(503))"},
           {{FakeResponse::of(Behaviour::Drop), FakeResponse::json("{}", 200)}, 200, 2, "(status=None)"},
           {{FakeResponse::json("{}", 503), FakeResponse::json("{}", 503)}, 503, 2, "(status=Some(503))"},
           {{FakeResponse::of(Behaviour::Drop), FakeResponse::of(Behaviour::Drop)}, 0, 2, "(status=None)"},
           {{FakeResponse::json("{}", 400)}, 400, 1, ""},
       }) {
    // A new fake for each case, so the recorded calls start at none and no queued answer is left
    // over from the case before.
    FakeCloud fresh;
    fresh.add_session("ada@example.com", "tok-1");
    for (const auto& a : c.answers) fresh.queue_reply("POST", "/api/notes", a);
    logs.clear();
    CloudSyncEndpoint to{*core::HttpClient::create(), fresh.base_url(), "tok-1"};
    auto answer = cloud_post_json(to, fresh.base_url() + "/api/notes", body);
    if (c.status == 0) {
      EXPECT_FALSE(answer);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status);
    }
    auto calls = fresh.calls("POST", "/api/notes");
    ASSERT_EQ(calls.size(), c.sends) << c.warning;
    EXPECT_TRUE(calls[0].gzipped);
    if (c.sends == 2) {
      EXPECT_FALSE(calls[1].gzipped);
      // The encoding header must go along with the compression, or the server would try to unpack
      // plain JSON.
      EXPECT_EQ(calls[1].raw.header("Content-Encoding"), "");
      EXPECT_EQ(calls[1].raw.body, body);
      EXPECT_EQ(logs.count("[push] gzip leg failed " + c.warning + " — retrying once as plain JSON"), 1u);
    } else {
      EXPECT_EQ(logs.count("gzip leg failed"), 0u);
    }
  }
}

// A 404 on the bulk address is taken to mean that the server doesn't offer it, so the ids are sent
// one at a time.
TEST_F(ProtocolTest, BulkDeleteFallsBackToEncodedPerIdDeletesOn404) {
  cloud.queue_reply("POST", "/api/notes/delete", FakeResponse::json("{}", 404));
  cloud.queue_reply("DELETE", "/api/notes/", FakeResponse::json("{}", 404));
  const std::vector<std::string> ids = {"a/b?c#d", "x y", "..", "plain-1"};
  // True although the first DELETE was answered 404 too: an id the cloud doesn't have is as good
  // as deleted.
  EXPECT_TRUE(cloud_bulk_delete(endpoint(), "notes", ids));
  auto bulk = cloud.calls("POST", "/api/notes/delete");
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk[0].body, R"({"ids":["a/b?c#d","x y","..","plain-1"]})");
  auto each = cloud.calls("DELETE", "/api/notes/");
  ASSERT_EQ(each.size(), 4u);
  // Left bare, the "/" would add a path segment, the "?" would start a query and the "#" would cut
  // off the rest.
  EXPECT_EQ(each[0].raw.target, "/api/notes/a%2Fb%3Fc%23d");
  EXPECT_EQ(each[1].raw.target, "/api/notes/x%20y");
  // Dots are normally left as they are, but a segment of ".." would be resolved to the parent
  // path, so here they are encoded.
  EXPECT_EQ(each[2].raw.target, "/api/notes/%2E%2E");
  EXPECT_EQ(each[3].raw.target, "/api/notes/plain-1");
  EXPECT_EQ(each[0].raw.header("Authorization"), "Bearer tok-1");
  // A DELETE has no body, so it names no content type.
  EXPECT_EQ(each[0].raw.header("Content-Type"), "");
}

TEST_F(ProtocolTest, DeletesThatAreNotDone) {
  // A bulk 500 is final: no retry, no per-id requests.
  cloud.queue_reply("POST", "/api/folders/delete", FakeResponse::json("{}", 500));
  EXPECT_FALSE(cloud_bulk_delete(endpoint(), "folders", {"f1"}));
  EXPECT_EQ(cloud.calls("POST", "/api/folders/delete").size(), 1u);
  EXPECT_TRUE(cloud.calls("DELETE", "/api/folders/").empty());
  // One failed id fails the call, and the ids after it are still sent.
  cloud.queue_reply("DELETE", "/api/folders/", FakeResponse::json("{}", 500));
  // The single queued 500 meets "f1". "f2" is then accepted, but that doesn't make up for the
  // failure.
  EXPECT_FALSE(cloud_delete_each(endpoint(), "folders", {"f1", "f2"}));
  EXPECT_EQ(cloud.calls("DELETE", "/api/folders/").size(), 2u);
  // Nothing to delete counts as done.
  EXPECT_TRUE(cloud_delete_each(endpoint(), "folders", {}));
}

}  // namespace
}  // namespace quelby::notes
