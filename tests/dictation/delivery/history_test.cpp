// The dictation history commands and its three export forms.
#include "dictation/delivery/history.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "commands/dispatch.h"
#include "core/http.h"
#include "dictation/dictation_services.h"
#include "host/bridge.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::dictation {
namespace {

using settings::HistoryEntry;

// Builds history entries and takes them from the plain functions up to the commands. Timestamps
// and the three export forms are tested directly on values first. The command tests then write a
// history file with store, run a command through the shell's dispatcher and look at the disk
// again, so that a reply alone proves nothing. One test sends the same commands over HTTP through
// the bridge, and the last checks the payload of the dictionary sync event.
HistoryEntry history_item(std::string id, std::string timestamp, std::string processed, std::string raw = "") {
  HistoryEntry e;
  e.id = std::move(id);
  e.timestamp = std::move(timestamp);
  e.raw_text = std::move(raw);
  e.processed_text = std::move(processed);
  e.mode = "dictation";
  e.model_name = "whisper base";
  e.language = "en";
  return e;
}

TEST(HistoryTimestamp, TheTrimmedLengthDecidesSecondsOrMilliseconds) {
  struct Case {
    std::string text;
    std::optional<long long> ms;
  };
  // Up to 10 characters are read as seconds and multiplied by 1000, longer text as milliseconds.
  // The sign counts: "+1700000000" has 11 characters and stays 1700000000, while "-5" becomes
  // -5000. Exponents, hex, inner blanks and a lone sign give no value.
  const std::vector<Case> cases = {
      {"1700000000", 1700000000000LL},      {" 1700000000 ", 1700000000000LL},
      {"1700000000123", 1700000000123LL},   {"+1700000000", 1700000000LL},  // 11 characters with the sign
      {"-5", -5000},                        {"17e8", std::nullopt},
      {"", std::nullopt},                   {"-", std::nullopt},
      {"12 34", std::nullopt},              {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = history_timestamp_ms(c.text);
    // Presence is compared first, so the expected value is read only when both sides have one.
    ASSERT_EQ(got.has_value(), c.ms.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(static_cast<long long>(*got), *c.ms) << c.text;
    }
  }
  // Far beyond 64 bits still parses, without overflowing.
  EXPECT_TRUE(history_timestamp_ms(std::string(60, '9')).has_value());
}

TEST(HistoryExport, SubtitleCuesNeverStartBeforeTheRunningEnd) {
  const std::vector<HistoryEntry> entries = {
      history_item("1", "1700000000", "one two three four five"),
      history_item("2", "1700000001", "next"),
      history_item("3", "bad", "  "),  // no text, no time
      history_item("4", "1700000200", "", "raw   words\there"),
  };
  // Times count from the first entry, and a word lasts 400 ms, with 400 ms as the least. Five
  // words end at 2,000, so "next", spoken at 1 s, is pushed back to 2,000. The entry without a
  // time starts at the running end, 2,400. The last lies 200 s after the first, at 3:20, and its
  // empty processed text gives way to the raw text with its blanks collapsed.
  EXPECT_EQ(history_export_srt(entries),
            "1\n00:00:00,000 --> 00:00:02,000\none two three four five\n\n"
            "2\n00:00:02,000 --> 00:00:02,400\nnext\n\n"
            "3\n00:00:02,400 --> 00:00:02,800\n\n\n"
            "4\n00:03:20,000 --> 00:03:21,200\nraw words here");
  EXPECT_EQ(history_export_srt({}), "");
  // Hours are not wrapped at 24.
  const auto long_gap = history_export_srt({history_item("a", "0", "x"), history_item("b", "360000", "y")});
  // 360000 s are exactly 100 hours.
  EXPECT_NE(long_gap.find("100:00:00,000 --> 100:00:00,400"), std::string::npos) << long_gap;
}

TEST(HistoryExport, TheTextFormUsesOneOffsetForEveryEntry) {
  const std::vector<HistoryEntry> entries = {
      history_item("1", "1709647620", " Hello\n  world "),  // 2024-03-05 14:07 UTC
      history_item("2", "17e8", "odd time"),
      history_item("3", "1720000000000", "summer"),  // 2024-07-03 09:46:40 UTC
      history_item("4", "999999999999999999", "far future"),
  };
  // A time that cannot be read and one too far ahead to show both fall back to the start of 1970,
  // so the entry's text is still exported. Line breaks and repeated blanks shrink to one space,
  // which keeps each entry on one line.
  EXPECT_EQ(history_export_txt(entries, 0),
            "[2024-03-05 14:07] Hello world\n[1970-01-01 00:00] odd time\n[2024-07-03 09:46] summer\n"
            "[1970-01-01 00:00] far future");
  // An offset of 90 minutes turns 14:07 into 15:37; the stamp with its brackets is 18 characters
  // long.
  EXPECT_EQ(history_export_txt(entries, 90).substr(0, 18), "[2024-03-05 15:37]");
  // The July entry moves by the same 90 minutes, 09:46 to 11:16: no summer time is worked out per
  // entry.
  EXPECT_EQ(history_export_txt(entries, 90).find("[2024-07-03 11:16] summer") != std::string::npos, true);
  EXPECT_EQ(history_export_txt({}, 0), "");
}

TEST(HistoryExport, JsonKeepsNullOptionalsAndOmitsAbsentDeletion) {
  auto kept = history_item("1", "1", "text");
  auto gone = history_item("2", "2", "old");
  gone.deleted_at = "2024-01-01T00:00:00Z";
  gone.base_text = "older";
  const auto text = history_export_json({kept, gone});
  const auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j.size(), 2u);
  // Unset optionals are written as null, but deleted_at is left out unless it is set, so its
  // presence marks a deleted entry.
  EXPECT_TRUE(j[0]["base_text"].is_null());
  EXPECT_TRUE(j[0]["source_app"].is_null());
  EXPECT_FALSE(j[0].contains("deleted_at"));
  EXPECT_EQ(j[1]["deleted_at"], "2024-01-01T00:00:00Z");
  // Pins the layout as well: two spaces per level, with id as the first key.
  EXPECT_NE(text.find("\n  {\n    \"id\": \"1\""), std::string::npos) << text;
  EXPECT_EQ(history_export_json({}), "[]");
}

// The commands through the dispatcher of a running shell, on a history file
// in a folder of the test's own.
class HistoryCommandsTest : public test::RecordingShell {
protected:
  void SetUp() override {
    // The commands work on this folder, so it is set before the shell starts.
    services->config_dir = dir.path();
    commands::ArmRegistry arms;
    register_history_commands(arms);
    // The registry is moved into the dispatcher, so the commands have to be registered before
    // this.
    dispatcher = commands::Dispatcher::create(std::move(arms), {});
    start([&](host::ShellBuilder& b) {
      b.manage(services);
      b.invoke_handler(dispatcher->handler());
    });
  }
  core::Result<std::string> invoke(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    return h().invoke(command, args.dump(), "main");
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void store(const std::vector<HistoryEntry>& entries) {
    ASSERT_TRUE(settings::history_store_save(dir.path(), entries));
  }
  // Reads the file again instead of asking get_history, so a test sees what was really saved.
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    for (const auto& e : settings::history_store_load(dir.path())) ids.push_back(e.id);
    return ids;
  }

