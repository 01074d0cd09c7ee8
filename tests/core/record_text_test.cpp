// The record codec straight to and from JSON text: the same keys and forms
// as the tree, the float and mending rules, and the text reader's rules and
// messages.
#include "core/record_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json_io.h"
#include "support/store_reports.h"

using namespace quelby;
using core::Json;

namespace record_text_test {

// Calm is 0 and Loud is 1, the same order as the names listed in the EnumNames specialization
// below, so reorder both together.
enum class Tone { Calm, Loud };

}  // namespace record_text_test

namespace quelby::core {
// The specialization has to stand in quelby::core, where the template lives, and before the first
// codec use of Tone. That is why the test namespace is closed and opened again around it.
template <>
struct EnumNames<record_text_test::Tone> {
  static constexpr std::array<std::string_view, 2> names = {"Calm", "Loud"};
};
}  // namespace quelby::core

namespace record_text_test {

// A color that is null, absent as a key, or cut off the end of the array form reads as nullopt in
// each case, while a missing name is an error.
struct Tag {
  std::string name;
  std::optional<std::string> color;
  bool operator==(const Tag&) const = default;
};
// The codec finds this by argument-dependent lookup: RecordTag<Tag> brings in Tag's namespace, so
// the function must stay beside the struct. With array_form the order of the fields is also their
// position, so ["b","red"] reads as name "b" and color "red".
inline auto record_fields(core::RecordTag<Tag>) {
  return core::record_table<Tag>("tag", core::field("name", &Tag::name).required(), core::field("color", &Tag::color))
      .array_form();
}

// A codec with no text writer or reader of its own: text goes through its tree.
struct Upper {
  // The change goes one way only: "quiet" is written as "QUIET", and read leaves it in capitals.
  static Json write(const std::string& v) {
    std::string s = v;
    // ASCII capitals lie 32 below the small letters, so 'q' (113) becomes 'Q' (81). Bytes of
    // multi-byte characters fall outside a to z and stay as they are. The cast undoes the
    // promotion to int.
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
  }
  static core::Expected expected() { return core::Codec<std::string>::expected(); }
  // Hands the value to the string codec unchanged. Since a text read builds the tree first, a
  // wrong type is reported in the tree's wording, "invalid type: integer `5`, expected a string",
  // and not in the text reader's shorter one.
  template <core::JsonValue J>
  static core::Status read(const J& v, std::string& out, const core::FieldContext& c) {
    return core::Codec<std::string>::read(v, out, c);
  }
};

// One member for each shape the codec must handle: integers of several widths, an enum, optionals,
// lists, a nested record, a free JSON value, a custom codec and pairs. A new member also needs a
// line in record_fields, or the round trip loses it.
struct Item {
  std::string id;
  std::string title;
  std::int32_t order = 0;
  std::uint8_t weight = 0;
  std::uint64_t big = 0;
  bool done = false;
  Tone tone = Tone::Calm;
  std::optional<std::string> due;
  std::vector<Tag> tags;
  std::vector<std::uint32_t> minutes;
  // Has three states to keep apart: nullopt, an empty list and a filled list. full_item uses the
  // empty one.
  std::optional<std::vector<std::uint32_t>> lead;
  std::optional<Tag> cover;
  Json extra;
  std::string shout;
  std::string layout;
  std::optional<std::string> gone;
  std::vector<std::pair<std::string, std::int32_t>> spans;
  bool operator==(const Item&) const = default;
};
// The table's order is the order of keys in the output. Only id is required. A missing layout
// reads as "grid" although the member's own initial value is empty, and gone leaves its key out
// when empty where the other optionals write null.
inline auto record_fields(core::RecordTag<Item>) {
  return core::record_table<Item>(
             "record", core::field("id", &Item::id).required(), core::field("title", &Item::title),
             core::field("order", &Item::order), core::field("weight", &Item::weight), core::field("big", &Item::big),
             core::field("done", &Item::done), core::field("tone", &Item::tone), core::field("due", &Item::due),
             core::field("tags", &Item::tags), core::field("minutes", &Item::minutes), core::field("lead", &Item::lead),
             core::field("cover", &Item::cover), core::field("extra", &Item::extra),
             core::field<Upper>("shout", &Item::shout), core::field("layout", &Item::layout).when_missing("grid"),
             core::field("gone", &Item::gone).omit_empty(), core::field("spans", &Item::spans))
      .array_form();
}

// A record with no required field and no array_form, small enough for whole outputs to be spelled
// out in the float tests.
struct Measure {
  std::string id;
  double value = 0;
  float ratio = 0;
  bool operator==(const Measure&) const = default;
};
inline auto record_fields(core::RecordTag<Measure>) {
  return core::record_table<Measure>("measure", core::field("id", &Measure::id),
                                     core::field("value", &Measure::value), core::field("ratio", &Measure::ratio));
}

// Fills each member with a value that differs from its default, so a field dropped by the writer
// or the reader shows up in the comparison. Numbers sit at the ends of their ranges where an
// overflow or a sign slip would show.
Item full_item() {
  Item i;
  i.id = "i1";
  i.title = "Ship \"it\" \\ now\n\t\x01 \xC3\xA9 \xF0\x9F\x98\x80 /";
  i.order = std::numeric_limits<std::int32_t>::min();
  i.weight = 255;
  i.big = std::numeric_limits<std::uint64_t>::max();
  i.done = true;
  i.tone = Tone::Loud;
  i.due = "2026-01-02";
  i.tags = {{"a", "blue"}, {"b", std::nullopt}};
  i.minutes = {0, 4294967295u};
  // Engaged but empty, so it must come out as [] and be read back as an empty list, not as
  // nullopt.
  i.lead = std::vector<std::uint32_t>{};
  i.cover = Tag{"hero", "red"};
  i.extra = Json::parse(R"({"z":-1,"a":[true,null,"x"],"o":{}})");
  i.shout = "quiet";
  i.layout = "list";
  i.gone = "yes";
  i.spans = {{"a", -1}, {"b\n", 2}};
  return i;
}

// The tree is the reference here: the direct writer must give the same bytes, compact and pretty,
// both for a full record and for one holding nothing but defaults.
TEST(RecordText, WritesWhatTheTreesDumpGives) {
  Item empty;
  empty.shout = "";
  for (const Item& item : {full_item(), empty}) {
    const Json tree = core::write_record(item);
    EXPECT_EQ(core::json_text(item), tree.dump());
    EXPECT_EQ(core::json_text(item, {.pretty = true}), core::dump_pretty(tree).value());
  }
  // An empty array stays on one line in pretty form, with no line break between its brackets.
  EXPECT_EQ(core::json_text(std::vector<Item>{}, {.pretty = true}), "[]");
  // Searching for the bare word is enough, since no other key or value of the default item
  // contains it.
  EXPECT_EQ(core::json_text(empty).find("gone"), std::string::npos);
  EXPECT_NE(core::json_text(full_item()).find(R"("shout":"QUIET")"), std::string::npos);
}

// The writer appends to the string it is given and indents by its own open containers only. The
// "[" already in out is plain text to it, so the inner array starts at depth zero and its elements
// are indented by two spaces, the record's keys by four.
TEST(RecordText, AppendsIntoAWriterAlreadyOpen) {
  std::string out = "[";
  core::JsonText w(out, true);
  w.begin_array();
  core::write_json_text(w, Tag{"x", std::nullopt});
  w.u64(7);
  w.end_array();
  EXPECT_EQ(out, "[[\n  {\n    \"name\": \"x\",\n    \"color\": null\n  },\n  7\n]");
}

TEST(RecordText, AParsedValueIsWrittenInTheSameFormDeepOrWithKeysToEscape) {
  Json deep = 1;
  // Each turn wraps the value in a two-element array, giving 40 nested arrays around the number 1.
  // Json::array is spelled out because a bare braced list could be taken for an object.
  for (int i = 0; i < 40; ++i) deep = Json::array({deep, Json::object()});
  // The outer braces become an object because each element is a pair that starts with a string.
  // The first key needs escapes of all three kinds: quote, backslash and control characters.
  const Json v = {{"a\"b\\c\n\x01", {{"\xC3\xA9", deep}}}, {"plain", -0.5}};
  EXPECT_EQ(core::json_text(v), v.dump());
  EXPECT_EQ(core::json_text(v, {.pretty = true}), v.dump(2));
}

// A whole number keeps a ".0" so it still reads as a float. The form changes with size: 1e15 is
// written out in full and 1e16 takes an exponent, while 1e-5 is written out and 1e-7 is not. The
// cases also hold negative zero and the smallest and largest doubles.
TEST(RecordText, FloatsTakeTheirShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},       {-3.0, "-3.0"},          {0.125, "0.125"},   {1e16, "1e16"},
      {1e15, "1000000000000000.0"},                {1e-7, "1e-7"},     {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},  {0.1 + 0.2, "0.30000000000000004"},      {-0.0, "-0.0"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {1.2345678901234567e20, "1.2345678901234567e20"},           {123456.789, "123456.789"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(core::json_text(value), text) << text;
    // The same number inside a Json value must take the same form, as it reaches the writer by
    // another path than a plain double.
    EXPECT_EQ(core::json_text(Json::array({value})), std::string("[") + text + "]") << text;
  }
  // Single precision is widened exactly.
  EXPECT_EQ(core::json_text(Measure{"m", 0.5, 0.3f}), R"({"id":"m","value":0.5,"ratio":0.30000001192092896})");
}

TEST(RecordText, ANonFiniteNumberFailsTheWriteAndIsNeverWrittenAsANumber) {
  // Both infinities and NaN are tried, since JSON has no number for them.
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    std::string out;
    auto st = core::write_json_text(out, Measure{"m", bad, 1.0f});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, core::ErrorKind::Invalid);
    // The failure does not cut the output short: null stands in for the bad number, the following
    // field is written and the object is closed. The text alone therefore looks valid, and a
    // caller must check the status.
    EXPECT_EQ(out, R"({"id":"m","value":null,"ratio":1.0})");
  }
  std::string out;
  EXPECT_FALSE(core::write_json_text(out, Measure{"m", 0, std::numeric_limits<float>::infinity()}));
  // Uses the same string after a failed write: the error belongs to that one call and does not
  // stick to the output.
  EXPECT_TRUE(core::write_json_text(out, Measure{"m", 1, 2}));
}

