/*
 * Checks the regular expression wrapper through its results: compiling, searching, full matching,
 * replacing and escaping. Patterns are compiled by one helper, and a second turns a search into
 * byte ranges that can be compared. Matching calls return a result whose error means a bad subject
 * or offset, while a plain "no match" is a success holding false or nothing. Spans are half-open
 * and count bytes, though matching goes by whole characters.
 */
#include "core/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quelby::core {
namespace {

// For patterns that must compile. A failure reports the pattern with the compiler's message, so
// use Regex::compile directly where an error is expected.
Regex re(std::string_view pattern, RegexOptions o = {}) {
  auto r = Regex::compile(pattern, o);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().message);
  return std::move(*r);
}

// Keeps just the whole-match range of each hit and drops the groups.
std::vector<Span> spans(const Regex& r, std::string_view subject) {
  auto all = r.find_all(subject);
  EXPECT_TRUE(all.has_value());
  std::vector<Span> out;
  for (const auto& m : *all) out.push_back(m.whole());
  return out;
}

TEST(Regex, BadPatternIsAnErrorValue) {
  // An open group, an open class, a range that runs backwards, a group name used twice and a lone
  // backslash. Each must say where in the pattern it failed.
  for (const char* p : {"(", "[a-", "a{2,1}", "(?<n>a)(?<n>b)", "\\"}) {
    auto r = Regex::compile(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
    EXPECT_NE(r.error().message.find("offset"), std::string::npos) << r.error().message;
  }
}

TEST(Regex, UnicodeClassesAndBoundaries) {
  // é is a word character, so no boundary falls inside "café".
  EXPECT_FALSE(*re(R"(\bcaf\b)").contains("caf\xC3\xA9"));
  EXPECT_TRUE(*re("\\bcaf\xC3\xA9\\b").contains("un caf\xC3\xA9!"));
  EXPECT_TRUE(*re(R"(^\d+$)").contains("\xD9\xA3\xD9\xA4"));  // Arabic-Indic 3 4
  EXPECT_TRUE(*re(R"(^\s$)").contains("\xE3\x80\x80"));       // ideographic space
  EXPECT_TRUE(*re(R"(^.$)").contains("\xF0\x9F\x98\x80")) << "one character, not four bytes";
  // The small and the capital sharp s differ in length, two bytes against three, so folding can't
  // go byte by byte. The literals are split because a following "e" would be read as part of the
  // hex escape.
  EXPECT_TRUE(*re("stra\xC3\x9F" "e", {.case_insensitive = true}).contains("STRA\xE1\xBA\x9E" "E"));
  EXPECT_TRUE(*re("(?i)bearer").contains("BeArEr"));
  EXPECT_FALSE(*re("bearer").contains("BEARER"));
}

// The first alternative that matches wins even if a later one is longer, so "a|ab" takes only the
// "a" of "ab". In "aaaaa" the fifth letter is left over, as matches don't overlap.
TEST(Regex, LeftmostFirstNonOverlapping) {
  EXPECT_EQ(spans(re("a|ab"), "ab"), (std::vector<Span>{{0, 1}}));
  EXPECT_EQ(spans(re("aa"), "aaaaa"), (std::vector<Span>{{0, 2}, {2, 4}}));
  EXPECT_EQ(spans(re("b+"), "abbcb"), (std::vector<Span>{{1, 3}, {4, 5}}));
  // Empty matches step by whole characters: é is two bytes.
  EXPECT_EQ(spans(re("x*"), "a\xC3\xA9"), (std::vector<Span>{{0, 0}, {1, 1}, {3, 3}}));
  // As in Perl: an empty match may follow a non-empty one at its end.
  EXPECT_EQ(spans(re("a*"), "baa"), (std::vector<Span>{{0, 0}, {1, 3}, {3, 3}}));
  EXPECT_TRUE(spans(re("z"), "abc").empty());
}

TEST(Regex, FindGroupsAndStartOffset) {
  auto r = re(R"((\w+)=(\d+)?(x)?)");
  auto m = r.find("  key=12 rest", 0);
  ASSERT_TRUE(m.has_value() && m->has_value());
  // The key starts at byte 2 and the digits end before byte 8.
  EXPECT_EQ((*m)->whole(), (Span{2, 8}));
  EXPECT_EQ((*m)->text("  key=12 rest", 1), "key");
  EXPECT_EQ((*m)->text("  key=12 rest", 2), "12");
  EXPECT_FALSE((*m)->groups[3].has_value()) << "a group that took no part";
  EXPECT_EQ((*m)->text("  key=12 rest", 3), "");
  // A group number beyond the pattern's last gives empty text, the same as a group that took no
  // part.
  EXPECT_EQ((*m)->text("  key=12 rest", 9), "");
  EXPECT_EQ(r.group_count(), 3u);

  // The search starts at the blank in byte 3, yet the span it gives is counted from the start of
  // the subject.
  auto later = r.find("a=1 b=2", 3);
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->whole(), (Span{4, 7}));
  EXPECT_FALSE(r.find("a=1", 4).has_value()) << "past the end";
  // The offset must fall on a character boundary, and byte 1 is the second half of a two-byte
  // letter.
  EXPECT_FALSE(re("x").find("\xC3\xA9x", 1).has_value()) << "inside a character";
}

