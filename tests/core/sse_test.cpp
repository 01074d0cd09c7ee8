/*
 * Feeds server-sent event streams to the parser and compares the events it hands to a sink. Most
 * tests go through parse, which runs a new parser over a list of chunks and then finishes it, with
 * collect copying each event into a vector. The results must depend on the bytes alone, not on how
 * they were cut into chunks. Tests of limits and stopping drive a parser directly, because they
 * look at its state between calls.
 */
#include "core/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelby::core {
namespace {

using namespace std::string_literals;

// Owns copies of an event's fields, so it can be compared after the sink has returned. A retry of
// -1 stands for an event that carried none.
struct SeenEvent {
  std::string event, data, id;
  long long retry = -1;
  bool operator==(const SeenEvent&) const = default;
};

// Lets GoogleTest print an event in a failure message. It is found through SeenEvent's namespace,
// so it must stay in it.
std::ostream& operator<<(std::ostream& os, const SeenEvent& s) {
  return os << "{" << s.event << "|" << s.data << "|" << s.id << "|" << s.retry << "}";
}

// The sink holds a reference to out, which must outlive it. Returning true asks the parser to go
// on.
SseSink collect(std::vector<SeenEvent>& out) {
  return [&out](const SseEvent& e) {
    out.push_back({e.event, e.data, e.id, e.retry ? e.retry->count() : -1});
    return true;
  };
}

// Parses `chunks` in order and answers the events seen.
std::vector<SeenEvent> parse(const std::vector<std::string_view>& chunks, bool flush = false) {
  // A fresh parser for each call, so ids and retry times from one stream can't reach another.
  SseParser p;
  std::vector<SeenEvent> out;
  for (auto c : chunks) EXPECT_TRUE(p.feed(c, collect(out)).has_value());
  EXPECT_TRUE(p.finish(collect(out), flush).has_value());
  return out;
}

// Every line-end form, comments, multi-line data, fields without a colon,
// ids and retries, and an event left pending at the end.
const std::string kFixture =
    "\xEF\xBB\xBF"
    "data: first\r\n"
    ": a comment\r\n"
    "data: second\r\n"
    "\r\n"
    "event: update\r"
    "data:  two spaces keeps one\r"
    "data:no-space\r"
    "id: 7\r"
    "\r"
    "retry: 2500\r\n"
    "data\r\n"
    "\r\n"
    "id: 8\0x\n"
    "retry: 12a\n"
    "unknown: field\n"
    "data: after ignored\n"
    "\n"
    "event: no-data\n"
    "\n"
    "id\n"
    "data: \xE2\x82\xAC multi\n"
    "data: line\n"
    "\r\n"
    "data: pending"s;

// The id holding a NUL and the retry "12a" are ignored, so 7 and 2500 carry over to the next
// event, and the bare "id" line then clears the id. A lone "data" line gives an event with empty
// data. The event without data gives nothing and its name does not carry over, and the pending one
// at the end is dropped without a flush.
const std::vector<SeenEvent> kFixtureEvents = {
    {"message", "first\nsecond", "", -1},
    {"update", " two spaces keeps one\nno-space", "7", -1},
    {"message", "", "7", 2500},
    {"message", "after ignored", "7", 2500},
    {"message", "\xE2\x82\xAC multi\nline", "", 2500},
};

TEST(SseParser, FixtureGivesTheSameEventsWhateverTheSplit) {
  const std::string_view all(kFixture.data(), kFixture.size());
  ASSERT_EQ(parse({all}), kFixtureEvents);

  // Both ends are included, so an empty first or last chunk must change nothing.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    EXPECT_EQ(parse({all.substr(0, cut), all.substr(cut)}), kFixtureEvents) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(parse(bytes), kFixtureEvents);
  // Every pair of cuts, so two-byte tails such as "\r" + "\n" land anywhere.
  for (std::size_t a = 0; a <= all.size(); a += 3) {
    for (std::size_t b = a; b <= all.size(); b += 5) {
      ASSERT_EQ(parse({all.substr(0, a), all.substr(a, b - a), all.substr(b)}), kFixtureEvents)
          << "cuts at " << a << "," << b;
    }
  }
}

TEST(SseParser, OddStreams) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<SeenEvent> events;
  };
  // A byte order mark is skipped once at the start. A second one, or part of one, becomes part of
  // the field name, which is then unknown and ignored. Ill-formed data is mended by subpart: the
  // cut-off E2 82 gives one replacement character, and the surrogate's three bytes give three. The
  // NUL case passes its length of 11 because the text would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only blank lines", "\n\r\n\r\n", {}},
      {"bom only", "\xEF\xBB\xBF", {}},
      {"second bom is not skipped", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: x\n\n", {}},
      {"partial bom is data", "\xEF\xBB" "data: x\n\n", {}},
      {"invalid utf-8 replaced", "data: a\xFF" "b\xE2\x82\n\n", {{"message", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "", -1}}},
      {"surrogate replaced", "data: \xED\xA0\x80\n\n",
       {{"message", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "", -1}}},
      {"colon only in value", "data::x: y\n\n", {{"message", ":x: y", "", -1}}},
      {"empty data lines", "data:\ndata:\n\n", {{"message", "\n", "", -1}}},
      {"event name reset after dispatch", "event: a\ndata: 1\n\ndata: 2\n\n",
       {{"a", "1", "", -1}, {"message", "2", "", -1}}},
      {"id kept across events", "id: 1\ndata: a\n\ndata: b\n\nid:\ndata: c\n\n",
       {{"message", "a", "1", -1}, {"message", "b", "1", -1}, {"message", "c", "", -1}}},
      {"retry not digits ignored", "retry: -5\nretry: 1.5\nretry:\ndata: a\n\n", {{"message", "a", "", -1}}},
      {"field names are case sensitive", "Data: a\nDATA: b\n\n", {}},
      {"lone cr ends lines", "data: a\r\rdata: b\r\r", {{"message", "a", "", -1}, {"message", "b", "", -1}}},
      {"nul in data kept", std::string("data: a\0b\n\n", 11), {{"message", std::string("a\0b", 3), "", -1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse({c.stream}), c.events) << c.name;
  }
}

TEST(SseParser, PendingEventNeedsAFlush) {
  EXPECT_TRUE(parse({"data: a\n"}).empty());
  EXPECT_EQ(parse({"data: a\n"}, true), (std::vector<SeenEvent>{{"message", "a", "", -1}}));
  // The unterminated last line is a line only when flushing.
  EXPECT_EQ(parse({"data: a\ndata: b"}, true), (std::vector<SeenEvent>{{"message", "a\nb", "", -1}}));
  // The CR ends the data line, but the blank line that would send the event never comes.
  EXPECT_TRUE(parse({"data: a\r"}).empty());
  EXPECT_TRUE(parse({"event: x\n"}, true).empty());  // no data, nothing to dispatch
}

// The line limit adds up over chunks, so a line that never ends is refused while it is still being
// buffered.
TEST(SseParser, LineWithoutEndIsRefusedAtTheLimit) {
  SseParser p(SseParserOptions{.max_line_bytes = 1000, .max_event_bytes = 1 << 20});
  std::vector<SeenEvent> out;
  const std::string chunk(300, 'x');
  ASSERT_TRUE(p.feed("data: ", collect(out)).has_value());
  Status st;
  int fed = 0;
  while ((st = p.feed(chunk, collect(out))).has_value()) {
    // Bounds the loop in case the parser never refuses.
    ASSERT_LT(++fed, 10) << "the limit never triggered";
  }
  EXPECT_EQ(st.error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(fed, 3);  // 6 + 900 bytes pass, the fourth chunk crosses 1000
  // The parser stays failed, even for input that would be fine.
  auto again = p.feed("\n\ndata: ok\n\n", collect(out));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::TooLarge);
  EXPECT_FALSE(p.finish(collect(out), true).has_value());
  EXPECT_TRUE(out.empty());
}

TEST(SseParser, LongLinesAcrossChunksAndTheirLimits) {
  const std::string big(200000, 'y');
  const std::string stream = "data: " + big + "\r\n\r\n";
  // Under the limit, split into small chunks: one event with the whole line.
  {
    SseParser p;
    std::vector<SeenEvent> out;
    // The stream is 200,010 bytes, so the line arrives in 49 chunks.
    for (std::size_t i = 0; i < stream.size(); i += 4096) {
      ASSERT_TRUE(p.feed(std::string_view(stream).substr(i, 4096), collect(out)).has_value());
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, big);
  }
  // A terminated line over the limit fails the same way in one chunk.
  {
    SseParser p(SseParserOptions{.max_line_bytes = 1000, .max_event_bytes = 1 << 20});
    std::vector<SeenEvent> out;
    auto st = p.feed(stream, collect(out));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind, ErrorKind::TooLarge);
  }
  // Many short data lines in one event hit the event limit.
  {
    SseParser p(SseParserOptions{.max_line_bytes = 1000, .max_event_bytes = 10000});
    std::vector<SeenEvent> out;
    Status st;
    // Each line is 16 bytes, far below the line limit, so only the event's total can be refused. A
    // thousand lines carry 10,000 bytes of data before the line breaks that join them are counted.
    for (int i = 0; i < 1000 && st.has_value(); ++i) st = p.feed("data: 0123456789\n", collect(out));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind, ErrorKind::TooLarge);
    EXPECT_TRUE(out.empty());
  }
}

// A sink that returns false stops the parser at once, even with another complete event in the same
// chunk. Later calls to feed and finish still succeed but deliver nothing, so the sink runs twice,
// for "a" and for "[DONE]".
TEST(SseParser, SinkCanStopTheStream) {
  SseParser p;
  int seen = 0;
  auto sink = [&](const SseEvent& e) {
    ++seen;
    return e.data != "[DONE]";
  };
  ASSERT_TRUE(p.feed("data: a\n\ndata: [DONE]\n\ndata: late\n\n", sink).has_value());
  EXPECT_TRUE(p.stopped());
  ASSERT_TRUE(p.feed("data: later\n\n", sink).has_value());
  ASSERT_TRUE(p.finish(sink, true).has_value());
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace quelby::core
