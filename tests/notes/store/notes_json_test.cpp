/*
 * Checks the notes JSON in both its shapes against literal text: the indented form kept on disk
 * and the compact form given to the front end. Most tests start from json_sample_note or from the
 * smallest note the reader takes, change one thing, and look at the written text or at the store
 * read back. Reading is all or nothing: optional keys may be absent and unknown keys are skipped,
 * but one bad value refuses the whole text. The tests share no state and can run in any order.
 */
#include "notes/store/notes_json.h"

#include <gtest/gtest.h>

#include <string>

namespace quelby::notes {
namespace {

// The lead times are set but empty here. Tests that want the unset state have to call reset on
// them.
Note json_sample_note() {
  Note n;
  n.id = "n1";
  n.notebook_id = "default";
  n.title = "Plan \"A\"";
  n.content = "line\n\ttab \\ \x01 é";
  n.created_at = "10";
  n.updated_at = "20";
  n.source = NoteSource::Agent;
  n.tags = {"x"};
  n.lead_times = std::vector<std::uint32_t>{};
  return n;
}

TEST(NotesJson, WritesTheExactPrettyForm) {
  NotesStore store;
  store.notebooks.push_back({"default", "Notes", "1", "", std::nullopt});
  Note n = json_sample_note();
  n.deleted_at = "30";
  n.lead_times = std::vector<std::uint32_t>{5, 10};
  n.lead_fired = {5};
  store.notes.push_back(n);
  store.revisions.push_back({"r1", "n1", std::nullopt, "t", "c", {}, "40", RevisionSource::ai_action("Tidy")});
  // Only three values are given. The flag behind them keeps its default, and the expected text
  // shows that it is then not written at all.
  store.tombstones.push_back({"n1", "note", "30"});

  // The literal is compared byte for byte: two spaces per level, an empty list on one line, unset
  // texts as null, and no newline after the last brace.
  const std::string expected = R"({
  "notebooks": [
    {
      "id": "default",
      "name": "Notes",
      "created_at": "1",
      "updated_at": ""
    }
  ],
  "notes": [
    {
      "id": "n1",
      "notebook_id": "default",
      "title": "Plan \"A\"",
      "content": "line\n\ttab \\ \u0001 é",
      "created_at": "10",
      "updated_at": "20",
      "source": "Agent",
      "tags": [
        "x"
      ],
      "raw_transcription": null,
      "current_revision": null,
      "outgoing_links": [],
      "unresolved_links": [],
      "deleted_at": "30",
      "meeting_id": null,
      "is_todo": false,
      "todo_due": null,
      "todo_completed": null,
      "reminder_at": null,
      "reminder_fired": false,
      "todo_due_fired": false,
      "lead_times": [
        5,
        10
      ],
      "lead_fired": [
        5
      ]
    }
  ],
  "revisions": [
    {
      "revision_id": "r1",
      "note_id": "n1",
      "parent_revision_id": null,
      "title": "t",
      "content": "c",
      "tags": [],
      "timestamp": "40",
      "source": {
        "AiAction": "Tidy"
      }
    }
  ],
  "tombstones": [
    {
      "id": "n1",
      "kind": "note",
      "deleted_at": "30"
    }
  ]
})";
  EXPECT_EQ(notes_store_to_json(store), expected);
  auto back = notes_store_from_json(expected);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, store);
}

TEST(NotesJson, EscapesAtEveryPositionOfALongText) {
  // Long texts are scanned word by word; a special byte must be seen
  // wherever it falls in a word.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"}, {" ", " "}, {"\x7f", "\x7f"}};
  for (const auto& [raw, escaped] : specials) {
    // With words of eight bytes, positions 0 to 17 cover each offset in two whole words and reach
    // into a third. At least seven plain letters follow, so the scan also has to go on correctly
    // after the special byte.
    for (std::size_t pos = 0; pos < 18; ++pos) {
      std::string text(24, 'a');
      text.insert(pos, raw);
      Note n = json_sample_note();
      n.content = text;
      std::string expected = std::string(24, 'a');
      // The letters in front are never escaped, so the escape lands at the same position as the
      // raw byte did in the input.
      expected.insert(pos, escaped);
      EXPECT_NE(note_to_json(n).find("\"content\":\"" + expected + "\""), std::string::npos) << pos;
      NotesStore store;
      store.notes.push_back(n);
      auto back = notes_store_from_json(notes_store_to_json(store));
      ASSERT_TRUE(back) << pos;
      // The stray byte was replaced on writing, so its text cannot come back equal. For it the
      // test only asks that the file can be read.
      if (raw != "\xff") {
        EXPECT_EQ(back->notes[0].content, text) << pos;
      }
    }
  }
}