  test::TempDir dir;
  std::shared_ptr<DictationServices> services = std::make_shared<DictationServices>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(HistoryCommandsTest, DeleteRemovesEveryExactMatchAndOnlyThose) {
  auto deleted = history_item("b", "2", "marked");
  deleted.deleted_at = "2024-01-01T00:00:00Z";
  // Two entries share the id "b", one of them already marked as deleted; the delete has to take
  // both.
  store({history_item("a", "1", "first"), deleted, history_item("b", "3", "twin"), history_item("c", "4", "last")});
  // get_history lists everything, marked entries too, in file order.
  const auto listed = invoke("get_history");
  ASSERT_TRUE(listed) << listed.error().message;
  const auto j = nlohmann::json::parse(*listed);
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[1]["deleted_at"], "2024-01-01T00:00:00Z");

  // A command with nothing to return answers with the JSON text null.
  EXPECT_EQ(invoke("delete_history_entry", {{"id", "b"}}), "null");
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"a", "c"}));

  // The raw bytes are compared, so even a rewrite with the same entries in another layout would be
  // noticed.
  const auto before = test::read_file(settings::history_file_path(dir.path()));
  // Ids match by case: "A" does not find "a".
  const auto upper = invoke("delete_history_entry", {{"id", "A"}});
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message, "History entry not found");
  EXPECT_EQ(test::read_file(settings::history_file_path(dir.path())), before);
  // A missing id is an error, not a delete of nothing.
  EXPECT_FALSE(invoke("delete_history_entry"));
}

