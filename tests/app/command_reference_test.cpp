// docs/commands.md against the registered arms: every command with an arm
// has exactly one entry, every entry names a command with an arm, the folder
// and mode it gives are the arm's, and every argument it lists is a key
// written somewhere in that folder's sources. And against the sources: every
// event the program emits and every QUELBY_ variable it reads is named.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_registry.h"
#include "commands/command_table.h"
#include "commands/dispatch.h"
#include "core/regex.h"
#include "support/program_env.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::app {
namespace {

namespace fs = std::filesystem;

struct DocEntry {
  std::string folder;
  std::string mode;
  int line = 0;
  std::vector<std::string> args;
};

const fs::path kSource{QUELBY_SOURCE_DIR};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "`name`" at the start of `s`: the name, else empty.
std::string leading_name(std::string_view s) {
  if (!s.starts_with('`')) return {};
  std::size_t n = 1;
  while (n < s.size() && is_name_char(s[n])) ++n;
  if (n == 1 || n >= s.size() || s[n] != '`') return {};
  return std::string(s.substr(1, n - 1));
}

// The entries of the "## Command reference" section: a bullet
// "- `name` (folder, mode)..." and, indented below it, bullets that start
// with argument names in backticks ("  - `boardId`, `columnId` text").
std::map<std::string, std::vector<DocEntry>> read_reference(const std::string& text) {
  std::map<std::string, std::vector<DocEntry>> out;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  DocEntry* current = nullptr;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string_view l(line);
    if (l.starts_with("## ")) {
      inside = l == "## Command reference";
      current = nullptr;
      continue;
    }
    if (!inside) continue;
    if (l.starts_with("- ")) {
      current = nullptr;
      const auto name = leading_name(l.substr(2));
      const auto rest = l.substr(std::min(l.size(), 2 + name.size() + 2));
      const auto close = rest.find(')');
      const auto comma = rest.find(", ");
      if (name.empty() || !rest.starts_with(" (") || close == std::string_view::npos || comma > close) continue;
      auto& list = out[name];
      list.push_back(DocEntry{std::string(rest.substr(2, comma - 2)),
                              std::string(rest.substr(comma + 2, close - comma - 2)), number, {}});
      current = &list.back();
    } else if (current != nullptr && l.starts_with("  - ")) {
      // "`a`, `b` text, optional": each name of the leading run.
      for (auto rest = l.substr(4);;) {
        auto a = leading_name(rest);
        if (a.empty()) break;
        current->args.push_back(a);
        rest = rest.substr(a.size() + 2);
        if (!rest.starts_with(", `")) break;
        rest = rest.substr(2);
      }
    } else if (!l.starts_with("  ")) {
      current = nullptr;
    }
  }
  return out;
}

std::string mode_word(commands::Mode mode) {
  switch (mode) {
    case commands::Mode::Inline: return "inline";
    case commands::Mode::Async: return "async";
    case commands::Mode::Thread: return "thread";
    case commands::Mode::InlineFollowUp: return "follow-up";
  }
  return "?";
}

// The folder under src/ of a registering source file.
std::string folder_of(std::string_view path) {
  std::size_t at = std::string_view::npos;
  for (std::size_t p = path.find("src/"); p != std::string_view::npos; p = path.find("src/", p + 1)) {
    if (p == 0 || path[p - 1] == '/') at = p;
  }
  if (at == std::string_view::npos) return {};
  auto rest = path.substr(at + 4);
  return std::string(rest.substr(0, rest.find('/')));
}

// Every source text of one src/ folder, joined.
const std::string& folder_sources(const std::string& folder) {
  static std::map<std::string, std::string> cache;
  auto [it, fresh] = cache.try_emplace(folder);
  if (!fresh) return it->second;
  for (const auto& e : fs::recursive_directory_iterator(kSource / "src" / folder)) {
    const auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) it->second += test::read_file(e.path());
  }
  return it->second;
}

class CommandReference : public ::testing::Test {
protected:
  void SetUp() override {
    register_all_commands(registry_);
    const auto text = test::read_file(kSource / "docs" / "commands.md");
    ASSERT_NE(text.find("\n## Command reference\n"), std::string::npos);
    doc_ = read_reference(text);
  }
  commands::ArmRegistry registry_;
  std::map<std::string, std::vector<DocEntry>> doc_;
};

