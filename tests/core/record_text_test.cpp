// The record codec straight to and from JSON text: the same keys and forms
// as the tree, the float and mending rules, and the text reader's rules and
// messages.
#include "core/record_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json_io.h"

using namespace quelby;
using core::Json;

namespace record_text_test {

enum class Tone { Calm, Loud };

}  // namespace record_text_test

namespace quelby::core {
template <>
struct EnumNames<record_text_test::Tone> {
  static constexpr std::array<std::string_view, 2> names = {"Calm", "Loud"};
};
}  // namespace quelby::core

namespace record_text_test {

struct Tag {
  std::string name;
  std::optional<std::string> color;
  bool operator==(const Tag&) const = default;
};
inline auto record_fields(core::RecordTag<Tag>) {
  return core::record_table<Tag>("tag", core::field("name", &Tag::name).required(), core::field("color", &Tag::color))
      .array_form();
}

// A codec with no text writer or reader of its own: text goes through its tree.
struct Upper {
  static Json write(const std::string& v) {
    std::string s = v;
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
  }
  static core::Expected expected() { return core::Codec<std::string>::expected(); }
  template <core::JsonValue J>
  static core::Status read(const J& v, std::string& out, const core::FieldContext& c) {
    return core::Codec<std::string>::read(v, out, c);
  }
};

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
  std::optional<std::vector<std::uint32_t>> lead;
  std::optional<Tag> cover;
  Json extra;
  std::string shout;
  std::string layout;
  std::optional<std::string> gone;
  std::vector<std::pair<std::string, std::int32_t>> spans;
  bool operator==(const Item&) const = default;
};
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
  i.lead = std::vector<std::uint32_t>{};
  i.cover = Tag{"hero", "red"};
  i.extra = Json::parse(R"({"z":-1,"a":[true,null,"x"],"o":{}})");
  i.shout = "quiet";
  i.layout = "list";
  i.gone = "yes";
  i.spans = {{"a", -1}, {"b\n", 2}};
  return i;
}

TEST(RecordText, WritesWhatTheTreesDumpGives) {
  Item empty;
  empty.shout = "";
  for (const Item& item : {full_item(), empty}) {
    const Json tree = core::write_record(item);
    EXPECT_EQ(core::json_text(item), tree.dump());
    EXPECT_EQ(core::json_text(item, {.pretty = true}), core::dump_pretty(tree).value());
  }
  EXPECT_EQ(core::json_text(std::vector<Item>{}, {.pretty = true}), "[]");
  EXPECT_EQ(core::json_text(empty).find("gone"), std::string::npos);
  EXPECT_NE(core::json_text(full_item()).find(R"("shout":"QUIET")"), std::string::npos);
}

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
  for (int i = 0; i < 40; ++i) deep = Json::array({deep, Json::object()});
  const Json v = {{"a\"b\\c\n\x01", {{"\xC3\xA9", deep}}}, {"plain", -0.5}};
  EXPECT_EQ(core::json_text(v), v.dump());
  EXPECT_EQ(core::json_text(v, {.pretty = true}), v.dump(2));
}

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
    EXPECT_EQ(core::json_text(Json::array({value})), std::string("[") + text + "]") << text;
  }
  // Single precision is widened exactly.
  EXPECT_EQ(core::json_text(Measure{"m", 0.5, 0.3f}), R"({"id":"m","value":0.5,"ratio":0.30000001192092896})");
}

TEST(RecordText, ANonFiniteNumberFailsTheWriteAndIsNeverWrittenAsANumber) {
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    std::string out;
    auto st = core::write_json_text(out, Measure{"m", bad, 1.0f});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, core::ErrorKind::Invalid);
    EXPECT_EQ(out, R"({"id":"m","value":null,"ratio":1.0})");
  }
  std::string out;
  EXPECT_FALSE(core::write_json_text(out, Measure{"m", 0, std::numeric_limits<float>::infinity()}));
  EXPECT_TRUE(core::write_json_text(out, Measure{"m", 1, 2}));
}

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
    core::append_json_string(each, c.in);
    core::append_json_string(sub, c.in, core::Utf8Mend::Subpart);
    EXPECT_EQ(each, "\"" + std::string(c.each_byte) + "\"") << c.in;
    EXPECT_EQ(sub, "\"" + std::string(c.subpart) + "\"") << c.in;
  }
}

TEST(RecordText, ReadsBackWhatItWrote) {
  for (bool pretty : {false, true}) {
    auto back = core::read_json_text<Item>(core::json_text(full_item(), {.pretty = pretty}));
    ASSERT_TRUE(back) << back.error().message;
    Item want = full_item();
    want.shout = "QUIET";
    EXPECT_EQ(*back, want);
  }
  auto list = core::read_json_text<std::vector<Tag>>(R"( [ {"color":null,"name":"a"}, ["b","red"], ["c"] ] )");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, (std::vector<Tag>{{"a", std::nullopt}, {"b", "red"}, {"c", std::nullopt}}));
}

TEST(RecordText, MissingKeysTakeTheirDefaultsAndUnknownOnesAreSkipped) {
  auto item = core::read_json_text<Item>(R"({"future":{"a":[1,{"b":null}],"c":-1.5e3},"id":"x"})");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->id, "x");
  EXPECT_EQ(item->layout, "grid");
  EXPECT_FALSE(item->lead.has_value());
  EXPECT_EQ(item->tone, Tone::Calm);
}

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
    EXPECT_EQ(item.error().kind, core::ErrorKind::Parse);
    EXPECT_EQ(item.error().message, message) << text;
  }
  // A table without the array form takes objects only.
  EXPECT_EQ(core::read_json_text<Measure>(R"(["m",1,2])").error().message, "expected '{' at byte 0");
  auto m = core::read_json_text<Measure>(R"({"id":"m","value":-1.5e3,"ratio":1e39})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "number out of range at byte 37");
}

}  // namespace record_text_test