// The sync_reset_at key does not appear either: while it is unset it is left out, not written as
// null.
TEST(NotesJson, EmptyStoreIsFourEmptyLists) {
  EXPECT_EQ(notes_store_to_json({}),
            "{\n  \"notebooks\": [],\n  \"notes\": [],\n  \"revisions\": [],\n  \"tombstones\": []\n}");
}

TEST(NotesJson, LeadTimesNullAndEmptyStayDistinct) {
  NotesStore store;
  Note a = json_sample_note();
  // The first note is written with null and the second with an empty list. If the reader merged
  // the two, a note with its reminders emptied would look like one that never had any set.
  a.lead_times.reset();
  Note b = json_sample_note();
  b.id = "n2";
  store.notes = {a, b};
  auto back = notes_store_from_json(notes_store_to_json(store));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->notes[0].lead_times.has_value());
  ASSERT_TRUE(back->notes[1].lead_times.has_value());
  EXPECT_TRUE(back->notes[1].lead_times->empty());
}

// Tags belongs to the smallest note even though it is a list: the reader refuses a note without
// it, whereas absent link lists and lead_fired read as empty.
constexpr const char* kMinimalNote =
    R"({"id":"n","notebook_id":"b","title":"t","content":"c",)"
    R"("created_at":"1","updated_at":"2","source":"Manual","tags":[]})";

std::string store_with_note(const std::string& note) { return R"({"notebooks":[],"notes":[)" + note + "]}"; }

TEST(NotesJson, MissingOptionalKeysTakeDefaults) {
  auto store = notes_store_from_json(store_with_note(kMinimalNote));
  ASSERT_TRUE(store) << store.error().message;
  const Note& n = store->notes.at(0);
  EXPECT_FALSE(n.deleted_at || n.raw_transcription || n.lead_times || n.reminder_at);
  EXPECT_FALSE(n.is_todo || n.reminder_fired || n.todo_due_fired);
  EXPECT_TRUE(n.outgoing_links.empty() && n.lead_fired.empty());
  EXPECT_TRUE(store->revisions.empty() && store->tombstones.empty());

  auto book = notes_store_from_json(R"({"notebooks":[{"id":"b","name":"N","created_at":"1"}],"notes":[]})");
  ASSERT_TRUE(book);
  // An absent updated_at reads as empty text, and the next write puts the key in, so the file
  // gains a key it did not have before.
  EXPECT_EQ(book->notebooks.at(0).updated_at, "");
  EXPECT_NE(notes_store_to_json(*book).find("\"updated_at\": \"\""), std::string::npos);
}

TEST(NotesJson, UnknownKeysAreDroppedAndArrayFormsRead) {
  std::string note = kMinimalNote;
  // Inserting at size - 1 puts the new key just before the closing brace. Its value nests objects,
  // a list and a null, so the reader has to skip a whole tree and not just one token.
  note.insert(note.size() - 1, R"(,"future":{"a":[1,{"b":null}],"c":"x"})");
  auto store = notes_store_from_json(store_with_note(note));
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(notes_store_to_json(*store).find("future"), std::string::npos);

  // A list may stand in for an object, with its values in the order of the keys. The notebook row
  // stops after created_at and the note row after tags, its eighth value, since what follows is
  // optional.
  auto arrays = notes_store_from_json(
      R"([[["b","N","1"]],[["n","b","t","c","1","2","Dictation",["tag"]]],)"
      R"([["r","n",null,"t","c",[],"3",{"Restored":null}]],[]])");
  ASSERT_TRUE(arrays) << arrays.error().message;
  EXPECT_EQ(arrays->notes.at(0).tags, std::vector<std::string>{"tag"});
  EXPECT_EQ(arrays->revisions.at(0).source.kind, RevisionSource::Kind::Restored);
}

TEST(NotesJson, RefusesWholeTextOnOneBadValue) {
  // The pattern must occur in the minimal note, as replace throws on npos. Only the first match is
  // changed.
  auto with = [](std::string from, std::string to) {
    std::string note = kMinimalNote;
    note.replace(note.find(from), from.size(), to);
    return store_with_note(note);
  };
  // The text stops right after the colon of source, so each case adds the value and the closing
  // brackets.
  const std::string revision_prefix =
      R"({"notebooks":[],"notes":[],"revisions":[{"revision_id":"r","note_id":"n",)"
      R"("title":"t","content":"c","tags":[],"timestamp":"1","source":)";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"note without tags", with(R"(,"tags":[])", "")},
      {"repeated key", with(R"("title":"t")", R"("title":"t","title":"u")")},
      {"repeated unknown key", with(R"("title":"t")", R"("x":1,"title":"t","x":2)")},
      {"null text", with(R"("title":"t")", R"("title":null)")},
      {"number for text", with(R"("title":"t")", R"("title":5)")},
      {"text for boolean", with(R"("tags":[])", R"("tags":[],"is_todo":"true")")},
      {"negative minute", with(R"("tags":[])", R"("tags":[],"lead_times":[-5])")},
      {"minute past 32 bits", with(R"("tags":[])", R"("tags":[],"lead_fired":[4294967296])")},
      {"fractional minute", with(R"("tags":[])", R"("tags":[],"lead_fired":[1.5])")},
      {"unknown note source", with("Manual", "manual")},
      {"trailing data", store_with_note(kMinimalNote) + "x"},
      {"truncated", store_with_note(kMinimalNote).substr(0, 60)},
      {"no notes key", R"({"notebooks":[]})"},
      {"bare AiAction", revision_prefix + R"("AiAction"}]})"},
      {"AiAction without text", revision_prefix + R"({"AiAction":null}}]})"},
      {"unit source with a value", revision_prefix + R"({"UserEdit":"x"}}]})"},
      {"invalid UTF-8", with("\"t\"", "\"\xff\"")},
      {"lone surrogate", with("\"t\"", R"("\ud800")")},
  };
  // EXPECT lets the loop go on after a failure, so one run names each text that was wrongly
  // accepted.
  for (const auto& c : cases) EXPECT_FALSE(notes_store_from_json(c.text)) << c.what;
}

