/*
 * Defines small records, gives each a field table through an overload of record_fields, and checks
 * how the codec in core writes and reads them. One table serves both directions: write_record puts
 * out the keys in table order, while read_record follows the order of the document and stops at
 * the first fault with a message. Options on a field or table change single points, such as the
 * value of a missing key, the array form or the wording of faults. The structs and their tables
 * stand together in record_test, and the tests that use them follow outside it.
 */
#include "core/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_io.h"
#include "core/json_strict.h"
#include "support/store_reports.h"

using namespace quelby;
using core::Json;

namespace record_test {

struct Label {
  std::string name;
  std::string color = "grey";
  bool operator==(const Label&) const = default;
};
// Found by argument-dependent lookup: RecordTag<Label> brings in the namespace of Label. The
// overload therefore has to stay in the same namespace as its struct, as do the other tables here.
inline auto record_fields(core::RecordTag<Label>) {
  return core::record_table<Label>("Label", core::field("name", &Label::name).required(),
                                   core::field("color", &Label::color));
}

// Has members of many kinds: text, signed and unsigned integers, a float, optionals, a nested
// record, lists and a free JSON value. The defaulted comparison lets a test check a whole round
// trip at once, so a new member is covered without further code.
struct Card {
  std::string id;
  std::string title;
  std::int32_t order = 0;
  std::uint8_t weight = 0;
  float score = 0;
  std::optional<std::string> due;
  std::optional<Label> cover;
  std::vector<Label> labels;
  std::vector<std::string> tags;
  std::optional<Json> extra;
  std::string layout;
  bool operator==(const Card&) const = default;
};
// An empty due or tags is left out by omit_empty, while an empty cover, labels or extra is still
// written, as null or []. when_missing applies only if the key is absent: a document without
// layout gives "grid", one with "layout":"" keeps the empty text. That is why a default Card
// survives the round trip.
inline auto record_fields(core::RecordTag<Card>) {
  return core::record_table<Card>("Card", core::field("id", &Card::id).required(), core::field("title", &Card::title),
                                  core::field("order", &Card::order), core::field("weight", &Card::weight),
                                  core::field("score", &Card::score), core::field("due", &Card::due).omit_empty(),
                                  core::field("cover", &Card::cover), core::field("labels", &Card::labels),
                                  core::field("tags", &Card::tags).omit_empty(), core::field("extra", &Card::extra),
                                  core::field("layout", &Card::layout).when_missing("grid"));
}

// A record read from its array form too, the way list records travel.
struct Pair {
  std::string from;
  std::string to;
  std::string note;
  bool operator==(const Pair&) const = default;
};
// array_form also admits the values by position, in table order. note is not required, so two or
// three elements are accepted.
inline auto record_fields(core::RecordTag<Pair>) {
  return core::record_table<Pair>("Pair", core::field("from", &Pair::from).required(),
                                  core::field("to", &Pair::to).required(), core::field("note", &Pair::note))
      .array_form();
}

// Gives every member a value other than its default, so a field lost in either direction shows up.
// The weight of 200 would not fit a signed byte, and the keys of extra are out of alphabetical
// order to show that their order is kept.
Card full_card() {
  Card c;
  c.id = "c1";
  c.title = "Ship \"it\"";
  c.order = -3;
  c.weight = 200;
  c.score = 0.3f;
  c.due = "2026-01-02";
  c.cover = Label{"hero", "red"};
  c.labels = {{"a", "blue"}, {"b", "grey"}};
  c.tags = {"x", "y"};
  c.extra = Json::parse(R"({"z":1,"a":[true,null]})");
  c.layout = "list";
  return c;
}

// Returns the message of the fault that reading a Card must produce. It uses EXPECT because ASSERT
// needs a function that returns void. If the read succeeds against expectation, the empty string
// returned also fails the caller's comparison.
std::string read_error(std::string_view text) {
  auto parsed = core::parse_strict(text);
  EXPECT_TRUE(parsed) << text;
  auto r = core::read_record<Card>(*parsed);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error().message;
}

}  // namespace record_test

using namespace record_test;