TEST(Regex, FullMatchNeedsTheWholeSubject) {
  EXPECT_TRUE(*re("a+").full_match("aaa"));
  EXPECT_FALSE(*re("a+").full_match("aab"));
  EXPECT_FALSE(*re("a+").full_match("baa"));
  EXPECT_TRUE(*re("a|ab").full_match("ab")) << "a later alternative that covers everything counts";
  EXPECT_TRUE(*re("").full_match(""));
}

TEST(Regex, ReplacementGroupReferences) {
  struct Case {
    const char* replacement;
    const char* want;
  };
  // Subject "k=v;" against (\w)=(\w): group 1 "k", group 2 "v".
  const std::vector<Case> cases = {
      {"$1", "k;"},
      {"$2:$1", "v:k;"},
      {"${1}0", "k0;"},
      {"$10", ";"},          // group 10 does not exist: empty
      {"$3", ";"},           // neither does group 3
      {"$", "$;"},           // a lone $ at the end is copied
      {"$x$", "$x$;"},       // $ before a non-digit is copied
      {"$$1", "$k;"},        // only the second $ starts a reference
      {"${1", "${1;"},       // unclosed brace: copied
      {"[redacted]", "[redacted];"},
  };
  auto r = re(R"((\w)=(\w))");
  for (const auto& c : cases) EXPECT_EQ(*r.replace_all("k=v;", c.replacement), c.want) << c.replacement;
  EXPECT_EQ(*re("a").replace_all("banana", "<$0>"), "b<a>n<a>n<a>");
  // The empty matches stand at bytes 0, 1 and 3, so a dash goes around the two-byte letter and
  // never into it.
  EXPECT_EQ(*re("x*").replace_all("a\xC3\xA9", "-"), "-a-\xC3\xA9-");
  // The empty match at the start inserts a bar, and the blank is replaced by one.
  EXPECT_EQ(*re(R"(^|\s)").replace_all("a b", "|"), "|a|b");
}

// Where raw_match is set, the unescaped text would match that other string: "a.b" matches "axb",
// and "c++" matches "cc". After escaping it must not. An empty raw_match skips the second check.
TEST(Regex, EscapedTextMatchesOnlyItself) {
  struct Case {
    std::string text;
    std::string raw_match;  // what the text would match as a pattern of its own
  };
  const std::vector<Case> cases = {
      {"$5 plan", ""},        {"a.b", "axb"},        {"c++", "cc"},          {"(x|y)", "y"},
      {"[a-z]{2,}", "qq"},    {"^start$", "start"},  {"a\\d", "a1"},        {"\\Q*\\E", "*"},
      {"#tag", ""},           {"50% off", ""},       {"caf\xC3\xA9?", "caf"}, {"\\b", ""},
      {"*", ""},              {"\\", ""},            {"(?i)A", "a"},         {"{", ""},
      {"a-b", ""},            {"x/y", ""},           {"~`!@\"'<>=,;:&_", ""}, {"a b", ""},
  };
  for (const auto& c : cases) {
    const auto r = Regex::compile(regex_escape(c.text));
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_TRUE(*r->full_match(c.text)) << c.text;
    if (!c.raw_match.empty()) {
      EXPECT_FALSE(*r->contains(c.raw_match)) << c.text;
    }
  }
}

