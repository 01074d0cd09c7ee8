// Voice-command interpretation: what the fake model answers, well-formed and
// not, and the command that comes out.
#include "llm/voice_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/llm_fake.h"
#include "llm/fake_client.h"
#include "llm/prompts.h"

namespace quelby::llm {
namespace {

using nlohmann::json;

class VoiceCommandTest : public ::testing::Test {
protected:
  LlmClient client() { return testing::fake_client(fake); }
  LlmConnection groq() { return {"groq", "gsk-test", "llama-3.3-70b-versatile", ""}; }

  test::FakeLlmServer fake;
};

// Each reply goes the whole way: a code fence is taken off, three strings are read from an object
// or an array, and the command is normalised. A reply that cannot be read is not an error; it
// comes back as the action unknown, with a description that quotes the spoken text. A reply that
// reads well but has a value its action does not accept gives unknown too, with the other fallback
// text.
TEST_F(VoiceCommandTest, RepliesOfEveryShape) {
  const std::string spoken = " open my settings ";
  // The spoken text is quoted untrimmed, so its own leading space follows the one after the colon.
  const std::string parse_failure = "Could not parse command:  open my settings ";
  // The wanted fields are action, value and description. Take " Set-Mode " with "Grammar_Only":
  // blanks, case and separators do not matter, so it becomes set_mode with literal, and the empty
  // description is filled from that final value as "Switched to literal mode". A description the
  // model did give is kept, only trimmed, as " Flying " shows. A synonym does not bring its own
  // value: disable_llm with an empty value is refused, and with "False" it becomes toggle_llm with
  // false.
  const struct {
    const char* name;
    std::string reply;
    VoiceCommand want;
  } cases[] = {
      {"plain object", R"({"action": "navigate", "value": "notes", "description": "Opened notes"})",
       {"navigate", "notes", "Opened notes"}},
      {"fenced", "```json\n{\"action\": \"undo\", \"value\": \"\", \"description\": \"\"}\n```",
       {"undo", "", "Undid last injected text"}},
      {"fence without a closing line", "```\r\n[\"shorten\", \"\", \"\"]", {"shorten", "", "Shortened the text"}},
      {"array of three strings", R"(["set_mode", "email", ""])", {"set_mode", "email", "Switched to email mode"}},
      {"prose before", "Sure! {\"action\": \"undo\", \"value\": \"\", \"description\": \"\"}",
       {"unknown", "", parse_failure}},
      {"trailing text", R"({"action": "undo", "value": "", "description": ""} done)", {"unknown", "", parse_failure}},
      {"two objects", R"({"action": "undo", "value": "", "description": ""}{"a": 1})", {"unknown", "", parse_failure}},
      {"repeated key", R"({"action": "undo", "action": "shorten", "value": "", "description": ""})",
       {"unknown", "", parse_failure}},
      {"missing description", R"({"action": "undo", "value": ""})", {"unknown", "", parse_failure}},
      {"number for a string", R"({"action": "set_mode", "value": 3, "description": ""})",
       {"unknown", "", parse_failure}},
      {"array of two", R"(["undo", ""])", {"unknown", "", parse_failure}},
      {"not json", "I think you want the settings.", {"unknown", "", parse_failure}},
      {"empty", "", {"unknown", "", parse_failure}},
      {"other keys are ignored", R"({"confidence": 0.9, "action": "media_pause", "value": "", "description": ""})",
       {"media_pause", "", "Paused playback"}},
      {"synonym and mode spelling", R"({"action": " Set-Mode ", "value": "Grammar_Only", "description": ""})",
       {"set_mode", "literal", "Switched to literal mode"}},
      {"section with a foreign description",
       R"({"action": "go to", "value": "Settings", "description": "Param\u00e8tres ouverts"})",
       {"navigate", "general", "Param\xC3\xA8tres ouverts"}},
      {"unknown section", R"({"action": "navigate", "value": "calendar", "description": ""})",
       {"unknown", "", "Could not understand command"}},
      {"unaccepted boolean", R"({"action": "toggle_llm", "value": "yes", "description": ""})",
       {"unknown", "", "Could not understand command"}},
      {"blank search", R"({"action": "web_search", "value": "  ", "description": ""})",
       {"unknown", "", "Could not understand command"}},
      {"launch without a name", R"({"action": "launch_app", "value": "", "description": ""})", {"launch_app", "", ""}},
      {"synonym needs its value", R"({"action": "disable_llm", "value": "", "description": ""})",
       {"unknown", "", "Could not understand command"}},
      {"synonym with its value", R"({"action": "disable_llm", "value": "False", "description": ""})",
       {"toggle_llm", "false", "Disabled AI enhancement"}},
      {"unknown action keeps its description", R"({"action": "fly", "value": "home", "description": " Flying "})",
       {"unknown", "home", "Flying"}},
      {"rename value is kept", R"({"action": "rename_note", "value": "{\"from\": \"a\", \"to\": \"b\"}", "description": ""})",
       {"rename_note", R"({"from": "a", "to": "b"})", ""}},
  };
  for (const auto& c : cases) {
    fake.set_reply(c.reply);
    auto r = llm_interpret_voice_command(client(), spoken, groq(), std::nullopt, "en");
    // Even the replies that are not JSON must give a result here; an error is kept for requests
    // that fail, as FailedRequestIsAnError checks.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST_F(VoiceCommandTest, RequestAndEmptyInput) {
  auto empty = llm_interpret_voice_command(client(), " \n ", groq(), std::nullopt, "en");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (VoiceCommand{"unknown", "", "Empty command"}));
  // Blank input is answered before the model is asked, so the fake has seen no request.
  EXPECT_TRUE(fake.requests().empty());