// The two ways of mending differ only where a sequence starts well and then breaks off. E2 82
// before "z" is two bad bytes but one truncated sequence, so it gives two replacement characters
// or one. ED A0 80 gives three both ways, because A0 can't follow ED and no longer prefix is well
// formed.
TEST(RecordText, IllFormedUtf8IsMendedByByteOrBySubpart) {
  struct Case {
    std::string in;
    const char* each_byte;
    const char* subpart;
  } cases[] = {
      {"a\xff", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
      {"\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz", "\xEF\xBF\xBDz"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"ok \xC3\xA9", "ok \xC3\xA9", "ok \xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string each, sub;
    // With no mode named, the mending is one replacement character per bad byte.
    core::append_json_string(each, c.in);
    core::append_json_string(sub, c.in, core::Utf8Mend::Subpart);
    EXPECT_EQ(each, "\"" + std::string(c.each_byte) + "\"") << c.in;
    EXPECT_EQ(sub, "\"" + std::string(c.subpart) + "\"") << c.in;
  }
}

// Goes through both layouts, since the pretty text also makes the reader skip white space between
// tokens.
TEST(RecordText, ReadsBackWhatItWrote) {
  for (bool pretty : {false, true}) {
    auto back = core::read_json_text<Item>(core::json_text(full_item(), {.pretty = pretty}));
    ASSERT_TRUE(back) << back.error().message;
    Item want = full_item();
    // Upper wrote the text in capitals and its read does not undo that, so this is the one member
    // that differs from the source item.
    want.shout = "QUIET";
    EXPECT_EQ(*back, want);
  }
  // Both forms of a tag may stand in one list. Keys come in any order in the object form, and an
  // array may stop early once the required name is there.
  auto list = core::read_json_text<std::vector<Tag>>(R"( [ {"color":null,"name":"a"}, ["b","red"], ["c"] ] )");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, (std::vector<Tag>{{"a", std::nullopt}, {"b", "red"}, {"c", std::nullopt}}));
}

TEST(RecordText, MissingKeysTakeTheirDefaultsAndUnknownOnesAreSkipped) {
  // The unknown value holds nested containers, a null and a number with fraction and exponent, so
  // skipping has to step over complete values before it meets id.
  auto item = core::read_json_text<Item>(R"({"future":{"a":[1,{"b":null}],"c":-1.5e3},"id":"x"})");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->id, "x");
  EXPECT_EQ(item->layout, "grid");
  EXPECT_FALSE(item->lead.has_value());
  EXPECT_EQ(item->tone, Tone::Calm);
}