TEST(Regex, ReplaceEachInsertsTheCallersTextAsItIs) {
  auto r = re(R"(\d+)");
  // The callback appends to out itself. The "$1" it adds stays as two characters, because
  // reference expansion belongs to replace_all alone.
  const Regex::Replacer dollars = [](std::string_view subject, const RegexMatch& m, std::string& out) {
    out += "$";
    out += m.text(subject);
    out += "$1";
  };
  EXPECT_EQ(*r.replace_each("a 5 b 17", dollars), "a $5$1 b $17$1");
  std::string text = "no digits";
  // The value tells whether anything was replaced, so false here is a success without a match.
  EXPECT_FALSE(*r.replace_each_in(text, dollars));
  EXPECT_EQ(text, "no digits");
  EXPECT_FALSE(r.replace_each("a\xFF 1", dollars).has_value()) << "ill-formed subject is an error";
}

TEST(Regex, ReplaceInPlaceLeavesTextAloneWithoutMatch) {
  std::string text = "nothing here";
  const auto* data = text.data();
  EXPECT_FALSE(*re("zzz").replace_all_in(text, "y"));
  EXPECT_EQ(text, "nothing here");
  // The same buffer address shows that the string was not rebuilt when nothing matched.
  EXPECT_EQ(text.data(), data);
  EXPECT_TRUE(*re("here").replace_all_in(text, "there"));
  EXPECT_EQ(text, "nothing there");
}

// The blank after "ok" is byte 2, so the cut-off sequence E2 82 starts at byte 3, the position
// each call must report.
TEST(Regex, IllFormedSubjectIsAnErrorNotACrash) {
  auto r = re(R"(\w+)");
  const std::string bad = std::string("ok \xE2\x82 more");
  // Generic because the calls return results of different types. A failed ASSERT leaves only this
  // lambda, so the remaining calls are still checked.
  auto check = [](const auto& res) {
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, ErrorKind::Parse);
    EXPECT_NE(res.error().message.find("byte 3"), std::string::npos) << res.error().message;
  };
  check(r.contains(bad));
  check(r.full_match(bad));
  check(r.find(bad));
  check(r.find_all(bad));
  check(r.replace_all(bad, "x"));
  std::string text = bad;
  check(r.replace_all_in(text, "x"));
  // A failed replacement in place must leave the text as it was.
  EXPECT_EQ(text, bad);
}

TEST(Regex, PatternThatSkipsIllFormedBytes) {
  const RegexOptions skip{.invalid_utf8 = InvalidUtf8::NoMatch};
  const std::string bad = "ab\xFF" "cd\xE2\x82" "e";
  // The bad bytes are at 2, 5 and 6. They end a match but keep their place in the count, so the
  // spans after them still fit the original text.
  EXPECT_EQ(spans(re(R"(\w+)", skip), bad), (std::vector<Span>{{0, 2}, {3, 5}, {7, 8}}));
  EXPECT_FALSE(*re("b.c", skip).contains(bad)) << "no character stands for a bad byte";
  EXPECT_EQ(*re("[a-z]", skip).replace_all(bad, "x"), "xx\xFF" "xx\xE2\x82" "x");
  EXPECT_TRUE(*re("^ab", skip).full_match("ab"));
}

TEST(Regex, LongSubjectsDoNotOverflow) {
  const std::string subject(200'000, 'a');
  auto r = re(R"((a|b)*c)");
  // A repeated group over a long subject outgrows the default JIT stack.
  auto found = r.contains(subject);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_FALSE(*found);
  EXPECT_TRUE(*r.contains(subject + "c"));
  // One match for each of the 200,000 letters.
  EXPECT_EQ(re("a").find_all(subject)->size(), subject.size());
}

// One compiled pattern is used by four threads at once without a lock, so a match may keep no
// state in the shared object. Thread 3 turns "3-21 x 10-20" into "21:3 x 20:10", and text from
// another thread would show as a wrong result.
TEST(Regex, SharedPatternAcrossThreads) {
  const auto r = re(R"((\d+)-(\d+))");
  std::atomic<int> wrong{0};
  {
    // The jthreads join when this block ends, so the counter is read only after all of them are
    // done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // The number t is captured by value, since the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        const std::string subject = std::to_string(t) + "-" + std::to_string(t * 7) + " x 10-20";
        const std::string want = std::to_string(t * 7) + ":" + std::to_string(t) + " x 20:10";
        for (int i = 0; i < 500; ++i) {
          auto out = r.replace_all(subject, "$2:$1");
          if (!out || *out != want) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quelby::core
