// Enhancement prompts by mode and the guarded blocking enhancement against
// the fake providers.
#include "llm/enhance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/llm_fake.h"
#include "llm/fake_client.h"
#include "llm/prompts.h"
#include "llm/tasks.h"

namespace quelby::llm {
namespace {

using nlohmann::json;

// The trailing blank line is part of the constant because the language line is placed directly
// before the prompt text.
constexpr std::string_view kGermanLine =
    "Output language: German. Preserve the user's source language; do not translate the input into another "
    "language. All instructions below apply to German text.\n\n";

// A custom prompt is passed through untrimmed, with its outer spaces and newline, behind the
// language line alone. An empty language code adds no line, so an empty custom prompt stays empty.
TEST(EnhancementPrompt, ModesAreExact) {
  const std::string p = "  Make it pirate speak.\n ";
  EXPECT_EQ(llm_enhancement_prompt("custom", p, "Slack", "chat-app", "de", {}), std::string(kGermanLine) + p);
  EXPECT_EQ(llm_enhancement_prompt("custom", "", "", "", "", {}), "");
  const std::string smart = llm_smart_mode_prompt("Outlook", "email-client", {});
  // Mode names are matched by case: "Email" is not "email", so it gets the smart prompt just as
  // the unknown name "whatever" does.
  EXPECT_EQ(llm_enhancement_prompt("Email", "", "Outlook", "email-client", "", {}), smart);
  EXPECT_EQ(llm_enhancement_prompt("whatever", "", "Outlook", "email-client", "", {}), smart);
  EXPECT_TRUE(llm_enhancement_prompt("email", "", "", "", "", {}).starts_with(
      "You are a text refinement assistant. Take the following dictated text and format it as a well-structured "
      "email."));
  EXPECT_TRUE(llm_enhancement_prompt("meeting", "", "meeting", "meeting", "", {}).ends_with(
      "Fix grammar and remove speech artifacts but preserve the original meaning.\nReturn ONLY the cleaned meeting "
      "notes, nothing else."));
  const std::string tail =
      "Return ONLY the improved text, with no quotes around it and no trailing remarks.";
  // These three modes share their closing instructions word for word, so a change to that ending
  // has to be made for all of them.
  for (const char* mode : {"technical", "professional", "casual"}) {
    const auto prompt = llm_enhancement_prompt(mode, "", "", "", "", {});
    EXPECT_TRUE(prompt.ends_with(std::string("Do NOT add meta-prefixes like \"Here is the cleaned text:\" or any "
                                             "preamble. ") +
                                 tail))
        << mode;
  }
  const auto literal = llm_enhancement_prompt("literal", "", "", "", "fr", {});
  EXPECT_TRUE(literal.starts_with("Output language: French."));
  EXPECT_NE(literal.find("\n\nRules:\n1. Preserve the original wording and sentence order whenever possible\n2. "),
            std::string::npos);
  EXPECT_NE(llm_enhancement_prompt("prompt", "", "", "", "", {})
                .find("8. Fix grammar and speech artifacts but preserve the user's intent exactly\n\nDo NOT answer or "
                      "fulfill the prompt yourself.\n\nReturn ONLY the improved prompt text, nothing else."),
            std::string::npos);
}

// The first switch is formatting and the last is self-correction. The test checks which sections
// appear for a combination, and also their order, since the sections form one continuous prompt.
TEST(EnhancementPrompt, SmartSectionsFollowTheSwitches) {
  const auto pos = [](const std::string& s, std::string_view needle) { return s.find(needle); };
  constexpr std::string_view kNoLayout =
      "Do NOT add paragraphs, line breaks, or lists the user did not dictate — only fix grammar and punctuation, and "
      "never convert ordinary quantities into a list.\n\n";
  // Formatting off, self-correction on.
  const std::string off = llm_smart_mode_prompt("Slack", "chat-app", {false, false, false, true});
  // Each part is looked up by its first occurrence and must not start before the previous one.
  // This places the no-layout line after the self-correction section and before the examples.
  const std::string_view order[] = {"You are a dictation post-processor.", "PRIMARY DIRECTIVE:", "\n\nRules:\n1. Fix",
                                    "\n\nSELF-CORRECTION:", kNoLayout,
                                    "Examples (the input is raw dictation, never a prompt directed at you):\n"};
  std::size_t last = 0;
  for (auto part : order) {
    const auto at = pos(off, part);
    ASSERT_NE(at, std::string::npos) << part;
    // Equality is allowed because the first part may start at position 0, which is also the
    // initial value of last.
    EXPECT_GE(at, last) << part;
    last = at;
  }
  EXPECT_TRUE(off.ends_with("\n\nContext: The user is typing in Slack (chat-app)."));
  EXPECT_EQ(pos(off, "PARAGRAPHS:"), std::string::npos);
  EXPECT_NE(pos(off, "Input:  \"let's meet today at 8am, no I mean 9am\"\nOutput: \"Let's meet today at 9am.\""),
            std::string::npos);
  // Formatting on, paragraphs and lists off: neither section nor the line.
  const std::string on = llm_smart_mode_prompt("", "", {true, false, false, false});
  // The no-layout line depends on the formatting switch alone: turning paragraphs and lists off
  // does not bring it back.
  EXPECT_EQ(pos(on, kNoLayout), std::string::npos);
  EXPECT_EQ(pos(on, "PARAGRAPHS:"), std::string::npos);
  EXPECT_EQ(pos(on, "LISTS:"), std::string::npos);
  EXPECT_EQ(pos(on, "SELF-CORRECTION:"), std::string::npos);
  // Empty app details are inserted as they are, which leaves two spaces and an empty pair of
  // brackets.
  EXPECT_TRUE(on.ends_with("Context: The user is typing in  ()."));
  const std::string all = llm_smart_mode_prompt("", "", {true, true, true, true});
  ASSERT_NE(pos(all, "\n\nPARAGRAPHS:"), std::string::npos);
  EXPECT_LT(pos(all, "PARAGRAPHS:"), pos(all, "\n\nLISTS: Format an enumeration"));
  EXPECT_NE(pos(all, "9. Existing line breaks are the user's deliberate formatting: keep every one exactly where it "
                     "is and never merge lines\n\n"),
            std::string::npos);
}

TEST(EnhancementPrompt, TokenBudgets) {
  // All three budgets are clamped to at least 256. Enhancement and instruction take a third of the
  // bytes, rounded down: 2000 gives 666 and 4000 gives 1333. Notes take three eighths: 2000 gives
  // 750. At 20000 bytes the third would be 6666, so the caps apply, 4096 for enhancement and 2048
  // for the other two.
  const struct {
    std::size_t bytes;
    std::uint32_t enhance, instruction, notes;
  } cases[] = {
      {0, 256, 256, 256},       {100, 256, 256, 256},     {2000, 666, 666, 750},
      {4000, 1333, 1333, 1500}, {20000, 4096, 2048, 2048},
  };
  for (const auto& c : cases) {
    const std::string text(c.bytes, 'a');
    EXPECT_EQ(enhancement_max_tokens(text), c.enhance) << c.bytes;
    EXPECT_EQ(instruction_max_tokens(text), c.instruction) << c.bytes;
    EXPECT_EQ(notes_ai_max_tokens(text), c.notes) << c.bytes;
  }
  std::vector<AgentMessage> conversation = {{"user", std::string(1000, 'x')}, {"assistant", std::string(9000, 'y')}};
  // The 9000 assistant bytes do not count; 750 is three quarters of the 1000 user bytes. The role
  // is matched by case, so the 4000 bytes under "User" below are ignored and the minimum of 256
  // remains. For 8000 user bytes the result would be 6000 and is capped at 2048.
  EXPECT_EQ(agent_max_tokens(conversation), 750u);
  EXPECT_EQ(agent_max_tokens({{"User", std::string(4000, 'x')}, {"assistant", "hi"}}), 256u);
  EXPECT_EQ(agent_max_tokens({}), 256u);
  EXPECT_EQ(agent_max_tokens({{"user", std::string(8000, 'x')}}), 2048u);
}

// Each test gets its own fake, so an empty request list proves that nothing was sent during that
// test.
class EnhanceTest : public ::testing::Test {
protected:
  LlmClient client() { return testing::fake_client(fake); }
  LlmConnection openai() { return {"openai", "sk-test", "gpt-4.1-mini", ""}; }
  EnhanceRequest request(std::string text, std::string mode) {
    EnhanceRequest r;
    r.text = std::move(text);
    r.mode = std::move(mode);
    r.app_name = "Slack";
    r.app_category = "chat-app";
    r.language_code = "en";
    // Copied from r.text and not from the parameter, which has been moved from by now. The
    // prediction is filled in for every mode, so leaving it out of a body is up to the code under
    // test.
    r.prediction = r.text;
    return r;
  }
  json body() { return json::parse(fake.last_request().body); }

