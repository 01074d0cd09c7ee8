#include "text/surrounding_field.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_text_monitor.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::text {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string repeat_text(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// ---- clean-up of the raw value ----

struct SurroundingCleanCase {
  std::string raw;
  std::uint32_t max_chars;
  std::string want;
};

TEST(SurroundingValueClean, ControlCharactersTrimAndTheLastCharacters) {
  const SurroundingCleanCase cases[] = {
      {"", 10, ""},
      {"  word\tsecond ", 100, "word second"},
      {"a\r\nb", 100, "a  b"},                       // each control character is one space
      {"a\x01" "b\x7f" "c\xc2\x85" "d\xc2\x9f" "e", 100, "a b c d e"},  // C0, DEL, C1
      {"a\xc2\xa0" "b", 100, "a\xc2\xa0" "b"},       // no-break space is not a control character
      {"\xc2\xa0 x \xe2\x80\x83", 100, "x"},          // but white space, trimmed
      {"\t\n\r", 100, ""},
      {"hello world", 5, "world"},
      {"hello world", 0, ""},
      {"hello", 5, "hello"},
      {"Grüße aus Köln", 4, "Köln"},                 // characters, not bytes
      {"日本語のテキスト", 3, "キスト"},
      {"ab😀cd", 3, "😀cd"},
      {repeat_text("x", 700) + repeat_text("y", 300), 300, repeat_text("y", 300)},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_surrounding_value(c.raw, c.max_chars), c.want) << c.raw;
}

// ---- the snapshot through the helper ----

struct SnapshotCase {
  std::string label;
  std::string script;
  std::uint32_t max_chars;
  std::optional<std::string> want;
};

TEST(SurroundingFieldSnapshotTest, ReadsTheInitialValueOfEveryLineForm) {
  const SnapshotCase cases[] = {
      {"empty value is present", "print INITIAL_VALUE:\n", 100, ""},
      {"cleaned", "print INITIAL_VALUE:  word\\tsecond \\r\n", 100, "word second"},
      {"base64", "print INITIAL_VALUE_B64:aGk=\n", 100, "hi"},
      {"bad base64 is skipped", "print INITIAL_VALUE_B64:aGk\nprint INITIAL_VALUE:later\n", 100, "later"},
      {"base64 of a non-UTF-8 value is skipped", "print INITIAL_VALUE_B64:/w==\nprint INITIAL_VALUE:next\n", 100,
       "next"},
      {"changes and other lines are skipped", "print CHANGED:a\nprint hello\nprint\nprint INITIAL_VALUE:v\n", 100, "v"},
      {"the first value wins", "print INITIAL_VALUE:one\nprint INITIAL_VALUE:two\n", 100, "one"},
      {"last characters", "long 1000 INITIAL_VALUE:\n", 300, repeat_text("x", 300)},
      {"max_chars 0", "print INITIAL_VALUE:text\n", 0, ""},
      {"no value", "print NO_VALUE\r\nprint INITIAL_VALUE:late\n", 100, std::nullopt},
      {"no element", "print NO_ELEMENT\nprint INITIAL_VALUE:late\n", 100, std::nullopt},
      {"NO_VALUE with a space is another line", "print NO_VALUE \nprint INITIAL_VALUE:x\n", 100, "x"},
      {"only changes, then the end", "print CHANGED:a\nprint CHANGED:b\n", 100, std::nullopt},
      {"exits at once", "", 100, std::nullopt},
      {"exits with an error", "exit 7\n", 100, std::nullopt},
      {"a value without a line end at the end of output", "raw INITIAL_VALUE:tail\n", 100, "tail"},
      {"invalid UTF-8 ends the reading", "print \\xff\\xfe\nprint INITIAL_VALUE:x\n", 100, std::nullopt},
      {"invalid UTF-8 in a value ends the reading", "print INITIAL_VALUE:a\\xc3\n", 100, std::nullopt},
      // 65,535 bytes and the LF: the longest line allowed.
      {"a line of 65,536 bytes is read", "long 65535 \nprint INITIAL_VALUE:after\n", 100, "after"},
      {"a longer line ends the reading", "long 65536 \nprint INITIAL_VALUE:after\n", 100, std::nullopt},
      {"a long value", "long 65521 INITIAL_VALUE:\n", 5, "xxxxx"},
  };
  for (const auto& c : cases) {
    test::FakeTextMonitor fake(c.script);
    // The wait is only a bound here: each helper answers or ends.
    EXPECT_EQ(surrounding_field_snapshot(77, c.max_chars, test::kWaitLimit), c.want) << c.label;
  }
}

TEST(SurroundingFieldSnapshotTest, AHelperThatNeverAnswersIsEndedAtTheDeadline) {
  test::FakeTextMonitor fake;
  fake.use_control();
  fake.send("pid " + fake.file("pid").string());
  fake.send("print CHANGED:typing");
  auto snapshot = spawn_surrounding_field_snapshot(77, 100, 2s);
  const auto pid = fake.wait_file("pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(snapshot.join(), std::nullopt);
  // Terminated and waited for before the snapshot returned.
  EXPECT_TRUE(test::process_reaped(std::stoi(*pid)));
  EXPECT_EQ(snapshot.join(), std::nullopt);
}

TEST(SurroundingFieldSnapshotTest, NoHelperMeansNoSnapshotAndTheLineIsStillLogged) {
  test::LogCapture logs;
  logs.clear();
  test::ScopedEnvVar missing("QUELBY_TEXT_MONITOR_OVERRIDE", "/nonexistent/windows-text-monitor.exe");
  EXPECT_EQ(spawn_surrounding_field_snapshot(std::nullopt, 100).join(), std::nullopt);
  EXPECT_EQ(logs.count("surrounding-field snapshot done"), 1u);
  EXPECT_EQ(logs.count("pid=none captured=false chars=0"), 1u) << logs.text();
}

TEST(SurroundingFieldSnapshotTest, TheDoneLineCountsTheCharactersReturned) {
  test::LogCapture logs;
  logs.clear();
  test::FakeTextMonitor fake("print INITIAL_VALUE:Grüße\n");
  EXPECT_EQ(surrounding_field_snapshot(4242, 100), "Grüße");
  EXPECT_EQ(logs.count("pid=4242 captured=true chars=5"), 1u) << logs.text();
}

TEST(SurroundingFieldSnapshotTest, AnEmptyHandleYieldsNothing) {
  SurroundingFieldSnapshot none;
  EXPECT_EQ(none.join(), std::nullopt);
}

}  // namespace
}  // namespace quelby::text