// The read that finds it keeps it aside: no change after it meets it again.
TEST_F(HistoryCommandsTest, AnUnreadableFileIsKeptAsideByTheReadThatFindsIt) {
  const auto path = settings::history_file_path(dir.path());
  test::write_file(path, "{ not json");
  // The caller gets an empty list, not an error, and the file has left its usual place.
  EXPECT_EQ(invoke("get_history"), "[]");
  EXPECT_FALSE(std::filesystem::exists(path));
  // With the file gone the history is empty, so there is no entry to delete, while clearing it
  // still succeeds.
  ASSERT_FALSE(invoke("delete_history_entry", {{"id", "x"}}));
  EXPECT_EQ(invoke("clear_history"), "null");
  std::size_t aside = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    if (f.path().filename().string().starts_with("history.json.corrupt-")) {
      ++aside;
      // The content is kept unchanged under the new name, so it can still be recovered by hand.
      EXPECT_EQ(test::read_file(f.path()), "{ not json");
    }
  }
  // Exactly one copy: neither the delete nor the clear set another aside.
  EXPECT_EQ(aside, 1u);
  EXPECT_EQ(stored_ids(), std::vector<std::string>{});
}

TEST_F(HistoryCommandsTest, ExportChecksItsArgumentsBeforeTouchingTheDisk) {
  store({history_item("a", "1700000000", "one two three four five")});
  struct Case {
    std::string format;
    std::string path;
    std::string error;
  };
  // Each case fails one check: a path of blanks only, a format outside the three (the empty one
  // included), and a relative path.
  const std::vector<Case> cases = {
      {"txt", "   ", "Export path cannot be empty."},
      {"pdf", (dir / "out.pdf").string(), "Unsupported export format. Use txt, srt, or json."},
      {"", (dir / "out").string(), "Unsupported export format. Use txt, srt, or json."},
      {"txt", "relative/out.txt", "Export path must be an absolute path."},
  };
  for (const auto& c : cases) {
    const auto r = invoke("export_history", {{"format", c.format}, {"path", c.path}});
    ASSERT_FALSE(r) << c.format << " " << c.path;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.pdf"));
  // A relative path would resolve against the directory the test runs in, so that is where a stray
  // file would appear.
  EXPECT_FALSE(std::filesystem::exists("relative/out.txt"));

  // A folder that does not exist: the system's error.
  const auto missing = invoke("export_history", {{"format", "json"}, {"path", (dir / "no" / "x.json").string()}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;
}

TEST_F(HistoryCommandsTest, AnExportIsOwnerOnlyAndAFailureNamesThePathGiven) {
  store({history_item("a", "1700000000", "one two three four five")});
  const auto target = dir / "out.txt";
  test::write_file(target, "older export");
  // The file exists beforehand and others may read it. A mode given at creation does not change an
  // existing file, so the export has to tighten the rights itself.
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  ASSERT_TRUE(invoke("export_history", {{"format", "txt"}, {"path", target.string()}}));
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0600));

  const auto missing = dir / "no" / "x.json";
  // The path goes in with a leading blank and the message names it without, so the error shows the
  // path really tried.
  const auto r = invoke("export_history", {{"format", "json"}, {"path", " " + missing.string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cannot write " + missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(HistoryCommandsTest, ExportsEachFormatThroughTheBridge) {
  store({history_item("a", "1700000000", "one two three four five"), history_item("b", "1700000001", "next")});
  // The bridge gets a runtime folder of its own, apart from the history and the exports.
  test::TempDir runtime;
  host::BridgeOptions o;
  o.runtime_dir = runtime.path();
  auto bridge = host::Bridge::start(h(), std::move(o));
  ASSERT_TRUE(bridge) << bridge.error().message;
  auto client = core::HttpClient::create();
  ASSERT_TRUE(client);
  // Sends one command as an HTTP POST with the bridge's own origin and token, naming the window
  // "main" as invoke does. The reply wraps the result as "ok" or the message as "error".
  const auto call = [&](std::string_view command, const nlohmann::json& args) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = (*bridge)->origin() + "/invoke/" + std::string(command);
    req.headers.set("Authorization", "Bearer " + (*bridge)->token());
    req.headers.set("Origin", (*bridge)->origin());
    req.headers.set("X-Quelby-Window", "main");
    req.headers.set("Content-Type", "application/json");
    req.body = args.dump();
    auto r = client->send(req);
    EXPECT_TRUE(r) << r.error().message;
    // EXPECT does not stop the test, so a failed request returns a null value and the comparison
    // at the caller fails instead of reading a missing body.
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  };
  // Format in upper case with blanks, path with blanks: both trimmed.
  EXPECT_EQ(call("export_history", {{"format", " SRT "}, {"path", "  " + (dir / "h.srt").string() + " "}}),
            nlohmann::json({{"ok", nullptr}}));
  // The second entry starts at 2,000 here too, and no blank line follows the last cue.
  EXPECT_EQ(test::read_file(dir / "h.srt"),
            "1\n00:00:00,000 --> 00:00:02,000\none two three four five\n\n2\n00:00:02,000 --> 00:00:02,400\nnext");
  EXPECT_EQ(call("export_history", {{"format", "json"}, {"path", (dir / "h.json").string()}}),
            nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(nlohmann::json::parse(test::read_file(dir / "h.json"))[1]["processed_text"], "next");
  EXPECT_EQ(call("export_history", {{"format", "txt"}, {"path", (dir / "h.txt").string()}}),
            nlohmann::json({{"ok", nullptr}}));
  const auto txt = test::read_file(dir / "h.txt");
  // Only the text around the stamps is compared, since the test does not set the time offset that
  // the command uses.
  EXPECT_NE(txt.find("] one two three four five\n["), std::string::npos) << txt;
  EXPECT_EQ(call("export_history", {{"format", "txt"}, {"path", "h.txt"}}),
            nlohmann::json({{"error", "Export path must be an absolute path."}}));
  // The exports leave the stored history as it was.
  EXPECT_EQ(call("get_history", nlohmann::json::object())["ok"].size(), 2u);
}

TEST_F(HistoryCommandsTest, TheDictionarySyncStatusEventCarriesTheRecord) {
  account::SyncStatus status;
  status.enabled = true;
  status.status = "ok";
  status.pulled = 3;
  ASSERT_TRUE(emit_dictionary_sync_status(h(), status));
  // The event may arrive after the call has returned, so the test waits for it before reading the
  // first one.
  ASSERT_TRUE(test::eventually([&] { return !events().empty(); }));
  EXPECT_EQ(events()[0].first, "dictionary-sync-status");
  // Compared as raw text, which pins the order of the keys and shows that unset fields are still
  // sent, as false, 0 or an empty string.
  EXPECT_EQ(raw_payload(0),
            R"({"enabled":true,"signed_in":false,"status":"ok","message":"","last_sync_at":"",)"
            R"("auto_sync_enabled":false,"pulled":3,"pushed":0,"deleted":0})");
}

}  // namespace
}  // namespace quelby::dictation
