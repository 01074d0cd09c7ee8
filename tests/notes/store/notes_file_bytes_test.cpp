// notes.json and the notes' compact answers held to the bytes in
// tests/fixtures/stores/: every field set and unset, each source kind,
// unicode, escapes, the largest numbers, ill-formed UTF-8 mended; and the
// reader's refusal messages.
#include <gtest/gtest.h>

#include <string>

#include "notes/store/notes_json.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::notes {
namespace {

// The path is built from QUELBY_SOURCE_DIR, not from the directory the tests run in. The tests
// compare the text whole, so an editor that adds a final newline to a fixture breaks them.
std::string stores_fixture(const std::string& name) {
  return test::read_file(std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/stores/" + name);
}

// Every control byte, the two escaped printables, the slash, DEL, a line
// separator and characters of two, three and four bytes.
std::string awkward_text() {
  std::string s = "ctl:";
  // The loop starts at 0, so the text holds a NUL byte. push_back keeps it, where a plain string
  // literal used as a C string would end there.
  for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  // The backslash stands before a letter b on purpose: a writer that left it bare would turn the
  // pair into the escape for a backspace.
  s += " \"q\" \\b/s \x7f \xE2\x80\xA8 \xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  return s;
}

// The order of the entries matters twice. The fixture holds them in this order, and compact_forms
// picks them by index: notes 0, 1 and 2, notebook 2 and revision 1. Add new entries at the end of
// a list and renew both fixtures.
NotesStore rich_notes_store() {
  NotesStore s;
  s.notebooks.push_back({"default", "Notes", "1700000000", "1700000001", std::nullopt});
  s.notebooks.push_back({"nb-\xC3\xBC", "Caf\xC3\xA9 \"works\"\n\t", "1", "", std::nullopt});
  // The fifth value is deleted_at, so this is the one notebook here that is not live.
  s.notebooks.push_back({"gone", "Old", "2", "3", "4"});

  Note full;
  full.id = "n-full";
  full.notebook_id = "default";
  full.title = "Plan \"A\" \xE2\x9C\x93 \xF0\x9F\x98\x80";
  full.content = awkward_text();
  full.created_at = "2025-01-02T03:04:05.678Z";
  full.updated_at = "2025-01-02T03:04:06.000Z";
  full.source = NoteSource::Meeting;
  full.tags = {"work", "caf\xC3\xA9", "a\"b", ""};
  full.raw_transcription = "um so \\ the plan";
  full.current_revision = "r-2";
  // The link lists are set by hand and do not follow from the content. Reading and writing JSON
  // carries them as they stand; working them out from the text is a separate step that does not
  // run here.
  full.outgoing_links = {"n-empty", "n-agent"};
  full.unresolved_links = {"Nowhere \xE2\x80\x94 yet"};
  full.deleted_at = std::nullopt;
  full.meeting_id = "m-1";
  full.is_todo = true;
  full.todo_due = "2025-02-01T09:00:00Z";
  full.todo_completed = "2025-02-01T10:00:00Z";
  full.reminder_at = "2025-01-31T09:00:00Z";
  full.reminder_fired = true;
  full.todo_due_fired = true;
  // 4294967295 is the largest value a 32-bit minute can hold; the refusal test below shows that
  // 4294967296 is turned away.
  full.lead_times = std::vector<std::uint32_t>{0, 5, 1440, 4294967295u};
  // The larger number comes first, so a reader or writer that sorted the list would fail the
  // comparison.
  full.lead_fired = {4294967295u, 0};
  s.notes.push_back(full);

  Note empty;
  empty.id = "n-empty";
  empty.source = NoteSource::Dictation;
  // A list that is set but empty differs from one that is unset, as in the next note. The two must
  // stay apart through a write and a read.
  empty.lead_times = std::vector<std::uint32_t>{};
  empty.deleted_at = "2025-03-03T00:00:00Z";
  s.notes.push_back(empty);

  Note agent;
  agent.id = "n-agent";
  agent.notebook_id = "nb-\xC3\xBC";
  agent.title = "";
  // Both bytes of the line ending must survive, so neither side may turn it into a lone newline.
  agent.content = "line one\r\nline two";
  agent.created_at = "1";
  agent.updated_at = "2";
  agent.source = NoteSource::Agent;
  s.notes.push_back(agent);

  // The copy keeps the agent note's texts and dates, so only the id, the source and the tags
  // differ. With it, Meeting, Dictation, Agent and Manual all occur in the store.
  Note manual = agent;
  manual.id = "n-manual";
  manual.source = NoteSource::Manual;
  manual.tags = {"solo"};
  s.notes.push_back(manual);

  using K = RevisionSource::Kind;
  // The first three revisions form a chain through the third value, the parent: r-1 has none, r-2
  // names r-1 and r-3 names r-2.
  s.revisions.push_back({"r-1", "n-full", std::nullopt, "t", "c", {}, "10", RevisionSource::user_edit()});
  s.revisions.push_back({"r-2", "n-full", "r-1", "T \xE2\x9C\x93", awkward_text(), {"x", "y"}, "11",
                         RevisionSource::ai_action("Tidy \"it\" \xF0\x9F\x98\x80")});
  // An empty action text is a case of its own. The reader refuses a bare AiAction, so the writer
  // has to give the text even when there is nothing in it.
  s.revisions.push_back({"r-3", "n-full", "r-2", "", "", {}, "12", RevisionSource::ai_action("")});
  // The ids are made from the numeric values of the enum, so reordering Kind changes the fixture
  // bytes even if the names written for the kinds stay the same.
  for (K k : {K::VoiceDictation, K::VoiceInstruction, K::SyncMerge, K::Restored})
    s.revisions.push_back({"r-k" + std::to_string(static_cast<int>(k)), "n-agent", std::nullopt, "t", "c", {"k"}, "13",
                           RevisionSource::of(k)});

  s.tombstones.push_back({"n-old", "note", "2025-01-01T00:00:00Z", false});
  s.tombstones.push_back({"nb-old", "notebook", "2025-01-01T00:00:01Z", true});
  // The kind of a tombstone is free text to the reader: a word that is neither note nor notebook
  // has to come back unchanged.
  s.tombstones.push_back({"x", "something else \xC3\xBC", "", false});
  s.sync_reset_at = "1700000002";
  return s;
}

// The compact answers, one per line.
std::string compact_forms(const NotesStore& s) {
  std::string out;
  // Newlines inside a text come out escaped, so an answer never spreads over two lines and a
  // difference can be traced to one call.
  auto line = [&](const std::string& text) { out += text + "\n"; };
  line(note_to_json(s.notes[0]));
  line(note_to_json(s.notes[1]));
  line(notes_to_json(s.notes));
  // The pointers are given in the reverse of store order, which pins the output to the caller's
  // order.
  line(note_refs_to_json({&s.notes[2], &s.notes[0]}));
  line(notes_to_json({}));
  line(notebook_to_json(s.notebooks[2]));
  line(notebooks_to_json(s.notebooks));
  line(note_revision_to_json(s.revisions[1]));
  line(note_revisions_to_json(s.revisions));
  // The tag count of the last node is 2^64 - 1, the largest unsigned 64-bit value. The two edges
  // form a cycle, and that node has no edge at all.
  line(note_graph_to_json({{{"n-full", "Plan \"A\"", "default", 4}, {"n-empty", "", "", 0},
                            {"n-big", "B", "b", 18446744073709551615ull}},
                           {{"n-full", "n-empty"}, {"n-empty", "n-full"}}}));
  line(note_graph_to_json({}));
  // Ill-formed UTF-8: a cut sequence, a stray byte, a cut four-byte
  // sequence, an encoded surrogate and an overlong slash.
  Note bad = s.notes[2];
  bad.title = "a\xE2\x82z";
  // The bars keep the broken pieces apart, so mending one cannot swallow the next. The last
  // sequence is cut by the end of the text, where a decoder must not read on.
  bad.content = "\xff|\xF0\x9F\x98|\xED\xA0\x80|\xC0\xAF|\xE2\x82";
  bad.tags = {"\xC3"};
  line(note_to_json(bad));
  return out;
}

TEST(NotesFileBytes, TheStoreIsWrittenAsTheFixtureAndReadBackEqual) {
  const NotesStore store = rich_notes_store();
  const std::string fixture = stores_fixture("notes.json");
  EXPECT_EQ(notes_store_to_json(store), fixture);
  // The buffer starts out filled to show that notes_store_write_json replaces what it is given and
  // does not append to it.
  std::string reused = "left over from an earlier write";
  notes_store_write_json(reused, store);
  EXPECT_EQ(reused, fixture);
  auto back = notes_store_from_json(fixture);
  // This has to be an ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, store);
}

TEST(NotesFileBytes, TheCompactAnswersAreWrittenAsTheFixture) {
  EXPECT_EQ(compact_forms(rich_notes_store()), stores_fixture("notes_compact.txt"));
}

TEST(NotesFileBytes, RefusalsNameTheFaultAndItsByte) {
  const std::string note =
      R"({"id":"n","notebook_id":"b","title":"t","content":"c","created_at":"1","updated_at":"2","source":"Manual","tags":[]})";
  // The text before the note is 25 bytes long, so a fault at position p of the note is reported at
  // 25 + p. The title's value starts at position 36, hence byte 61 in the cases below.
  auto store = [](const std::string& notes) { return R"({"notebooks":[],"notes":[)" + notes + "]}"; };
  auto with = [&](const std::string& from, const std::string& to) {
    std::string n = note;
    // Only the first match is replaced, and it has to exist, since replace throws when given npos.
    // The pattern "t" with both quotes finds the title's value, not the key, whose quote is
    // followed by more letters.
    n.replace(n.find(from), from.size(), to);
    return store(n);
  };
  // The prefix is 134 bytes and stops right after the colon of source, so each case supplies the
  // value and then closes the revision, the list and the store.
  const std::string revision = R"({"notebooks":[],"notes":[],"revisions":[{"revision_id":"r","note_id":"n",)"
                               R"("title":"t","content":"c","tags":[],"timestamp":"1","source":)";
  // A missing field is reported just past the closing bracket: without its ten bytes of tags the
  // note is 106 long, and 25 + 106 = 131. A repeated key is reported after its colon (65 + 7 + 1 =
  // 73), but inside a skipped value before the colon (64 + 3 = 67). Cutting the store at 60 bytes
  // ends it right behind the key title, so the colon is missed; cutting at 59 leaves the key's
  // string open.
  const std::pair<std::string, std::string> cases[] = {
      {with(R"(,"tags":[])", ""), "missing field `tags` in a note at byte 131"},
      {with(R"("title":"t")", R"("title":"t","title":"u")"), "duplicate field `title` at byte 73"},
      {with(R"("title":"t")", R"("x":1,"title":"t","x":2)"), "duplicate field `x` at byte 75"},
      {with(R"("title":"t")", R"("x":{"k":1,"k":2},"title":"t")"), "duplicate field `k` at byte 67"},
      {with(R"("title":"t")", R"("title":null)"), "expected a string at byte 61"},
      {with(R"("title":"t")", R"("title":5)"), "expected a string at byte 61"},
      {with(R"("tags":[])", R"("tags":[],"is_todo":"true")"), "expected true or false at byte 151"},
      {with(R"("tags":[])", R"("tags":[],"lead_times":[-5])"), "expected a non-negative integer at byte 155"},
      {with(R"("tags":[])", R"("tags":[],"lead_fired":[4294967296])"), "number out of range at byte 164"},
      {with(R"("tags":[])", R"("tags":[],"lead_fired":[1.5])"), "expected an integer at byte 156"},
      {with(R"("tags":[])", R"("tags":[],"lead_fired":[01])"), "leading zero at byte 157"},
      {with(R"("tags":[])", R"("tags":[],"lead_times":{})"), "expected '[' at byte 154"},
      {with("Manual", "manual"), "unknown note source `manual` at byte 130"},
      {with(R"("tags":[])", R"("tags":[],"x":tru)"), "invalid literal at byte 145"},
      {with(R"("tags":[])", R"("tags":[],"x":01)"), "leading zero at byte 147"},
      {with(R"("tags":[])", R"("tags":[],"x":-)"), "unexpected character at byte 146"},
      {with(R"("tags":[])", R"("tags":[],"x":1.)"), "invalid number at byte 147"},
      {with(R"("tags":[])", R"("tags":[],"x":"\q")"), "invalid escape at byte 148"},
      {with(R"("tags":[])", R"("tags":[],"x":"\u12")"), "invalid \\u escape at byte 151"},
      {with("\"t\"", "\"a\tb\""), "control character in a string at byte 63"},
      {with("\"t\"", R"("\ud800")"), "lone surrogate at byte 68"},
      {with("\"t\"", R"("\udc00")"), "lone surrogate at byte 68"},
      {with("\"t\"", R"("\ud800\u0041")"), "lone surrogate at byte 74"},
      {with("\"t\"", "\"\xff\""), "invalid UTF-8 at byte 62"},
      {store(note) + "x", "trailing characters at byte 143"},
      {store(note).substr(0, 60), "expected ':' at byte 60"},
      {store(note).substr(0, 59), "unterminated string at byte 59"},
      {R"({"notebooks":[]})", "missing field `notes` in a notes store at byte 16"},
      {"", "expected '{' at byte 0"},
      {R"({"notebooks":[],"notes":[["n","b","t","c","1","2","Manual"]]})",
       "missing field `tags` in a note at byte 59"},
      {R"({"notebooks":[["b","N","1","2",null,"extra"]],"notes":[]})", "too many values for a notebook at byte 36"},
      {R"([[],[],[],[],null,[],1])", "too many values for a notes store at byte 21"},
      {R"({"notebooks":[{"id":"b","name":"N"}],"notes":[]})", "missing field `created_at` in a notebook at byte 35"},
      {R"({"notebooks":[],"notes":[],"tombstones":[{"id":"x","kind":"note"}]})",
       "missing field `deleted_at` in a tombstone at byte 65"},
      {R"({"notebooks":[],"notes":[],"tombstones":[{"id":"x","kind":"note","deleted_at":"1","by_user":1}]})",
       "expected true or false at byte 92"},
      {revision + R"("AiAction"}]})", "unknown revision source `AiAction` at byte 144"},
      {revision + R"({"AiAction":null}}]})", "expected a string at byte 146"},
      {revision + R"({"UserEdit":"x"}}]})", "invalid literal at byte 146"},
      {revision + R"({"Other":null}}]})", "unknown revision source `Other` at byte 143"},
      {revision + R"(7}]})", "expected '{' at byte 134"},
      {revision + R"({"Restored":null,"x":1}}]})", "expected '}' at byte 150"},
      {R"({"notebooks":[],"notes":[],"revisions":[{"revision_id":"r","note_id":"n","title":"t","content":"c","tags":[],"timestamp":"1"}]})",
       "missing field `source` in a revision at byte 125"},
      {R"({"notebooks":[],"notes":[],"sync_reset_at":5})", "expected a string at byte 43"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = notes_store_from_json(text);
    // An accepted text ends the test here, because the next line reads the error that only a
    // refused text has.
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, message) << text;
  }
}

}  // namespace
}  // namespace quelby::notes