TEST(NotesJson, CompactFormsForTheFrontEnd) {
  Note live = json_sample_note();
  live.lead_times.reset();
  const std::string text = note_to_json(live);
  // Of the unset fields, deleted_at is the one left out of the compact note; the others checked
  // below appear as null. A front end can thus tell a trashed note by the key alone.
  EXPECT_EQ(text.find("deleted_at"), std::string::npos);
  EXPECT_NE(text.find(R"("raw_transcription":null,"current_revision":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("todo_due_fired":false,"lead_times":null,"lead_fired":[]})"), std::string::npos);

  Note trashed = json_sample_note();
  trashed.deleted_at = "9";
  // When set, the key has a fixed place, between unresolved_links and meeting_id.
  EXPECT_NE(note_to_json(trashed).find(R"("unresolved_links":[],"deleted_at":"9","meeting_id":null)"),
            std::string::npos);
  EXPECT_NE(note_to_json(trashed).find(R"("lead_times":[])"), std::string::npos);

  EXPECT_EQ(notes_to_json({}), "[]");
  EXPECT_EQ(note_graph_to_json({}), R"({"nodes":[],"edges":[]})");
  // The edge points at c, which is not among the nodes. The writer does not match edges against
  // nodes, so a caller that wants a closed graph has to filter beforehand.
  EXPECT_EQ(note_graph_to_json({{{"a", "A", "b", 2}}, {{"a", "c"}}}),
            R"({"nodes":[{"id":"a","title":"A","notebook_id":"b","tag_count":2}],)"
            R"("edges":[{"source":"a","target":"c"}]})");
  EXPECT_EQ(notebooks_to_json({{"b", "N", "1", "2", std::nullopt}, {"c", "M", "1", "2", "3"}}),
            R"([{"id":"b","name":"N","created_at":"1","updated_at":"2"},)"
            R"({"id":"c","name":"M","created_at":"1","updated_at":"2","deleted_at":"3"}])");
  // A source without a text is written as a bare name, and AiAction as an object that holds its
  // text.
  EXPECT_EQ(note_revisions_to_json({{"r", "n", std::nullopt, "t", "c", {"x"}, "5",
                                     RevisionSource::of(RevisionSource::Kind::SyncMerge)},
                                    {"s", "n", "r", "t", "c", {}, "6", RevisionSource::ai_action("Fix")}}),
            R"([{"revision_id":"r","note_id":"n","parent_revision_id":null,"title":"t","content":"c",)"
            R"("tags":["x"],"timestamp":"5","source":"SyncMerge"},)"
            R"({"revision_id":"s","note_id":"n","parent_revision_id":"r","title":"t","content":"c",)"
            R"("tags":[],"timestamp":"6","source":{"AiAction":"Fix"}}])");
}

TEST(NotesJson, LeadTimeWritersForOtherStores) {
  std::string pretty;
  // The number is the indentation of the key's own line, which the caller has already written.
  // Entries go two deeper, at six spaces, and the closing bracket returns to four.
  lead_times_pretty_to_json(pretty, std::vector<std::uint32_t>{15, 60}, 4);
  EXPECT_EQ(pretty, "\"lead_times\": [\n      15,\n      60\n    ]");
  std::string compact = "{\"a\":1";
  // The writer appends to an object that is still open and puts the comma in front itself. The
  // caller closes the object.
  lead_times_to_json(compact, std::vector<std::uint32_t>{15, 60});
  EXPECT_EQ(compact, "{\"a\":1,\"lead_times\":[15,60]");
  std::string first;
  // The last argument says that this is the object's first member, so no comma is written. An
  // unset list still gets its key, with null.
  lead_times_to_json(first, std::nullopt, true);
  EXPECT_EQ(first, "\"lead_times\":null");
}

}  // namespace
}  // namespace quelby::notes