TEST(RecordCodec, WritesKeysInTableOrderAndLeavesOutEmptyValues) {
  Card c = full_card();
  // 0.3 has no exact float form. Widened to double, the stored value is 0.30000001192092896, and
  // that is what the text shows.
  EXPECT_EQ(core::write_record(c).dump(),
            R"({"id":"c1","title":"Ship \"it\"","order":-3,"weight":200,"score":0.30000001192092896,)"
            R"("due":"2026-01-02","cover":{"name":"hero","color":"red"},)"
            R"("labels":[{"name":"a","color":"blue"},{"name":"b","color":"grey"}],"tags":["x","y"],)"
            R"("extra":{"z":1,"a":[true,null]},"layout":"list"})");
  Card empty;
  empty.id = "e";
  EXPECT_EQ(core::write_record(empty).dump(),
            R"({"id":"e","title":"","order":0,"weight":0,"score":0.0,"cover":null,"labels":[],"extra":null,"layout":""})");
}

TEST(RecordCodec, ReadsBackWhatItWroteByteForByte) {
  for (const Card& c : {full_card(), Card{}}) {
    const std::string text = *core::dump_pretty(core::write_record(c));
    auto parsed = core::parse_strict(text);
    ASSERT_TRUE(parsed);
    auto back = core::read_record<Card>(*parsed);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
    EXPECT_EQ(*core::dump_pretty(core::write_record(*back)), text);
    // The unordered tree reads the same record, its any-value member with
    // the keys sorted as that tree holds them.
    auto plain = core::read_record<Card>(nlohmann::json::parse(text));
    ASSERT_TRUE(plain) << plain.error().message;
    Card sorted = c;
    // nlohmann::json sorts object keys, so {"z":1,"a":[true,null]} comes back with "a" first. Json
    // compares members in their order, so the expected value has to take the same detour.
    if (sorted.extra) sorted.extra = Json::parse(nlohmann::json::parse(sorted.extra->dump()).dump());
    EXPECT_EQ(*plain, sorted);
  }
}

TEST(RecordCodec, MissingKeysTakeDefaultsAndRequiredOnesFail) {
  // The key "unknown" has no field in the table and is passed over without an error. The nested
  // labels give no color and take the "grey" of the struct's initialiser.
  auto r = core::read_record<Card>(Json::parse(R"({"id":"x","cover":{"name":"n"},"labels":[{"name":"l"}],"unknown":5})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->title, "");
  EXPECT_EQ(r->layout, "grid");  // when_missing, not the initialiser
  EXPECT_EQ(r->cover, (Label{"n", "grey"}));
  EXPECT_EQ(r->labels, (std::vector<Label>{{"l", "grey"}}));
  EXPECT_FALSE(r->due);
  EXPECT_EQ(read_error(R"({"title":"t"})"), "missing field `id`");
  // A required key missing in a nested record fails the whole read, and the message names the
  // inner key without the path to it.
  EXPECT_EQ(read_error(R"({"id":"x","labels":[{"color":"red"}]})"), "missing field `name`");
}

TEST(RecordCodec, RefusesWrongKindsWithTheSharedMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A wrong type and a value out of range are worded differently. 1.5 is no integer at all, while
  // 3000000000 is one but exceeds the i32 maximum of 2147483647. 256 is one above the u8 maximum,
  // and 1e39 is beyond the largest float, about 3.4e38.
  const Case cases[] = {
      {R"({"id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"x","order":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"id":"x","order":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"id":"x","weight":256})", "invalid value: integer `256`, expected u8"},
      {R"({"id":"x","weight":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"id":"x","score":"high"})", "invalid type: string \"high\", expected f32"},
      {R"({"id":"x","score":1e39})", "invalid value: floating point `1e+39`, expected a finite f32"},
      {R"({"id":"x","due":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"id":"x","cover":[]})", "invalid type: sequence, expected struct Label"},
      {R"({"id":"x","labels":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"x","labels":["a"]})", "invalid type: string \"a\", expected struct Label"},
      {R"({"id":"x","tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"x","cover":{"name":"n","color":1}})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
  auto top = core::read_record<Card>(Json::array());
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message, "invalid type: sequence, expected struct Card");
  EXPECT_EQ(top.error().kind, core::ErrorKind::Parse);
}

