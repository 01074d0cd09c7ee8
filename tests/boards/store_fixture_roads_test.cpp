// Every store fixture in tests/fixtures/stores through both roads of the
// record codec: straight from and to text (the readers and writers of
// core/record_text.h and core/json_text.h) and by the parsed tree
// (parse_strict, read_record, write_record, the tree's text; for the notes,
// whose sources read only from text, the document's tree). Each road gives
// back the fixture's bytes, so the two can never drift apart. The boards
// binary links all three stores.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "boards/boards_records.h"
#include "core/json_io.h"
#include "core/json_strict.h"
#include "core/record_text.h"
#include "notes/store/notes_fields.h"
#include "support/test_support.h"
#include "telemetry/insights_store.h"
#include "test_paths.h"

namespace quelby {
namespace {

using Road = std::function<std::string(std::string_view)>;

template <class T>
Road text_road(core::JsonTextForm form) {
  return [form](std::string_view text) -> std::string {
    auto read = core::read_json_text<T>(text);
    if (!read) return "text road cannot read it: " + read.error().message;
    std::string out;
    if (auto st = core::write_json_text(out, *read, form); !st) return "text road cannot write it: " + st.error().message;
    return out;
  };
}

// The tree's text in the files' own form: floats as the text road writes
// them (nlohmann's dump spells 1e16 as 1e+16).
std::string tree_text(const core::Json& tree) { return core::json_text(tree, {.pretty = true}); }

template <class T>
Road tree_road(core::StrictJsonLimits limits = {}) {
  return [limits](std::string_view text) -> std::string {
    auto tree = core::parse_strict(text, limits);
    if (!tree) return "tree road cannot parse it: " + tree.error().message;
    auto read = core::read_record<T>(*tree);
    if (!read) return "tree road cannot read it: " + read.error().message;
    return tree_text(core::write_record(*read));
  };
}

// For a record whose fields only read from text (the notes' sources): the
// parsed tree of the document, dumped.
Road document_road() {
  return [](std::string_view text) -> std::string {
    auto tree = core::parse_strict(text);
    if (!tree) return "tree road cannot parse it: " + tree.error().message;
    return tree_text(*tree);
  };
}

core::StrictJsonLimits boards_limits() {
  core::StrictJsonLimits l;
  l.wide_integers_as_floats = true;  // as the boards reader takes a card order
  return l;
}

TEST(StoreFixtureRoads, EachStoreFixtureComesBackByteForByteByBothRoads) {
  const struct {
    const char* fixture;
    Road text, tree;
  } cases[] = {
      {"notes.json", text_road<notes::NotesStore>({.pretty = true}), document_road()},
      {"boards.json", text_road<boards::BoardStore>({.pretty = true}), tree_road<boards::BoardStore>(boards_limits())},
      {"insights.json", text_road<telemetry::InsightsData>({.pretty = true, .mend = core::Utf8Mend::Subpart}),
       tree_road<telemetry::InsightsData>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string fixture = test::read_file(std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/stores/" + c.fixture);
    ASSERT_FALSE(fixture.empty());
    EXPECT_EQ(c.text(fixture), fixture);
    EXPECT_EQ(c.tree(fixture), fixture);
  }
}

}  // namespace
}  // namespace quelby