// Every character a JSON string must escape (the quote, the backslash and
// the 32 controls), and the two line separators JavaScript once refused,
// each after a plain run of every length the writer's wide scan meets:
// written as nlohmann writes them, read back by nlohmann and by the text
// reader to the same text.
std::vector<std::string> awkward_characters() {
  std::vector<std::string> out = {"\"", "\\", "/", "\x7f", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC3\xA9"};
  // Built by count and character because a one-byte string holding NUL can't be made from a C
  // string.
  for (int c = 0; c < 0x20; ++c) out.emplace_back(1, static_cast<char>(c));
  return out;
}

TEST(RecordText, EveryCharacterToEscapeIsWrittenAndReadInValuesAndKeys) {
  for (const std::string& ch : awkward_characters()) {
    for (std::size_t run : {0, 1, 7, 15, 16, 17, 31, 32, 33, 47, 64}) {
      // The character stands twice, once inside the text and once as its last byte, so the scan
      // must both resume after an escape and handle one at the very end.
      const std::string text = std::string(run, 'a') + ch + "z" + ch;
      // Shows the first byte as a number, as many of these characters can't be printed.
      SCOPED_TRACE(testing::Message() << "char " << static_cast<int>(static_cast<unsigned char>(ch[0])) << " after "
                                      << run);
      std::string written;
      core::append_json_string(written, text);
      ASSERT_EQ(written, nlohmann::json(text).dump());
      ASSERT_EQ(nlohmann::json::parse(written).get<std::string>(), text);

      // As a record's value, and as a key of a value it carries.
      Item item;
      item.id = text;
      // The inner braces are one key and value pair, so the same text goes through the key path
      // and the value path of a free JSON value.
      item.extra = Json::object({{text, text}});
      const std::string record = core::json_text(item);
      ASSERT_EQ(record, core::write_record(item).dump());
      auto back = core::read_json_text<Item>(record);
      ASSERT_TRUE(back) << back.error().message;
      ASSERT_EQ(back->id, text);
      ASSERT_EQ(back->extra, item.extra);
    }
  }
}

TEST(RecordText, EscapesAreReadInEveryFormTheyMayTake) {
  // Each escape, short and long, upper- and lower-case hex, in a value and
  // in a key; a known key spelled with escapes is still that key.
  const std::string escaped = R"("\"\\\/\b\f\n\r\t\u0000\u001F\u001f\u007F\u00e9\u00C9\u2028\u2029")";
  const std::string want = nlohmann::json::parse(escaped).get<std::string>();
  // The NUL is added as a counted string, because inside the literal it would end the text there.
  ASSERT_EQ(want, std::string("\"\\/\b\f\n\r\t") + std::string(1, '\0') +
                      "\x1f\x1f\x7f\xC3\xA9\xC3\x89\xE2\x80\xA8\xE2\x80\xA9");
  // The first key is "id" with both letters escaped.
  auto item = core::read_json_text<Item>(R"({"\u0069\u0064":)" + escaped + R"(,"extra":{)" + escaped + R"(:1}})");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->id, want);
  EXPECT_EQ(item->extra, Json::object({{want, 1}}));
  // A key and its escaped spelling are one key.
  EXPECT_EQ(core::read_json_text<Item>(R"({"id":"a","k1":1,"k\u0031":2})").error().message,
            "duplicate field `k1` at byte 27");
  EXPECT_EQ(core::read_json_text<Item>(R"({"id":"a","\u0069d":"b"})").error().message,
            "duplicate field `id` at byte 20");
}