TEST(RecordCodec, TheFirstFaultInDocumentOrderWinsAndMissingKeysComeLast) {
  // weight stands first in the text but after order in the table, so the fault reported shows
  // which of the two orders counts. Both texts also lack the required id, which is not what gets
  // reported.
  EXPECT_EQ(read_error(R"({"weight":300,"order":"a"})"), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read_error(R"({"order":"a","weight":300})"), "invalid type: string \"a\", expected i32");
  // Key order of a parsed tree that keeps it; an ill-typed value before the
  // missing required key is the fault reported.
  EXPECT_EQ(read_error(R"({"title":5})"), "invalid type: integer `5`, expected a string");
}

TEST(RecordCodec, ReadsTheArrayFormOfARecordThatAllowsIt) {
  auto two = core::read_record<Pair>(Json::parse(R"(["a","b"])"));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(*two, (Pair{"a", "b", ""}));
  // read_json takes the list itself as the top value, and each element may use either form.
  auto three = core::read_json<std::vector<Pair>>(Json::parse(R"([["a","b","c"],{"from":"d","to":"e"}])"));
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(three->at(0).note, "c");
  EXPECT_EQ(three->at(1), (Pair{"d", "e", ""}));
  // With too few elements the message names the full count of 3, although two would do. Too many
  // elements get a wording of their own.
  const std::pair<const char*, const char*> faults[] = {
      {R"(["a"])", "invalid length 1, expected struct Pair with 3 elements"},
      {R"([])", "invalid length 0, expected struct Pair with 3 elements"},
      {R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
      {R"(["a",2])", "invalid type: integer `2`, expected a string"},
  };
  for (const auto& [text, message] : faults) {
    auto r = core::read_record<Pair>(Json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  // Without array_form an array is no record.
  EXPECT_FALSE(core::read_record<Label>(Json::parse(R"(["a"])")));
}

namespace record_test {

// Builds the text from the field's key and the expected kind. body is an optional, so its message
// ends in "or null"; labels is a plain list and gives "`labels` must be a sequence".
std::string must_wrong_kind(std::string_view key, const core::Expected& e, std::string_view) {
  return "`" + std::string(key) + "` must be " + std::string(e.name) + (e.nullable ? " or null" : "");
}
std::string must_not_object(std::string_view record, std::string_view) { return "a " + std::string(record) + " must be an object"; }
// Starts as a copy of the shared messages and replaces three of them, so the others keep their
// common wording. The table below takes its address, so it has to live as long as that table is
// used.
const core::RecordMessages kMust = [] {
  core::RecordMessages m = core::kSerdeMessages;
  m.wrong_kind = must_wrong_kind;
  m.out_of_range = must_wrong_kind;
  m.not_object = must_not_object;
  return m;
}();

struct Note {
  std::optional<std::string> body;
  std::vector<Label> labels;
};
inline auto record_fields(core::RecordTag<Note>) {
  return core::record_table<Note>("note", core::field("body", &Note::body), core::field("labels", &Note::labels))
      .messages(&kMust);
}

}  // namespace record_test

TEST(RecordCodec, ATableMayWordItsOwnMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"body":1})", "`body` must be a string or null"},
      {R"({"labels":1})", "`labels` must be a sequence"},
      {R"([])", "a note must be an object"},
      // A nested record keeps its own table's words.
      {R"({"labels":[{"name":1}]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, message] : cases) {
    auto r = core::read_record<Note>(Json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(RecordCodec, DuplicateKeysOfAHandBuiltTreeAreRefused) {
  // A strict parse refuses them first; a tree built in code can still hold two.
  Json j = Json::object();
  // Goes to the container beneath the object, because emplace_back on it appends without looking
  // for an equal key. Adding members through the object's own operator[] would leave just one
  // "id".
  auto& members = j.get_ref<Json::object_t&>();
  members.emplace_back("id", "a");
  members.emplace_back("id", "b");
  auto r = core::read_record<Card>(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `id`");
}

namespace record_test {

struct Synced {
  std::string text;
};
inline auto record_fields(core::RecordTag<Synced>) {
  // The codec type is named explicitly here, since the member is a plain string and would
  // otherwise be treated like any other text.
  return core::record_table<Synced>("Synced", core::field<core::RepairedText>("text", &Synced::text));
}

}  // namespace record_test

TEST(RecordCodec, RepairedTextMendsIllFormedBytesWhenWritten) {
  // 0xFF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. dump throws on ill-formed
  // text by default, so the repair must happen in write_record. The literals are split because a
  // hex escape would take the following "b" as another digit.
  EXPECT_EQ(core::write_record(Synced{"a\xFF" "b"}).dump(), "{\"text\":\"a\xEF\xBF\xBD" "b\"}");
  auto back = core::read_record<Synced>(Json::parse(R"({"text":"ok"})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "ok");
}

namespace record_test {

// Holds pairs both in a list and in an optional. They need no field table of their own, unlike
// nested records.
struct Names {
  std::vector<std::pair<std::string, std::string>> speakers;
  std::optional<std::pair<std::string, std::uint8_t>> best;
};
inline auto record_fields(core::RecordTag<Names>) {
  return core::record_table<Names>("Names", core::field("speakers", &Names::speakers),
                                   core::field("best", &Names::best));
}

}  // namespace record_test

// A value of any kind read from the unordered tree becomes an ordered one
// without recursion, however deep (the copy a recursive conversion makes
// overflows the stack).
TEST(RecordCodec, AnyValueFromAnUnorderedTreeIsCopiedWithoutRecursion) {
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* at = &deep;
  // Each round puts an empty array into the innermost one and steps into it, so the tree grows
  // without recursion. The innermost array is replaced by an object afterwards, which leaves
  // exactly kCrashDepth arrays around it.
  for (std::size_t i = 0; i < quelby::test::kCrashDepth; ++i) at = &at->emplace_back(nlohmann::json::array());
  *at = nlohmann::json{{"b", 2}, {"a", -1}, {"n", 1.5}, {"s", "x"}, {"u", 7u}, {"t", true}, {"z", nullptr}};
  nlohmann::json card = {{"id", "c1"}};
  // Moved and not copied, since copying a tree this deep recurses as well.
  card["extra"] = std::move(deep);
  auto read = core::read_record<Card>(card);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(read->extra);
  // Walks down by pointer for the same reason: no level is copied on the way.
  const Json* walk = &*read->extra;
  std::size_t depth = 0;
  while (walk->is_array()) {
    ASSERT_EQ(walk->size(), 1u);
    walk = &walk->front();
    ++depth;
  }
  EXPECT_EQ(depth, quelby::test::kCrashDepth);
  ASSERT_TRUE(walk->is_object());
  // The keys come out sorted because the source tree already held them that way; the ordered copy
  // keeps the order it finds.
  EXPECT_EQ(walk->dump(), R"({"a":-1,"b":2,"n":1.5,"s":"x","t":true,"u":7,"z":null})");
  // The copy must keep the kind of each number too: 7u stays unsigned and is not turned into a
  // signed integer.
  EXPECT_TRUE((*walk)["u"].is_number_unsigned());
  EXPECT_TRUE((*walk)["a"].is_number_integer());
}

TEST(RecordCodec, APairIsAnArrayOfItsTwoValues) {
  // speaker_1 stands before speaker_0 on purpose: a list of pairs has to keep its order, which a
  // sorted object would lose.
  const Names names{{{"speaker_1", "Ben"}, {"speaker_0", "Ana"}}, std::pair<std::string, std::uint8_t>{"Ana", 3}};
  const std::string text = core::write_record(names).dump();
  EXPECT_EQ(text, R"({"speakers":[["speaker_1","Ben"],["speaker_0","Ana"]],"best":["Ana",3]})");
  auto back = core::read_record<Names>(Json::parse(text));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->speakers, names.speakers);
  EXPECT_EQ(back->best, names.best);
  // A pair takes exactly two elements, so one and three both fail with the actual length in the
  // message. A fault in one of the two values is reported in that value's own words, as for 300,
  // which exceeds the u8 maximum of 255.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"speakers":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"speakers":[["a","b","c"]]})", "invalid length 3, expected a tuple of size 2"},
      {R"({"speakers":[{"a":"b"}]})", "invalid type: map, expected a tuple of size 2"},
      {R"({"speakers":[["a",1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"best":["Ana",300]})", "invalid value: integer `300`, expected u8"},
      {R"({"best":"Ana"})", "invalid type: string \"Ana\", expected a tuple of size 2"},
  };
  for (const auto& [input, message] : faults) {
    auto r = core::read_record<Names>(Json::parse(input));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().message, message) << input;
  }
}
