/*
 * Pins the Markdown to plain text conversion with a table of input and output pairs, and with one
 * separate case for bytes that are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include "notes/store/markdown_text.h"

namespace quelby::notes {
namespace {

TEST(MarkdownText, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"```python\nprint(1)\nx = 2\n\n```", "print(1)\nx = 2"},
      {"```word```", "``word``"},
      {"use `ls -l` here", "use ls -l here"},
      {"![a cat](cat.png) and [the site](https://x.test/a)", "a cat and the site"},
      {"## Title\n> quoted\n>plain", "Title\nquoted\nplain"},
      {"**bold** and __strong__ text", "bold and strong text"},
      {"*it* and _it_", "it and it"},
      {"snake_case_words stay", "snake_case_words stay"},
      {"_a_ _b_", "a _b_"},
      {"~~gone~~ kept", "gone kept"},
      {"above\n\n***\n\n\nbelow", "above\n\nbelow"},
      {"- one\n  - two\n* three\n+ four", "\u2022 one\n  \u2022 two\n\u2022 three\n\u2022 four"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"1. first\n| t |", "1. first\n| t |"},
      {"   \n\t ", ""},
      {"caf\xc3\xa9 _\xc3\xa9t\xc3\xa9_", "caf\xc3\xa9 \xc3\xa9t\xc3\xa9"},
  };
  // Rows do not depend on each other, and a mismatch prints its input, so one run shows every
  // failing row.
  for (const auto& c : cases) EXPECT_EQ(markdown_to_plain_text(c.in), c.out) << c.in;
}

TEST(MarkdownText, IllFormedBytesDoNotLoseTheText) {
  // The byte 0xFF never occurs in valid UTF-8. The markup around "ok" must still go and the stray
  // byte must come through unchanged.
  EXPECT_EQ(markdown_to_plain_text("**ok** \xff"), "ok \xff");
}

}  // namespace
}  // namespace quelby::notes