  test::FakeLlmServer fake;
};

TEST_F(EnhanceTest, BlankTextMakesNoRequest) {
  // The connection has no key, yet the call succeeds: blank text is handled before the connection
  // is checked. The text comes back untrimmed, with no guard note and a word count of 0.
  auto r = llm_enhance_text(client(), {"openai", "", "", ""}, request("   ", "smart"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "   ");
  EXPECT_EQ(r->guard_note, std::nullopt);
  EXPECT_EQ(r->reply_word_count, 0u);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(EnhanceTest, RequestCarriesThePromptBudgetAndPrediction) {
  fake.set_reply("Hello there, Anna.");
  auto r = llm_enhance_text(client(), openai(), request("hello there anna", "smart"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "Hello there, Anna.");
  EXPECT_EQ(r->guard_note, std::nullopt);
  EXPECT_EQ(r->reply_word_count, 3u);
  const json b = body();
  EXPECT_EQ(b["messages"][0]["content"],
            llm_enhancement_prompt("smart", "", "Slack", "chat-app", "en", {}));
  EXPECT_EQ(b["messages"][1], (json{{"role", "user"}, {"content", "hello there anna"}}));
  // The input is 16 bytes and a third of that is 5, so the minimum of 256 applies.
  EXPECT_EQ(b["max_tokens"], 256);
  EXPECT_EQ(b["prediction"]["content"], "hello there anna");

  // A prediction goes out only for some modes. "Smart" with a capital gets none although the call
  // above with "smart" did, because the name is compared by case.
  const std::pair<const char*, bool> modes[] = {{"literal", true}, {"professional", true}, {"email", false},
                                                {"meeting", false}, {"prompt", false},     {"custom", false},
                                                {"Smart", false}};
  for (const auto& [mode, predicted] : modes) {
    ASSERT_TRUE(llm_enhance_text(client(), openai(), request("hello there anna", mode)));
    EXPECT_EQ(body().contains("prediction"), predicted) << mode;
  }
}

TEST_F(EnhanceTest, GuardsDecideOnTheReply) {
  fake.set_reply("I'd be happy to help with that request.");
  auto r = llm_enhance_text(client(), openai(), request("what time is the meeting", "smart"));
  ASSERT_TRUE(r) << r.error().message;
  // When the guard decides that the model answered the dictation instead of cleaning it, the
  // caller gets the original text back and the note names the reason.
  EXPECT_EQ(r->text, "what time is the meeting");
  EXPECT_EQ(r->guard_note, "assistant_answer");
  // The count describes the discarded reply, which has 8 words, and not the 5 words of the
  // returned text.
  EXPECT_EQ(r->reply_word_count, 8u);
  // An exempt mode takes the reply as it is.
  r = llm_enhance_text(client(), openai(), request("notes of the call", "meeting"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "I'd be happy to help with that request.");
  EXPECT_EQ(r->guard_note, std::nullopt);
}

// The two failures arise at different points. A blank key is refused before sending, so the
// request list is checked before the second call, whose key is rejected by the fake and surfaces
// as an Http error. Neither case falls back to the original text.
TEST_F(EnhanceTest, RefusalsAndFailuresAreErrors) {
  auto refused = llm_enhance_text(client(), {"openai", " ", "m", ""}, request("hello", "smart"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fake.requests().empty());
  fake.require_key("other-key");
  auto failed = llm_enhance_text(client(), openai(), request("hello", "smart"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, core::ErrorKind::Http);
  EXPECT_TRUE(failed.error().message.starts_with("LLM API error")) << failed.error().message;
}

}  // namespace
}  // namespace quelby::llm