  fake.set_reply(R"({"action": "undo", "value": "", "description": ""})");
  ASSERT_TRUE(llm_interpret_voice_command(client(), " annule ", groq(), "  je suis Sam ", "fr"));
  const json b = json::parse(fake.last_request().body);
  const std::string system = b["messages"][0]["content"];
  // The system message has three parts in a fixed order: the language hint, the prompt and the
  // user context. The code "fr" is written out as French and the context is trimmed, while the
  // spoken text goes out with its blanks, as the next check shows.
  EXPECT_EQ(system, "The user's dictation language is set to French; expect commands in French or English.\n\n" +
                        std::string(llm_voice_command_prompt()) + "\n\nUser context: je suis Sam");
  EXPECT_EQ(b["messages"][1]["content"], " annule ");
  EXPECT_EQ(b["max_tokens"], 256);
  const auto prompt = llm_voice_command_prompt();
  // These checks pin pieces of the prompt that describe the reply the parser accepts, so rewording
  // its end or its list of actions fails here.
  EXPECT_TRUE(prompt.ends_with("Return ONLY the JSON object, nothing else. No markdown formatting, no code blocks."));
  EXPECT_NE(prompt.find("\"media_pause\", \"media_resume\", \"unknown\"\n- \"value\": the value for the action\n"),
            std::string::npos);
}

TEST_F(VoiceCommandTest, FailedRequestIsAnError) {
  // The fake now wants a key that groq() does not send, so the request itself fails. The caller
  // sees one general message, and the underlying error stays reachable as its cause.
  fake.require_key("another");
  auto r = llm_interpret_voice_command(client(), "undo", groq(), std::nullopt, "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to classify voice command");
  ASSERT_TRUE(r.error().cause);
  // Without a key and a model the call fails with a message of its own instead of the general one,
  // so the two kinds of failure can be told apart.
  auto refused = llm_interpret_voice_command(client(), "undo", {"groq", "", "", ""}, std::nullopt, "en");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message, "Failed to classify voice command");
}

// Calls the normaliser directly, with no model behind it. Refusals differ in what they keep: a
// known action with a bad value, such as set_mode with "Pirate", loses the value but keeps the
// description "x", whereas an unknown action keeps its value, as "fly" with "home" does above.
// "ON" and "disabled" count as booleans, though "yes" does not. create_note and set_language have
// no default text, so their empty description stays empty.
TEST(VoiceCommandNormalize, ValuesByAction) {
  const struct {
    VoiceCommand in;
    VoiceCommand out;
  } cases[] = {
      {{"SetMode", "prompt engineer", ""}, {"set_mode", "prompt", "Switched to prompt mode"}},
      {{"set_mode", "Pirate", "x"}, {"unknown", "", "x"}},
      {{"open tab", "scratch-pad", ""}, {"navigate", "scratchpad", "Opened scratchpad"}},
      {{"auto mode", "ON", ""}, {"toggle_context_aware", "true", "Enabled app auto-mode"}},
      {{"toggle_context_aware", "disabled", ""}, {"toggle_context_aware", "false", "Disabled app auto-mode"}},
      {{"open_website", " github.com ", ""}, {"open_url", "github.com", "Opened github.com"}},
      {{"spotify_search", "lofi", ""}, {"play_spotify", "lofi", "Opening Spotify for lofi"}},
      {{"play on apple music", "jazz", ""}, {"play_apple_music", "jazz", "Opening Apple Music for jazz"}},
      {{"youtube play", "song", ""}, {"play_youtube", "song", "Playing song on YouTube"}},
      {{"search youtube", "cats", ""}, {"youtube_search", "cats", "Searching YouTube for cats"}},
      {{"terminal_on", "", ""}, {"terminal_mode_on", "", "Terminal mode on \xE2\x80\x94 pasting with Ctrl+Shift+V"}},
      {{"RESUME", "", ""}, {"media_resume", "", "Resumed playback"}},
      {{"new note", "Groceries", ""}, {"create_note", "Groceries", ""}},
      {{"change_language", "fr", ""}, {"set_language", "fr", ""}},
      {{"rewrite", "", ""}, {"unknown", "", "Could not understand command"}},
      {{"reset_agent_history", "", ""}, {"clear_agent_history", "", "Agent conversation history cleared"}},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_command_normalize(c.in), c.out) << c.in.action;
  // The keys come in the order action, value, description. A default nlohmann object would sort
  // them and put description before value, so building the text that way would fail here.
  EXPECT_EQ(voice_command_to_json({"undo", "", "Undid"}), R"({"action":"undo","value":"","description":"Undid"})");
}

}  // namespace
}  // namespace quelby::llm