TEST_F(CommandReference, EveryRegisteredCommandHasOneEntry) {
  for (const auto& row : commands::command_rows()) {
    if (!registry_.has_arm(row.name)) continue;
    const std::string name(row.name);
    auto it = doc_.find(name);
    EXPECT_TRUE(it != doc_.end()) << "docs/commands.md has no entry for " << name << "; add\n- `" << name << "` ("
                                  << folder_of(registry_.arm_source(name)) << ", " << mode_word(row.mode) << "): …";
    if (it != doc_.end()) {
      EXPECT_EQ(it->second.size(), 1u) << name << " has more than one entry";
    }
  }
}

TEST_F(CommandReference, EveryEntryIsARegisteredCommand) {
  for (const auto& [name, entries] : doc_) {
    EXPECT_TRUE(registry_.has_arm(name)) << "docs/commands.md line " << entries.front().line << " documents " << name
                                         << ", which no arm is registered for";
  }
}

TEST_F(CommandReference, FolderAndModeAreTheArms) {
  for (const auto& [name, entries] : doc_) {
    if (!registry_.has_arm(name)) continue;
    const auto& row = commands::command_rows()[*commands::command_index(name)];
    const auto folder = folder_of(registry_.arm_source(name));
    ASSERT_FALSE(folder.empty()) << name << " registered from " << registry_.arm_source(name);
    for (const auto& e : entries) {
      EXPECT_EQ(e.folder, folder) << "docs/commands.md line " << e.line << ": " << name;
      EXPECT_EQ(e.mode, mode_word(row.mode)) << "docs/commands.md line " << e.line << ": " << name;
    }
  }
}

// An argument the arm's folder never spells out cannot be one it reads.
TEST_F(CommandReference, EveryArgumentIsAKeyOfTheArmsFolder) {
  for (const auto& [name, entries] : doc_) {
    if (!registry_.has_arm(name)) continue;
    const auto folder = folder_of(registry_.arm_source(name));
    if (folder.empty()) continue;
    const auto& sources = folder_sources(folder);
    for (const auto& e : entries) {
      std::set<std::string> seen;
      for (const auto& a : e.args) {
        EXPECT_TRUE(seen.insert(a).second) << "docs/commands.md line " << e.line << ": " << name << " lists `" << a
                                           << "` twice";
        EXPECT_NE(sources.find('"' + a + '"'), std::string::npos)
            << "docs/commands.md line " << e.line << ": " << name << " documents argument `" << a
            << "`, which src/" << folder << " never names";
      }
    }
  }
}

// Every source file of src/, by its path below the source folder.
const std::map<std::string, std::string>& all_sources() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(kSource / "src")) {
      const auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) {
        out[fs::relative(e.path(), kSource).string()] = test::read_file(e.path());
      }
    }
    return out;
  }();
  return files;
}

// The first group of every match of `pattern` in `text`, each with where it was found.
void collect(std::map<std::string, std::string>& into, const core::Regex& pattern, const std::string& text,
             const std::string& file) {
  auto found = pattern.find_all(text);
  ASSERT_TRUE(found.has_value()) << file;
  for (const auto& m : *found) into.try_emplace(std::string(m.text(text, 1)), file);
}

// The events the sources emit: names (lower-case words joined by hyphens)
// given as an event constant (kSomethingEvent = "name") or as the first or
// second argument of a function whose name holds "emit".
std::map<std::string, std::string> emitted_events(const std::map<std::string, std::string>& files) {
  const std::string name = R"re("([a-z0-9]+(?:-[a-z0-9]+)+)")re";
  std::vector<core::Regex> patterns;
  for (const std::string& p : {R"re(\bk[A-Za-z0-9]*Event\s*=\s*)re" + name, R"re(\b\w*emit\w*\(\s*)re" + name,
                               R"re(\b\w*emit\w*\(\s*[A-Za-z_][A-Za-z0-9_.>()*-]*,\s*)re" + name}) {
    auto re = core::Regex::compile(p);
    EXPECT_TRUE(re.has_value()) << p;
    if (re) patterns.push_back(std::move(*re));
  }
  std::map<std::string, std::string> out;
  for (const auto& [file, text] : files) {
    for (const auto& re : patterns) collect(out, re, text, file);
  }
  return out;
}

bool named_in(const std::string& doc, const std::string& name) {
  return doc.find('"' + name + '"') != std::string::npos || doc.find('`' + name + '`') != std::string::npos;
}