// Characters beyond the Basic Multilingual Plane come as surrogate pairs in
// \u escapes; they read as one character, are written back as its UTF-8,
// and read the same again. A half of a pair is refused.
TEST(RecordText, CharactersOutsideTheBasicPlaneReadFromSurrogatePairs) {
  const std::pair<const char*, const char*> pairs[] = {
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},  // U+1F600
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD800\uDC00)", "\xF0\x90\x80\x80"},  // U+10000, the first
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last
      {R"(\uD834\uDD1E)", "\xF0\x9D\x84\x9E"},  // U+1D11E
  };
  for (const auto& [escape, utf8] : pairs) {
    SCOPED_TRACE(escape);
    const std::string text = std::string("x") + utf8 + "y";
    // The title is the pair alone and the id has a letter on each side, so the pair is tried at
    // the string's edges and in its middle.
    auto item = core::read_json_text<Item>(std::string(R"({"id":"x)") + escape + R"(y","title":")" + escape + R"("})");
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_EQ(item->id, text);
    EXPECT_EQ(item->title, utf8);
    EXPECT_EQ(nlohmann::json::parse(std::string("\"x") + escape + "y\"").get<std::string>(), text);
    const std::string written = core::json_text(*item);
    EXPECT_EQ(written, core::write_record(*item).dump());
    // The character goes out as its UTF-8 bytes, not as escapes again.
    EXPECT_NE(written.find(text), std::string::npos);
    auto again = core::read_json_text<Item>(written);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *item);
  }
  // The broken halves are a high one at the end of the string, a low one first, a high one before
  // an ordinary escape, a plain letter or another high one, and a pair in the wrong order.
  for (const char* half : {R"("\uD83D")", R"("\uDE00")", R"("\uD83D\u0041")", R"("\uD83Dx")", R"("\uD83D\uD83D")",
                           R"("\uDE00\uD83D")"}) {
    SCOPED_TRACE(half);
    auto item = core::read_json_text<Item>(std::string(R"({"id":)") + half + "}");
    ASSERT_FALSE(item);
    EXPECT_TRUE(item.error().message.starts_with("lone surrogate at byte ")) << item.error().message;
  }
}

