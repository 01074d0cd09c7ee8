// What the enhancement guards let through: real-looking model replies and
// the decision for each, guard by guard and as a whole.
#include "llm/output_guards.h"

#include <gtest/gtest.h>

#include "llm/prompts.h"
#include "support/log_capture.h"

namespace quelby::llm {
namespace {

// One row for a guard that looks at nothing but the two texts. When trips is true the guard must
// reject the reply. A false row clears the pair for this guard alone, and another guard may still
// reject it.
struct PairCase {
  const char* dictation;
  const char* candidate;
  bool trips;
};

// Takes a plain function pointer, so a guard with a different signature, such as guard_paraphrase
// with its third argument, needs its own loop. EXPECT rather than ASSERT lets the remaining rows
// run after a mismatch, and the streamed texts identify the row that failed.
void expect_guard(bool (*guard)(std::string_view, std::string_view), std::initializer_list<PairCase> cases) {
  for (const auto& c : cases)
    EXPECT_EQ(guard(c.dictation, c.candidate), c.trips) << "dictation: " << c.dictation << "\ncandidate: " << c.candidate;
}

TEST(OutputGuards, LineBreaks) {
  // The number of inner line feeds matters, not just whether there is one: the last dictation has
  // two and its reply one, so the guard trips although a break is still there.
  expect_guard(guard_dropped_line_breaks, {
                                              {"Hi Anna,\nthanks for the update", "Hi Anna, thanks for the update.", true},
                                              {"Hi Anna,\nthanks", "Hi Anna,\nThanks.", false},
                                              // Line feeds at the ends of the dictation do not count.
                                              {"\n\nhello there\n", "Hello there.", false},
                                              {"a\n\nb", "A\nB", true},
                                          });
}

TEST(OutputGuards, AssistantAnswers) {
  expect_guard(guard_assistant_answer,
               {
                   {"what time is the meeting", "The meeting is at 3 PM.", false},
                   {"what time is the meeting", "I'd be happy to help with that.", true},
                   {"tell the team the launch moved to monday", "I can't help with that.", true},
                   {"remind me to call the bank", "You should call the bank.", true},
                   {"I need you to send the report", "You should send the report.", false},
                   {"how do I reset my password", "To reset your password, open the admin portal.", true},
                   {"the build is broken", "Sure, the build is broken.", true},
                   {"the build is broken", "Could you provide more details about the build?", true},
                   // A question answered with a request for more information.
                   {"why is the build slow", "The build needs more information about the cache.", true},
                   {"could you check the logs", "Check the logs; provide more details later.", true},
                   {"the build is slow", "The build needs more information.", false},
                   // A spelled-out acronym contains the word i.
                   {"check the a p i", "Check the a p i.", false},
                   {"check the api", "Check the a p i.", true},
                   {"", "Hello.", false},
                   {"hello", "   ", false},
               });
}

TEST(OutputGuards, QuestionsProhibitionsAndPreservedWords) {
  // Question marks are counted: two dictated against one in the reply trips, even though the reply
  // still ends as a question. The full-width mark in the last row counts as none, so nothing can
  // be lost there.
  expect_guard(guard_dropped_question, {
                                           {"Do we meet today? Or tomorrow?", "Do we meet today or tomorrow?", true},
                                           {"Do we meet today?", "Do we meet today?", false},
                                           // Only the ASCII question mark counts.
                                           {"c'est vrai\xEF\xBC\x9F", "C'est vrai.", false},
                                       });
  // Prohibitions are counted too, whatever their spelling: "don't" with either apostrophe and "do
  // not" weigh the same, so swapping them passes. Two dictated against one kept trips. A synonym
  // such as "avoid" does not make up for a lost "never", and "do nothing" is no prohibition, so
  // its loss passes.
  expect_guard(guard_dropped_prohibition, {
                                              {"don't delete the file", "Delete the file.", true},
                                              {"don't delete the file", "Do not delete the file.", false},
                                              {"don\u2019t delete the file", "Don't delete the file.", false},
                                              {"never push on friday", "Avoid pushing on Friday.", true},
                                              {"do not touch, never push", "Do not touch, and push.", true},
                                              {"do nothing yet", "Wait.", false},
                                          });
  // An okay or ok that ends the dictation may be dropped, but one elsewhere may not: "ok send it
  // ok" trips because of its first ok. The exemption does not reach "actually", which trips even
  // as the last word. Letter case is ignored, so "OK" is kept by "Ok".
  expect_guard(guard_dropped_preserved_word, {
                                                 {"okay send it", "Send it.", true},
                                                 {"send it okay", "Send it.", false},
                                                 {"ok send it ok", "Send it.", true},
                                                 {"send it actually", "Send it.", true},
                                                 {"okay send it", "Okay, send it.", false},
                                                 {"OK ship it", "Ok, ship it.", false},
                                             });
}

TEST(OutputGuards, ProtectedShortTokens) {
  // A token survives if its characters are still there in order, even spaced out or in another
  // case: "4 K" for 4K and "g p u" for GPU pass. Spelling out any part loses it, as with
  // "milliseconds" for ms or "MP three" for MP3. Unlike the assistant-answer guard, this one does
  // trip on an empty reply when the dictation held a protected token.
  expect_guard(guard_protected_short_token,
               {
                   {"check the API latency in ms", "Check the API latency in milliseconds.", true},
                   {"record in 4K tonight", "Record in 4 K tonight.", false},
                   {"the GPU is hot", "The g p u is hot.", false},
                   {"export as MP3 on x86", "Export as MP3 on x86.", false},
                   {"export as MP3 on x86", "Export as MP three on x86.", true},
                   // Mixed case, years and accented letters are not protected.
                   {"the Api of 2024 caf\xC3\xA9", "The interface of this year.", false},
                   {"set it to 60 fps", "Set it to sixty frames.", true},
                   {"the API works", "", true},
               });
}

TEST(OutputGuards, AddedContentWordsAndParaphrase) {
  // Three conditions must meet: at least 8 dictated words, a reply with more words than the
  // dictation, and a new content word among them. The first row has 9 words against 10 and gains
  // "internal", so it trips. The last row also grows to 10, but "now" is not a content word, so it
  // passes.
  expect_guard(guard_added_content_word,
               {
                   {"send the new build to the test group today", "Send the new build to the internal test group today.",
                    true},
                   // Same number of words or fewer: never.
                   {"send the new build to the test group today", "Send the fresh build to the test group now.", false},
                   // Fewer than 8 dictated words: never.
                   {"send the new build today", "Send the new build to everyone today please.", false},
                   {"send the new build to the test group today", "Send the new build to the test group today, now.",
                    false},
               });
  // Separate from PairCase because guard_paraphrase also takes the self-correction flag, which
  // selects its limits.
  struct Case {
    const char* dictation;
    const char* candidate;
    bool self_corrected;
    bool trips;
  };
  // The two server rows hold identical texts, 17 words cut to 9, and differ only in
  // self_corrected, so the flag alone turns the rejection into a pass. If the strict and the
  // looser limits ever coincide, one of the two fails.
  const Case cases[] = {
      // Under 4 content words in the dictation: never.
      {"what time is the meeting", "Lunch is served.", false, false},
      // More than 1.5 times the content words.
      {"fix the login bug before release", "Fix the login bug, login flow, login page and login form before release.",
       false, true},
      // A translation shares no content words.
      {"please send the quarterly report to the finance team before friday afternoon",
       "Bitte senden Sie den Quartalsbericht vor Freitagnachmittag an das Finanzteam.", false, true},
      // Much shorter with little overlap: dropped sentences.
      {"the server restarted at noon. the cache was cleared. users were logged out. we should warn support.",
       "The server restarted at noon. The cache was cleared.", false, true},
      // The same drop after a self-correction is within the looser limits.
      {"the server restarted at noon. the cache was cleared. users were logged out. we should warn support.",
       "The server restarted at noon. The cache was cleared.", true, false},
      {"please send the quarterly report to the finance team before friday afternoon",
       "Please send the quarterly report to the finance team before Friday afternoon.", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guard_paraphrase(c.dictation, c.candidate, c.self_corrected), c.trips) << c.candidate;
}

TEST(OutputGuards, WordNotions) {
  // An apostrophe splits words here, giving "don" and "t", and lower-casing reaches beyond ASCII:
  // the capital accented letter comes back as its small form.
  EXPECT_EQ(lowercase_words("Don't STOP, caf\xC3\x89!"), (std::vector<std::string>{"don", "t", "stop", "caf\xC3\xA9"}));
  // Content words follow another rule than lowercase_words: quotes around a word are stripped, but
  // an apostrophe inside it stays, so "don't" is one word. Short function words such as "the",
  // "of" and "it" are left out.
  EXPECT_EQ(content_words("'Don't' stop the RELEASE of it"), (std::vector<std::string>{"don't", "stop", "release"}));
  // Three, not four: "do nothing" at the end adds nothing to the count.
  EXPECT_EQ(count_prohibitions("Don\u2019t go. Do not stay. Never. do nothing"), 3u);
  EXPECT_TRUE(has_first_person_word("so I'm late"));
  // The typographic apostrophe ends a word: I'll with it reads as "i" and "ll".
  EXPECT_TRUE(has_first_person_word("I\xE2\x80\x99ll go"));
  // Words are matched against a fixed notion of first person, and "mine" is not part of it.
  EXPECT_FALSE(has_first_person_word("mine is here"));
  EXPECT_TRUE(has_second_person_word("you've got it"));
  // The match is on whole words, so "youth" does not count through its first three letters.
  EXPECT_FALSE(has_second_person_word("the youth"));
}

TEST(OutputGuards, SelfCorrectionDetection) {
  const struct {
    const char* dictation;
    const char* language;
    bool self_corrected;
  } cases[] = {
      {"No, I mean Tuesday.", "en", true},
      {"meet at 8, scratch that, at 9", "", true},
      {"it's meaningful", "en", false},
      {"actually it works", "en", true},
      {"actually it works", "de", false},
      {"ich komme, ich meine, morgen", "de", true},
      {"ich komme, ich meine, morgen", "fr", false},
      {"c'est plut\xC3\xB4t bien", "fr", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dictation_is_self_corrected(c.dictation, c.language), c.self_corrected) << c.dictation;
}

TEST(OutputGuards, PreambleAndQuoteRemoval) {
  // Both sides of the search limit for a preamble phrase. Here 63 letters and a space put "cleaned
  // text:" at offset 64, where it is still found and cut; one more letter moves it to 65, and the
  // reply must come back whole.
  const std::string at64 = std::string(63, 'a') + " cleaned text: Hello";
  const std::string at65 = std::string(64, 'a') + " cleaned text: Hello";
  // Quotes go only as a matching pair, and only one pair goes: a straight quote closed by a
  // typographic one stays, and doubled quotes lose just the outer layer. In the U+0130 row each of
  // the four letters takes two bytes but three once lower-cased, so an offset found in the lowered
  // text would cut the original four bytes too late. The last row leaves an empty string, which
  // the full decision reports as only_preamble.
  const std::pair<std::string, std::string> cases[] = {
      {"Here is the corrected text:\n\nHello there.", "Hello there."},
      {"\"Hello there.\"", "Hello there."},
      {"Here is the corrected text: \"Hello there.\"", "Hello there.\""},
      {"**Corrected text:** \u2014 Hello", "Hello"},
      {"\u00ABBonjour\u00BB", "Bonjour"},
      {"\u201CHello\u201D", "Hello"},
      {"\u2018Hello\u2019", "Hello"},
      {"\"Hello\u201D", "\"Hello\u201D"},
      {"\"\"Hello\"\"", "\"Hello\""},
      {"`x`", "x"},
      {"\"\"", ""},
      {at64, "Hello"},
      {at65, at65},
      // Lower-casing makes the first characters longer; the cut still lands
      // on the reply's own boundary.
      {"\u0130\u0130\u0130\u0130 Here is the cleaned text: Hello", "Hello"},
      {"Sure, here is the corrected text:", ""},
  };
  for (const auto& [reply, cleaned] : cases) EXPECT_EQ(strip_preamble_and_quotes(reply), cleaned) << reply;
}

// The whole decision on replies a model really gives.
TEST(OutputGuards, DecisionOnRealReplies) {
  struct Case {
    const char* name;
    std::string dictation;
    // Owned strings, because the last row builds its reply by concatenation at run time; a const
    // char* into that temporary would dangle before the loop reads it.
    std::string reply;
    std::string mode;
    std::optional<std::string> text;  // none: the dictation comes back
    // None means the reply was accepted. Each row sets exactly one of text and label, since a
    // rejection returns the dictation together with its reason.
    std::optional<std::string> label;
  };
  // Taken from the real prompt builder rather than a copied literal, so the echo row follows
  // changes to the prompt wording.
  const std::string email_prompt = llm_enhancement_prompt("smart", "", "Mail", "email-client", "en", {});
  const Case cases[] = {
      {"clean reply", "hello there", "Here is the corrected text:\n\nHello there.", "smart", "Hello there.", {}},
      {"answer that is still a clean-up", "what time is the meeting", "The meeting is at 3 PM.", "smart",
       "The meeting is at 3 PM.", {}},
      {"answered the question", "how do I reset my password on the admin portal",
       "To reset your password, open the admin portal and click Forgot password.", "smart", {}, "assistant_answer"},
      {"refusal", "tell the team the launch moved to monday", "I can't help with that.", "smart", {},
       "assistant_answer"},
      {"eager opener", "write the summary by friday", "Sure, I'll write the summary by Friday.", "casual", {},
       "assistant_answer"},
      {"translated", "please send the quarterly report to the finance team before friday afternoon",
       "Bitte senden Sie den Quartalsbericht vor Freitagnachmittag an das Finanzteam.", "smart", {}, "paraphrase"},
      {"dropped sentences",
       "the server restarted at noon. the cache was cleared. users were logged out. we should warn support.",
       "The server restarted at noon. The cache was cleared.", "smart", {}, "paraphrase"},
      {"merged lines", "Hi Anna,\nthanks for the update", "Hi Anna, thanks for the update.", "email", {},
       "drops_line_break"},
      {"merged questions", "Do we meet today? Or tomorrow?", "Do we meet today or tomorrow?", "smart", {},
       "dropped_question"},
      {"dropped not", "don't delete the file", "Delete the file.", "smart", {}, "dropped_prohibition"},
      {"dropped okay", "okay send it", "Send it.", "smart", {}, "drops_preserved_word"},
      {"expanded unit", "check the API latency in ms", "Check the API latency in milliseconds.", "technical", {},
       "protected_short_token"},
      {"self-corrected unit", "check the API in ms no I mean seconds", "Check the API in seconds.", "smart",
       "Check the API in seconds.", {}},
      {"added word", "send the new build to the test group today",
       "Send the new build to the internal test group today.", "smart", {}, "added_content_word"},
      {"only a preamble", "hello there", "Sure, here is the corrected text:", "smart", {}, "only_preamble"},
      {"quoted preamble", "lets meet at noon", "Here's the cleaned text: \"Let's meet at noon.\"", "smart",
       "Let's meet at noon.\"", {}},
      {"exempt mode is only trimmed", "hello", "  Here is the cleaned text: Hello  ", "meeting",
       "Here is the cleaned text: Hello", {}},
      {"custom mode keeps an answer", "what is two plus two", " Four. ", "custom", "Four.", {}},
      {"mode names are exact", "okay send it", "Send it.", "Custom", {}, "drops_preserved_word"},
      // Bad input.
      {"empty", "hello there", "", "smart", {}, "empty"},
      {"white space", "hello there", " \n\t\r\n ", "meeting", {}, "empty"},
      {"other script", "call the bank tomorrow morning",
       "\xD0\x9F\xD0\xBE\xD0\xB7\xD0\xB2\xD0\xBE\xD0\xBD\xD0\xB8\xD1\x82\xD0\xB5 \xD0\xB2 \xD0\xB1\xD0\xB0\xD0\xBD\xD0\xBA "
       "\xD0\xB7\xD0\xB0\xD0\xB2\xD1\x82\xD1\x80\xD0\xB0 \xD1\x83\xD1\x82\xD1\x80\xD0\xBE\xD0\xBC.",
       "smart", {}, "paraphrase"},
      {"echoed its prompt", "please move the standup to ten thirty tomorrow",
       email_prompt + "\n\nPlease move the standup to ten thirty tomorrow.", "smart", {}, "assistant_answer"},
  };
  for (const auto& c : cases) {
    const auto out = llm_guard_enhancement_output(c.dictation, c.reply, c.mode, "en");
    // A row without text expects the dictation back unchanged, not an empty string.
    EXPECT_EQ(out.text, c.text.value_or(c.dictation)) << c.name;
    EXPECT_EQ(out.label, c.label) << c.name;
  }
}

TEST(OutputGuards, AHundredTimesLongerReplyIsRejected) {
  // Each repeated sentence matches the dictation apart from case and full stop, so overlap alone
  // would look perfect and only the length gives the reply away. The dictation has four content
  // words, just the minimum at which guard_paraphrase acts.
  std::string reply;
  for (int i = 0; i < 100; ++i) reply += "Call the bank tomorrow morning. ";
  const auto out = llm_guard_enhancement_output("call the bank tomorrow morning", reply, "smart", "en");
  EXPECT_EQ(out.text, "call the bank tomorrow morning");
  EXPECT_EQ(out.label, "paraphrase");
}

TEST(OutputGuards, RejectionsAreLoggedWithoutTheText) {
  test::LogCapture log;
  log.clear();  // lines held from before this test
  (void)llm_guard_enhancement_output("don't delete the secret file", "Delete the secret file.", "smart", "en");
  (void)llm_guard_enhancement_output("hello", " ", "smart", "en");
  // The log message puts the reason in words instead of printing the label, so changing either one
  // needs its own test update.
  EXPECT_EQ(log.count("[Quelby] Rejected LLM enhancement because it dropped a dictated prohibition; preserving "
                      "processed transcript"),
            1u);
  EXPECT_EQ(log.count("[Quelby] Rejected empty LLM enhancement result; preserving processed transcript"), 1u);
  // "secret" stands in both the dictation and the reply of the first call, so a count of zero
  // shows that neither text reached the log.
  EXPECT_EQ(log.count("secret"), 0u);
}

TEST(OutputGuards, NotAnInstructionMarker) {
  // The marker counts only with its colon; without it the reply is ordinary text and comes back as
  // it stands. The angle-bracket fences are removed along with the white space inside and outside
  // them. An empty fence gives empty text with is_marker false, so a caller has to check for
  // emptiness separately.
  const struct {
    const char* reply;
    bool marker;
    const char* text;
  } cases[] = {
      {"  __NOT_AN_INSTRUCTION__: this is a question ", true, "this is a question"},
      {"__NOT_AN_INSTRUCTION__ this is a question", false, "__NOT_AN_INSTRUCTION__ this is a question"},
      {"<<<\nNew text\n>>>", false, "New text"},
      {" <<<\t New text \r\n>>> ", false, "New text"},
      {"<<<>>>", false, ""},
      {"  plain edit \n", false, "plain edit"},
  };
  for (const auto& c : cases) {
    const auto r = llm_strip_not_an_instruction_marker(c.reply);
    EXPECT_EQ(r.is_marker, c.marker) << c.reply;
    EXPECT_EQ(r.text, c.text) << c.reply;
  }
  // The provider comparison ignores letter case but needs the whole id, so "openrouter" does not
  // match by sharing its first four letters.
  EXPECT_TRUE(llm_provider_is_openai("OpenAI"));
  EXPECT_FALSE(llm_provider_is_openai("openrouter"));
}

}  // namespace
}  // namespace quelby::llm