TEST(CommandReferenceSources, EveryEmittedEventIsNamed) {
  const auto doc = test::read_file(kSource / "docs" / "commands.md");
  const auto events = emitted_events(all_sources());
  ASSERT_FALSE(events.empty());
  for (const auto& [event, file] : events) {
    EXPECT_TRUE(named_in(doc, event)) << file << " emits \"" << event << "\", which docs/commands.md never names";
  }
}

// The QUELBY_ variables the sources name, each with a file that names it.
std::map<std::string, std::string> environment_variables() {
  std::map<std::string, std::string> out;
  auto re = core::Regex::compile(R"re("(QUELBY_[A-Z0-9_]+)")re");
  EXPECT_TRUE(re.has_value());
  if (!re) return out;
  for (const auto& [file, text] : all_sources()) collect(out, *re, text, file);
  return out;
}

TEST(CommandReferenceSources, EveryEnvironmentVariableIsNamed) {
  const auto doc = test::read_file(kSource / "docs" / "commands.md");
  const auto variables = environment_variables();
  ASSERT_FALSE(variables.empty());
  for (const auto& [variable, file] : variables) {
    EXPECT_NE(doc.find('`' + variable + '`'), std::string::npos)
        << file << " reads " << variable << ", which docs/commands.md never names";
  }
}

// A test or benchmark that starts the program points every outside service
// it can be told of at loopback (test::private_program_env), or a run would
// reach the real host.
TEST(CommandReferenceSources, EveryServiceAddressIsPointedAtLoopbackForStartedPrograms) {
  const auto variables = environment_variables();
  const auto listed = test::outside_service_variables();
  for (const auto& [name, file] : variables) {
    if (!name.ends_with("_URL") && !name.ends_with("_BASE")) continue;
    EXPECT_TRUE(std::find(listed.begin(), listed.end(), name) != listed.end())
        << file << " reads " << name << ", an outside service that private_program_env leaves at its real default";
  }
  for (auto name : listed) {
    EXPECT_TRUE(variables.contains(std::string(name))) << name << " is no longer read by the program";
  }
}

TEST(CommandReferenceReader, EventsAreFoundInEveryFormTheSourcesUse) {
  const std::map<std::string, std::string> files = {
      {"a.cpp", R"(inline constexpr std::string_view kMeetingPausedEvent = "meeting-paused";)"},
      {"b.cpp", R"(commands::emit_json(app, "agent-mode", true); (void)app.emit(kOverlayResetEvent, "null");)"},
      {"c.cpp", R"(return emit_action(app, "open-card", target); emit_banner(emit, "auth_required");)"},
      {"d.cpp", R"((void)emit("frontend-ready", "{}"); log("not-an-event");)"},
  };
  std::vector<std::string> names;
  for (const auto& [event, file] : emitted_events(files)) names.push_back(event);
  EXPECT_EQ(names, (std::vector<std::string>{"agent-mode", "frontend-ready", "meeting-paused", "open-card"}));
}

TEST(CommandReferenceReader, FolderOfARegisteringFile) {
  EXPECT_EQ(folder_of("/work/x/src/boards/boards_commands.cpp"), "boards");
  EXPECT_EQ(folder_of("src/notes/commands/note_commands.cpp"), "notes");
  EXPECT_EQ(folder_of("/home/src/q/src/meeting/commands/a.cpp"), "meeting");
  EXPECT_EQ(folder_of("/home/mysrc/x.cpp"), "");
}

TEST(CommandReferenceReader, ReadsEntriesAndArgumentsOnlyInsideTheReference) {
  const auto doc = read_reference(
      "# Title\n"
      "- `outside_cmd` (boards, inline): not in the section\n"
      "## Command reference\n"
      "### Boards\n"
      "- `create_card` (boards, inline): adds a card.\n"
      "  - `boardId` text, required\n"
      "  - `columnId`, `title` text, required, then `notLeading`\n"
      "  - Errors: \"Board not found\"; mentions `notAnArg` in passing\n"
      "- `get_boards` (boards, inline): lists boards.\n"
      "\n"
      "  - `stray` after a blank line\n"
      "## Events\n"
      "- `after_cmd` (boards, inline): after the section\n");
  ASSERT_EQ(doc.size(), 2u);
  const auto& card = doc.at("create_card").front();
  EXPECT_EQ(card.folder, "boards");
  EXPECT_EQ(card.mode, "inline");
  EXPECT_EQ(card.args, (std::vector<std::string>{"boardId", "columnId", "title"}));
  EXPECT_TRUE(doc.at("get_boards").front().args.empty());
}

}  // namespace
}  // namespace quelby::app