// Past the first few keys of an object the repeat check changes its form;
// a repeat of any key met before is still found, in a record's unknown keys
// and in a skipped value alike.
TEST(RecordText, RepeatsAmongManyUnknownKeysAreFound) {
  // The repeated key ranges from the first of the hundred to the last, so both early and late
  // entries must still be known when the repeat arrives.
  for (int repeat : {0, 3, 15, 16, 40, 99}) {
    SCOPED_TRACE(repeat);
    std::string keys;
    // Each entry starts with its comma so the run can follow the id directly.
    for (int i = 0; i < 100; ++i) keys += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    const std::string dup = ",\"k" + std::to_string(repeat) + "\":0";
    const std::string top = R"({"id":"a")" + keys + dup + "}";
    auto item = core::read_json_text<Item>(top);
    ASSERT_FALSE(item);
    // The position is the byte after the repeated key's colon. The repeat starts at top.size() - 1
    // - dup.size(), and its comma, two quotes, "k" and colon add 5 to the number's digits, which
    // leaves + 4 once the closing brace is counted.
    EXPECT_EQ(item.error().message, "duplicate field `k" + std::to_string(repeat) + "` at byte " +
                                        std::to_string(top.size() - dup.size() + 4 + std::to_string(repeat).size()));
    // Drops the leading comma, since here the run opens its own object.
    const std::string skipped = R"({"id":"a","future":{)" + keys.substr(1) + dup + "}}";
    item = core::read_json_text<Item>(skipped);
    ASSERT_FALSE(item);
    EXPECT_TRUE(item.error().message.starts_with("duplicate field `k" + std::to_string(repeat) + "`"))
        << item.error().message;
  }
  std::string many = R"({"id":"a")";
  // A thousand different keys must pass. Each value is an object with its own "k", which must not
  // be counted as a repeat of the one before.
  for (int i = 0; i < 1000; ++i) many += ",\"k" + std::to_string(i) + "\":{\"k\":" + std::to_string(i) + "}";
  auto item = core::read_json_text<Item>(many + "}");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->id, "a");
}

// Keys are compared as read, whatever escapes wrote them, and each object
// has its own keys: the same unknown key in two records is no repeat.
TEST(RecordText, RepeatsAreFoundByTheKeyReadNotTheBytesWritten) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += ",\"u" + std::to_string(i) + "\":0";
  // Runs each pair with no keys ahead of it and with 40, so that both forms of the repeat check
  // must compare decoded keys.
  for (const std::string& before : {std::string(), many}) {
    SCOPED_TRACE(before.size());
    // The escaped spelling comes first, second, and on both sides, so neither the stored key nor
    // the new one may be compared in raw form.
    for (const std::string& pair : {std::string(R"("k\u0031":1,"k1":2)"), std::string(R"("k1":1,"k\u0031":2)"),
                                    std::string(R"("k\u0031":1,"\u006b1":2)")}) {
      auto item = core::read_json_text<Item>(R"({"id":"a")" + before + "," + pair + "}");
      ASSERT_FALSE(item) << pair;
      EXPECT_TRUE(item.error().message.starts_with("duplicate field `k1`")) << item.error().message;
    }
    // The key k1 appears in the record, in its cover and in both tags, once in each. The second
    // tag also carries the long run of keys, so its check must start afresh there.
    auto item = core::read_json_text<Item>(R"({"id":"a")" + before + R"(,"k\u0031":1,"k2":2,"cover":{"name":"c","k1":3})" +
                                           R"(,"tags":[{"name":"x","k1":1},{"name":"y","k1":2)" + before + "}]}");
    ASSERT_TRUE(item) << item.error().message;
    ASSERT_EQ(item->tags.size(), 2u);
    EXPECT_EQ(item->tags[1].name, "y");
  }
}

TEST(RecordText, ValuesNestedPastTheLimitAreRefusedWhereverTheyStand) {
  using quelby::test::nested_arrays;
  const std::string deep = nested_arrays(quelby::test::kCrashDepth);
  const std::string at_limit = nested_arrays(core::kMaxJsonDepth);
  // The limit counts from the field's value: a value at exactly the limit passes inside a record,
  // and the same value with one more object around it is refused below.
  EXPECT_TRUE(core::read_json_text<Item>(R"({"id":"a","future":)" + at_limit + "}"));
  EXPECT_TRUE(core::read_json_text<Item>(R"({"id":"a","extra":)" + at_limit + "}"));
  for (const std::string& text :
       {R"({"id":"a","future":)" + deep + "}", R"({"id":"a","future":{"k":)" + at_limit + "}}",
        R"({"id":"a","extra":)" + deep + "}", R"({"id":"a","cover":{"name":"c","later":)" + deep + "}}"}) {
    auto item = core::read_json_text<Item>(text);
    ASSERT_FALSE(item);
    // The message spells the limit out, so a change of kMaxJsonDepth means a change here too.
    EXPECT_NE(item.error().message.find("nested deeper than 128 levels"), std::string::npos) << item.error().message;
  }
}

// The positions follow the kind of fault. An integer out of range points at the digit that
// overflows, so 256 for a one-byte weight starting at byte 19 gives byte 21. A wrong type points
// at the value's start, and a missing field points just past the closing bracket of its record.
TEST(RecordText, RefusalsNameTheFaultAndItsByte) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"title":"t"})", "missing field `id` in a record at byte 13"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at byte 15"},
      {R"({"id":"a","x":1,"x":2})", "duplicate field `x` at byte 20"},
      {R"({"id":"a","x":{"k":1,"k":2}})", "duplicate field `k` at byte 24"},
      {R"({"id":null})", "expected a string at byte 6"},
      {R"({"id":"a","weight":256})", "number out of range at byte 21"},
      {R"({"id":"a","weight":-1})", "expected a non-negative integer at byte 19"},
      {R"({"id":"a","order":-2147483649})", "number out of range at byte 28"},
      {R"({"id":"a","order":2147483648})", "number out of range at byte 27"},
      {R"({"id":"a","order":1.0})", "expected an integer at byte 19"},
      {R"({"id":"a","big":18446744073709551616})", "number out of range at byte 35"},
      {R"({"id":"a","done":1})", "expected true or false at byte 17"},
      {R"({"id":"a","tone":"Quiet"})", "unknown variant `Quiet` at byte 24"},
      {R"({"id":"a","tags":{}})", "expected '[' at byte 17"},
      {R"({"id":"a","tags":[7]})", "expected '{' at byte 18"},
      {R"({"id":"a","tags":[["n","c","x"]]})", "too many values for a tag at byte 27"},
      {R"({"id":"a","tags":[[]]})", "missing field `name` in a tag at byte 20"},
      {R"({"id":"a","extra":[1,]})", "unexpected character at byte 21"},
      {R"({"id":"a","shout":5})", "invalid type: integer `5`, expected a string at byte 19"},
      {R"({"id":"a"} x)", "trailing characters at byte 11"},
      {"{\"id\":\"\xff\"}", "invalid UTF-8 at byte 7"},
      {R"({"id":"a\u12"})", "invalid \\u escape at byte 13"},
  };
  for (const auto& [text, message] : cases) {
    auto item = core::read_json_text<Item>(text);
    ASSERT_FALSE(item) << text;
    // Faults of meaning, such as a missing field or an unknown variant, carry the same kind as
    // broken syntax.
    EXPECT_EQ(item.error().kind, core::ErrorKind::Parse);
    EXPECT_EQ(item.error().message, message) << text;
  }
  // A table without the array form takes objects only.
  EXPECT_EQ(core::read_json_text<Measure>(R"(["m",1,2])").error().message, "expected '{' at byte 0");
  // 1e39 fits a double but not a float, so the range is that of the member's own type.
  auto m = core::read_json_text<Measure>(R"({"id":"m","value":-1.5e3,"ratio":1e39})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "number out of range at byte 37");
}

}  // namespace record_text_test
