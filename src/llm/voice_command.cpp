/*
 * Turns a spoken command into an action, a value and a description by asking a chat model to
 * classify it. The request joins an optional language sentence, the fixed prompt and optional user
 * context, and sends the spoken text as the user message. The reply is then stripped of a code
 * fence, parsed strictly and normalized against the tables here, so that loose wording ends up as
 * one canonical action. A reply that cannot be read or mapped becomes "unknown" instead of an
 * error; only a bad provider setup or a failed chat call gives an error.
 */
#include "llm/voice_command.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_strict.h"
#include "core/text.h"
#include "llm/chat.h"
#include "llm/prompts.h"
#include "llm/providers.h"
#include "llm/tasks.h"

namespace quelby::llm {
namespace {

namespace tx = core::text;

// The action names listed here and the canonical column of kSynonyms have to agree: a name that
// the model is told to use but that no row lists is turned into "unknown" by
// voice_command_normalize. The same holds for modes and sections, which must be keys of kModes and
// kSections. The section "settings", for instance, is a key that maps to "general". The action
// "unknown" itself needs no row, because it is the starting value of the normalization.
constexpr std::string_view kClassificationPrompt =
    "You are a voice command interpreter for a dictation app called Quelby. The user has spoken a command to control "
    "the app. Interpret the command and return a JSON object with these fields:\n"
    "- \"action\": one of \"set_mode\", \"toggle_llm\", \"toggle_context_aware\", \"delete_last_sentence\", "
    "\"bulletize\", \"shorten\", \"formalize\", \"apply_instruction\", \"undo\", \"terminal_mode_on\", "
    "\"terminal_mode_off\", \"navigate\", \"clear_agent_history\", \"open_note\", \"create_note\", \"delete_note\", "
    "\"rename_note\", \"search_notes\", \"start_meeting\", \"stop_meeting\", \"generate_meeting_protocol\", "
    "\"summarize_meeting\", \"set_language\", \"launch_app\", \"open_browser\", \"open_url\", \"web_search\", "
    "\"youtube_search\", \"play_youtube\", \"play_spotify\", \"play_apple_music\", \"media_pause\", \"media_resume\", "
    "\"unknown\"\n"
    "- \"value\": the value for the action\n"
    "- \"description\": a short human-readable description of what was done, written in the language the user spoke\n"
    "\n"
    "The user may speak ANY language (French, German, Spanish, ...). Understand the command in their language, but:\n"
    "- \"action\" is ALWAYS one of the English identifiers listed above.\n"
    "- Fixed identifier values (mode names, navigation section names, language codes, true/false) are ALWAYS the "
    "canonical English/ISO values, never translated: \"passe en mode professionnel\" -> set_mode \"professional\"; "
    "\"ouvre mes notes\" -> navigate \"notes\".\n"
    "- Free-text values (search queries, note titles, edit instructions) stay in the user's language.\n"
    "\n"
    "Important: app auto-mode (focused-app adaptation) is a feature toggle, NOT an LLM mode.\n"
    "Use action \"toggle_context_aware\" with value true/false for commands about auto app mode.\n"
    "Available modes: smart, literal, casual, professional, technical, email, assistant, prompt, custom\n"
    "Main app sections for navigation: settings, dictionary, history, agent, meeting, notes.\n"
    "\"terminal mode\" or variations of it are NOT a mode name — they control paste behaviour (Ctrl+Shift+V vs "
    "Ctrl+V).\n"
    "\n"
    "Browser commands:\n"
    "- Use \"open_browser\" when the user only wants to open the web browser.\n"
    "- Use \"open_url\" for a concrete URL, domain or well-known site; put the URL or domain in the value.\n"
    "- Use \"web_search\" for research, documentation or general web searches; put the query in the value.\n"
    "- Use \"play_spotify\" for \"play ... on Spotify\" or \"open Spotify and play ...\".\n"
    "- Use \"play_apple_music\" for \"play ... on Apple Music\".\n"
    "- Use \"play_youtube\" for \"play ... on YouTube\" or for watching or listening to something on YouTube.\n"
    "- Use \"youtube_search\" only for an explicit search of YouTube without playback intent.\n"
    "- play_youtube opens the top matching video directly; the other actions open the right app or page. Do not "
    "invent mouse clicks.\n"
    "- Use \"media_pause\" for \"pause\", \"pause the music/video/song\", \"stop the music\", and \"media_resume\" for "
    "a bare \"play\", \"resume\", \"continue the music\", \"unpause\"; both control whatever is playing on the "
    "computer. \"play\" with something named or a platform is play_spotify or play_youtube; media_resume is only for "
    "resuming with nothing specific named.\n"
    "\n"
    "For text-edit requests:\n"
    "- \"delete the last sentence\" -> delete_last_sentence\n"
    "- \"turn this into bullet points\" -> bulletize\n"
    "- \"make it shorter\" -> shorten\n"
    "- \"make this more formal\" -> formalize\n"
    "- \"undo that\" -> undo\n"
    "- Any other custom edit not covered above -> apply_instruction with the edit instruction in the value\n"
    "If unclear, return \"unknown\".\n"
    "\n"
    "Examples:\n"
    "\"switch to smart mode\" -> {\"action\": \"set_mode\", \"value\": \"smart\", \"description\": \"Switched to smart "
    "mode\"}\n"
    "\"make it casual\" -> {\"action\": \"set_mode\", \"value\": \"casual\", \"description\": \"Switched to casual "
    "mode\"}\n"
    "\"use the email style\" -> {\"action\": \"set_mode\", \"value\": \"email\", \"description\": \"Switched to email "
    "mode\"}\n"
    "\"grammar only please\" -> {\"action\": \"set_mode\", \"value\": \"literal\", \"description\": \"Switched to "
    "literal mode\"}\n"
    "\"turn off AI\" -> {\"action\": \"toggle_llm\", \"value\": \"false\", \"description\": \"Disabled AI "
    "enhancement\"}\n"
    "\"enable AI enhancement\" -> {\"action\": \"toggle_llm\", \"value\": \"true\", \"description\": \"Enabled AI "
    "enhancement\"}\n"
    "\"enable auto app mode\" -> {\"action\": \"toggle_context_aware\", \"value\": \"true\", \"description\": "
    "\"Enabled app auto-mode\"}\n"
    "\"turn off auto app mode\" -> {\"action\": \"toggle_context_aware\", \"value\": \"false\", \"description\": "
    "\"Disabled app auto-mode\"}\n"
    "\"delete the last sentence\" -> {\"action\": \"delete_last_sentence\", \"value\": \"\", \"description\": "
    "\"Deleted last sentence\"}\n"
    "\"turn this into bullets\" -> {\"action\": \"bulletize\", \"value\": \"\", \"description\": \"Converted text to "
    "bullet list\"}\n"
    "\"make this shorter\" -> {\"action\": \"shorten\", \"value\": \"\", \"description\": \"Shortened the text\"}\n"
    "\"rewrite this formally\" -> {\"action\": \"formalize\", \"value\": \"\", \"description\": \"Made the text more "
    "formal\"}\n"
    "\"remove the greeting and keep it concise\" -> {\"action\": \"apply_instruction\", \"value\": \"remove the "
    "greeting and keep it concise\", \"description\": \"Applied custom edit instruction\"}\n"
    "\"undo\" -> {\"action\": \"undo\", \"value\": \"\", \"description\": \"Undid last injected text\"}\n"
    "\"terminal mode\" -> {\"action\": \"terminal_mode_on\", \"value\": \"\", \"description\": \"Terminal mode on — "
    "pasting with Ctrl+Shift+V\"}\n"
    "\"terminal mode off\" -> {\"action\": \"terminal_mode_off\", \"value\": \"\", \"description\": \"Terminal mode "
    "off — pasting with Ctrl+V\"}\n"
    "\"open notes\" -> {\"action\": \"navigate\", \"value\": \"notes\", \"description\": \"Opened notes\"}\n"
    "\"open the scratchpad\" -> {\"action\": \"navigate\", \"value\": \"scratchpad\", \"description\": \"Opened the "
    "scratchpad\"}\n"
    "\"go to settings\" -> {\"action\": \"navigate\", \"value\": \"settings\", \"description\": \"Opened "
    "settings\"}\n"
    "\"show my dictionary\" -> {\"action\": \"navigate\", \"value\": \"dictionary\", \"description\": \"Opened "
    "dictionary\"}\n"
    "\"open the history\" -> {\"action\": \"navigate\", \"value\": \"history\", \"description\": \"Opened "
    "history\"}\n"
    "\"clear agent history\" -> {\"action\": \"clear_agent_history\", \"value\": \"\", \"description\": \"Agent "
    "conversation history cleared\"}\n"
    "\"open github.com\" -> {\"action\": \"open_url\", \"value\": \"github.com\", \"description\": \"Opened "
    "github.com\"}\n"
    "\"look up the rust documentation for iterators\" -> {\"action\": \"web_search\", \"value\": \"rust "
    "documentation iterators\", \"description\": \"Searching web for rust documentation iterators\"}\n"
    "\"play bohemian rhapsody on youtube\" -> {\"action\": \"play_youtube\", \"value\": \"bohemian rhapsody\", "
    "\"description\": \"Playing bohemian rhapsody on YouTube\"}\n"
    "\"play yesterday by the beatles on apple music\" -> {\"action\": \"play_apple_music\", \"value\": \"yesterday "
    "by the beatles\", \"description\": \"Opening Apple Music for yesterday by the beatles\"}\n"
    "\n"
    "Notes & meeting commands (the value carries the title or query):\n"
    "\"open the note about Q4 planning\" -> {\"action\": \"open_note\", \"value\": \"Q4 planning\", "
    "\"description\": \"Opening note: Q4 planning\"}\n"
    "\"create a note titled meeting prep\" -> {\"action\": \"create_note\", \"value\": \"meeting prep\", "
    "\"description\": \"Created note: meeting prep\"}\n"
    "\"delete the note about old todos\" -> {\"action\": \"delete_note\", \"value\": \"old todos\", "
    "\"description\": \"Delete note: old todos\"}\n"
    "\"rename the note Q1 plans to Q1 roadmap\" -> {\"action\": \"rename_note\", \"value\": \"{\\\"from\\\": \\\"Q1 "
    "plans\\\", \\\"to\\\": \\\"Q1 roadmap\\\"}\", \"description\": \"Renamed note\"}\n"
    "\"search notes for budget\" -> {\"action\": \"search_notes\", \"value\": \"budget\", \"description\": \"Search "
    "notes: budget\"}\n"
    "\"start a meeting\" -> {\"action\": \"start_meeting\", \"value\": \"\", \"description\": \"Starting meeting "
    "recording\"}\n"
    "\"stop the meeting\" -> {\"action\": \"stop_meeting\", \"value\": \"\", \"description\": \"Stopping meeting "
    "recording\"}\n"
    "\"generate the meeting protocol\" -> {\"action\": \"generate_meeting_protocol\", \"value\": \"\", "
    "\"description\": \"Generating meeting protocol\"}\n"
    "\"summarize this meeting\" -> {\"action\": \"summarize_meeting\", \"value\": \"\", \"description\": "
    "\"Summarizing meeting\"}\n"
    "\n"
    "Other:\n"
    "\"switch dictation language to French\" -> {\"action\": \"set_language\", \"value\": \"fr\", \"description\": "
    "\"Dictation language set to French\"}\n"
    "\"open Firefox\" -> {\"action\": \"launch_app\", \"value\": \"Firefox\", \"description\": \"Launching "
    "Firefox\"}\n"
    "\"ouvre la calculatrice\" -> {\"action\": \"launch_app\", \"value\": \"calculatrice|calculator\", "
    "\"description\": \"J'ouvre la calculatrice\"}\n"
    "\"öffne den Rechner\" -> {\"action\": \"launch_app\", \"value\": \"Rechner|calculator\", \"description\": "
    "\"Rechner wird geöffnet\"}\n"
    "\"open browser\" -> {\"action\": \"open_browser\", \"value\": \"\", \"description\": \"Opened browser\"}\n"
    "\"open YouTube and search lofi jazz\" -> {\"action\": \"youtube_search\", \"value\": \"lofi jazz\", "
    "\"description\": \"Searching YouTube for lofi jazz\"}\n"
    "\"play lofi jazz on Spotify\" -> {\"action\": \"play_spotify\", \"value\": \"lofi jazz\", \"description\": "
    "\"Opening Spotify for lofi jazz\"}\n"
    "\"pause the music\" -> {\"action\": \"media_pause\", \"value\": \"\", \"description\": \"Paused playback\"}\n"
    "\"mets en pause la musique\" -> {\"action\": \"media_pause\", \"value\": \"\", \"description\": \"Musique en "
    "pause\"}\n"
    "\"play\" -> {\"action\": \"media_resume\", \"value\": \"\", \"description\": \"Resumed playback\"}\n"
    "\n"
    "Important: any request to open or launch a program by name is \"launch_app\" with the program name in the value; "
    "the app dispatcher matches it against the user's allowed and installed apps.\n"
    "Important: the launch_app value carries the name as spoken; for a generic app type (not a brand) append \"|\" and "
    "its English equivalent (\"calculatrice|calculator\", \"bloc de notas|notepad\", \"Rechner|calculator\"). Never "
    "translate brand names and never add \"|\" to them.\n"
    "Important: open_browser, open_url, web_search, youtube_search, play_youtube, play_spotify and play_apple_music "
    "need no voice-launch allowlist; they only open web pages in the default browser.\n"
    "Important: rename_note's value MUST be a JSON object string with \"from\" and \"to\" keys.\n"
    "Important: set_language's value MUST be the ISO 639-1 code (lowercase), not the language name: French fr, German "
    "de, Spanish es, English en, Italian it, Portuguese pt, Dutch nl, Polish pl, Japanese ja, Chinese zh.\n"
    "\n"
    "\"I don't know\" -> {\"action\": \"unknown\", \"value\": \"\", \"description\": \"Could not understand "
    "command\"}\n"
    "Return ONLY the JSON object, nothing else. No markdown formatting, no code blocks.";

// One canonical action with the spellings accepted for it. The search looks at the keys alone, so
// the canonical name has to be repeated among them. An initializer_list does not own its elements;
// their storage lives as long as here only because the table is initialized at namespace scope, so
// a row built in a function must not outlive that function.
struct Synonyms {
  std::string_view canonical;
  std::initializer_list<std::string_view> keys;
};

// Keys are compared after the action has been lower-cased and its hyphens and spaces turned into
// underscores, so a key in any other form never matches. A key must stand in one row only, since
// the search does not stop at the first hit and a later row would win. The "enable_" and
// "disable_" spellings of the two toggles lose their direction here: on or off is taken from the
// value alone.
const Synonyms kSynonyms[] = {
    {"set_mode", {"set_mode", "setmode", "switch_mode"}},
    {"toggle_llm", {"toggle_llm", "toggleai", "toggle_ai", "enable_llm", "disable_llm"}},
    {"toggle_context_aware",
     {"toggle_context_aware", "enable_context_aware", "disable_context_aware", "toggle_context", "auto_mode",
      "focus_mode", "toggle_auto_mode"}},
    {"delete_last_sentence", {"delete_last_sentence", "remove_last_sentence", "delete_sentence"}},
    {"bulletize", {"bulletize", "bullet_list", "make_bullets"}},
    {"shorten", {"shorten", "make_shorter", "summarize_short"}},
    {"formalize", {"formalize", "make_formal", "professionalize"}},
    {"apply_instruction", {"apply_instruction", "rewrite", "edit_text"}},
    {"undo", {"undo"}},
    {"terminal_mode_on", {"terminal_mode_on", "terminal_on", "enable_terminal_mode"}},
    {"terminal_mode_off", {"terminal_mode_off", "terminal_off", "disable_terminal_mode"}},
    {"navigate", {"navigate", "go_to", "open_tab", "show_tab", "switch_tab", "open_section"}},
    {"clear_agent_history", {"clear_agent_history", "reset_agent_history", "delete_agent_history"}},
    {"open_note", {"open_note"}},
    {"create_note", {"create_note", "new_note"}},
    {"delete_note", {"delete_note"}},
    {"rename_note", {"rename_note"}},
    {"search_notes", {"search_notes", "search_note"}},
    {"start_meeting", {"start_meeting"}},
    {"stop_meeting", {"stop_meeting", "end_meeting"}},
    {"generate_meeting_protocol", {"generate_meeting_protocol", "meeting_protocol"}},
    {"summarize_meeting", {"summarize_meeting", "summarise_meeting"}},
    {"set_language", {"set_language", "change_language"}},
    {"launch_app", {"launch_app", "open_app", "launch_application"}},
    {"open_browser", {"open_browser", "browser", "open_default_browser"}},
    {"open_url", {"open_url", "open_site", "open_website", "open_web_page"}},
    {"web_search", {"web_search", "search_web", "google_search", "search_google"}},
    {"youtube_search", {"youtube_search", "search_youtube", "open_youtube_search"}},
    {"play_youtube", {"play_youtube", "youtube_play", "play_on_youtube"}},
    {"play_spotify", {"play_spotify", "spotify_play", "open_spotify", "spotify_search", "play_on_spotify"}},
    {"play_apple_music",
     {"play_apple_music", "apple_music_play", "open_apple_music", "apple_music_search", "play_on_apple_music"}},
    {"media_pause", {"media_pause", "pause", "pause_media", "pause_music", "pause_video", "pause_playback"}},
    {"media_resume",
     {"media_resume", "resume", "unpause", "play_media", "resume_media", "resume_music", "resume_video",
      "resume_playback"}},
};

using ValueMap = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Spoken or older mode names on the left, the mode the app gets on the right. Keys are matched
// against the output of lower_spaced, so they must be lower case with spaces: "Prompt-Engineer"
// becomes "prompt engineer" and maps to "prompt". A mode that is not listed makes the whole
// command unknown, so a new mode needs a row that maps to itself.
const ValueMap kModes = {{"base", "literal"},       {"literal", "literal"}, {"grammar only", "literal"},
                         {"smart", "smart"},         {"email", "email"},     {"casual", "casual"},
                         {"prompt", "prompt"},       {"prompt engineer", "prompt"}, {"custom", "custom"},
                         {"technical", "technical"}, {"assistant", "assistant"}, {"professional", "professional"}};

// Works like kModes for the sections of the app. Several names lead to one section: "Settings",
// "account" and "preferences" all give "general", and "quick_note" becomes "quick note" and gives
// "scratchpad", not "notes". The right-hand names are what the receiver of the command sees, so
// they also appear in the default description, as in "Opened general".
const ValueMap kSections = {
    {"chat", "agent"},           {"agent", "agent"},           {"assistant", "agent"},
    {"agent chat", "agent"},     {"note", "notes"},            {"notes", "notes"},
    {"notebook", "notes"},       {"notebooks", "notes"},       {"words", "dictionary"},
    {"dictionary", "dictionary"}, {"custom dictionary", "dictionary"}, {"general", "general"},
    {"account", "general"},      {"settings", "general"},      {"preferences", "general"},
    {"cloud account", "general"}, {"history", "history"},      {"transcripts", "history"},
    {"transcription history", "history"}, {"meeting", "meeting"}, {"meetings", "meeting"},
    {"meeting workspace", "meeting"}, {"scratch", "scratchpad"}, {"scratchpad", "scratchpad"},
    {"scratch pad", "scratchpad"}, {"quick note", "scratchpad"}, {"quick notes", "scratchpad"}};

// Values are only lower-cased before this lookup, not run through lower_spaced. "ON" gives "true",
// while a word outside the table, such as "yes", makes the toggle command unknown.
const ValueMap kBooleans = {{"on", "true"},   {"true", "true"},   {"enable", "true"},   {"enabled", "true"},
                            {"off", "false"}, {"false", "false"}, {"disable", "false"}, {"disabled", "false"}};

// Exact comparison, first match wins; bringing the key into the form of the table is the caller's
// part. The returned view refers to a string literal in the table, not to the key, so it stays
// valid after a temporary key is gone.
std::optional<std::string_view> look_up(const ValueMap& map, std::string_view key) {
  for (const auto& [k, v] : map)
    if (k == key) return v;
  return std::nullopt;
}

// Brings a value into the form of the kModes and kSections keys, for example "Scratch_Pad" into
// "scratch pad". It neither trims nor joins repeated spaces, so the caller trims first and "quick
// note" with two spaces would not match.
std::string lower_spaced(std::string_view value) {
  std::string out = tx::to_lower_or_same(value);
  std::replace(out.begin(), out.end(), '-', ' ');
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// Fills in for a model that left the description blank, in English whatever language was spoken.
// It expects the canonical action and the value after mapping; the toggles depend on that, since a
// value other than "true" reads as disabled. Actions without a sentence of their own, such as
// "create_note", "launch_app" or "set_language", give an empty string, so a description can still
// be empty after normalization.
std::string default_description(std::string_view action, std::string_view value) {
  if (action == "undo") return "Undid last injected text";
  if (action == "shorten") return "Shortened the text";
  if (action == "unknown") return "Could not understand command";
  if (action == "set_mode") return fmt::format("Switched to {} mode", value);
  if (action == "navigate" || action == "open_url") return fmt::format("Opened {}", value);
  if (action == "bulletize") return "Converted text to bullet list";
  if (action == "formalize") return "Made the text more formal";
  if (action == "toggle_llm") return value == "true" ? "Enabled AI enhancement" : "Disabled AI enhancement";
  if (action == "toggle_context_aware") return value == "true" ? "Enabled app auto-mode" : "Disabled app auto-mode";
  if (action == "web_search") return fmt::format("Searching web for {}", value);
  if (action == "youtube_search") return fmt::format("Searching YouTube for {}", value);
  if (action == "play_youtube") return fmt::format("Playing {} on YouTube", value);
  if (action == "play_spotify") return fmt::format("Opening Spotify for {}", value);
  if (action == "play_apple_music") return fmt::format("Opening Apple Music for {}", value);
  if (action == "media_pause") return "Paused playback";
  if (action == "media_resume") return "Resumed playback";
  if (action == "open_browser") return "Opened browser";
  if (action == "terminal_mode_on") return "Terminal mode on — pasting with Ctrl+Shift+V";
  if (action == "terminal_mode_off") return "Terminal mode off — pasting with Ctrl+V";
  if (action == "apply_instruction") return "Applied custom edit instruction";
  if (action == "clear_agent_history") return "Agent conversation history cleared";
  if (action == "delete_last_sentence") return "Deleted last sentence";
  return {};
}

// The reply without a code fence around it.
std::string unfenced(std::string_view reply) {
  // Trimming first lets a fence be recognised after leading blank lines. A reply that does not
  // open with a fence is returned trimmed and otherwise unchanged.
  const std::string_view t = tx::trim(reply);
  const auto fence = [](std::string_view line) { return line.size() > 2 && line.starts_with("```"); };
  if (!fence(t)) return std::string(t);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound includes the size itself because substr accepts that position and yields an empty
  // last line. The loop ends through the break, once no further newline is found.
  while (start <= t.size()) {
    const auto nl = t.find('\n', start);
    std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Drops the carriage return of a CRLF line end, so the lines are joined again with plain
    // newlines.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  // Starts at 1 to leave out the opening fence line with its language tag, and stops at the next
  // fence, so remarks after the block are dropped. For the three lines ```json, {"a":1} and ```
  // the result is {"a":1}. When the closing fence is missing, everything up to the end is kept.
  for (std::size_t i = 1; i < lines.size() && !fence(lines[i]); ++i) {
    // Puts the newline between lines, so none stands before the first or after the last.
    if (i > 1) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Reads the three fields and nothing more; whether the action and value make sense is left to
// voice_command_normalize. All three must be present as strings, so {"action":"undo"} alone gives
// nothing, and so does a toggle whose value is a JSON true instead of the string "true". Other
// keys are ignored.
std::optional<VoiceCommand> parse_command(const std::string& text) {
  auto parsed = core::parse_strict_plain(text);
  if (!parsed) return std::nullopt;
  const nlohmann::json& v = *parsed;
  VoiceCommand out;
  if (v.is_array()) {
    // The array form goes by position: action, value, description. A different length is refused,
    // since nothing would tell which field is missing.
    if (v.size() != 3 || !v[0].is_string() || !v[1].is_string() || !v[2].is_string()) return std::nullopt;
    return VoiceCommand{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
  }
  if (!v.is_object()) return std::nullopt;
  // Each key is paired with a pointer to its field in out, so one check covers all three. A partly
  // filled out is never returned, because the first bad field leaves the function.
  for (auto [key, field] : {std::pair{"action", &out.action}, std::pair{"value", &out.value},
                            std::pair{"description", &out.description}}) {
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace

std::string_view llm_voice_command_prompt() { return kClassificationPrompt; }

// Maps the action through kSynonyms, then checks or maps the value for the actions that need it,
// and last fills a blank description. For example, action "Go-To" with value " Settings " and no
// description becomes "navigate", "general" and "Opened general". Actions not named in the
// branches below keep their trimmed value as it is, empty or not. Running it again on its own
// result changes nothing in action and value.
VoiceCommand voice_command_normalize(VoiceCommand command) {
  // The key gets the form of the kSynonyms entries: "Set Mode" and "set-mode" both become
  // "set_mode". Trimming has to come first, or outer spaces would turn into underscores and spoil
  // the match.
  std::string key = tx::to_lower_or_same(tx::trim(command.action));
  std::replace(key.begin(), key.end(), '-', '_');
  std::replace(key.begin(), key.end(), ' ', '_');
  VoiceCommand out;
  // The default for an action that no row lists. The value is kept in that case, unlike after a
  // call of the unknown helper below, which clears it.
  out.action = "unknown";
  out.value = std::string(tx::trim(command.value));
  out.description = std::string(tx::trim(command.description));
  for (const auto& row : kSynonyms)
    if (std::find(row.keys.begin(), row.keys.end(), key) != row.keys.end()) out.action = std::string(row.canonical);
  // Used when the action is known but its value is not usable. The description is left alone, so
  // the model's own sentence is kept, and only a blank one is replaced by "Could not understand
  // command".
  const auto unknown = [&out] {
    out.action = "unknown";
    out.value.clear();
  };
  // This is a view into out.action, which the unknown helper rewrites. It must therefore not be
  // read after that helper has run; the branches below call it as their last step, and the code
  // after them reads out.action instead.
  const std::string_view a = out.action;
  if (a == "set_mode" || a == "navigate") {
    // The lower_spaced result is a temporary that ends with this statement. That is fine, because
    // the lookup returns a view into the table and not into the key.
    const auto mapped = look_up(a == "set_mode" ? kModes : kSections, lower_spaced(out.value));
    if (mapped) {
      out.value = std::string(*mapped);
    } else {
      unknown();
    }
  } else if (a == "toggle_llm" || a == "toggle_context_aware") {
    if (const auto mapped = look_up(kBooleans, tx::to_lower_or_same(out.value))) {
      out.value = std::string(*mapped);
    } else {
      unknown();
    }
  } else if (a == "open_url" || a == "web_search" || a == "youtube_search" || a == "play_youtube" ||
             a == "play_spotify" || a == "play_apple_music" || a == "apply_instruction") {
    // These actions do nothing useful without a query, an address or an instruction, so an empty
    // value makes them unknown. The value is free text and is not checked further, not even as an
    // address for "open_url".
    if (out.value.empty()) unknown();
  }
  // Comes last, because the default sentence is built from the final action and the mapped value.
  if (out.description.empty()) out.description = default_description(out.action, out.value);
  return out;
}

// Never fails: a reply that cannot be parsed gives an "unknown" command whose description quotes
// what was spoken, so the user can see which words were not understood. That command skips the
// normalization, as its fields are already final.
VoiceCommand voice_command_from_reply(std::string_view reply, std::string_view spoken_text) {
  auto parsed = parse_command(unfenced(reply));
  if (!parsed) return {"unknown", "", fmt::format("Could not parse command: {}", spoken_text)};
  return voice_command_normalize(std::move(*parsed));
}

std::string voice_command_to_json(const VoiceCommand& c) {
  // The ordered type keeps the keys as they are set here: action, value, description. The plain
  // json type would sort them and put "description" before "value".
  nlohmann::ordered_json out;
  out["action"] = c.action;
  out["value"] = c.value;
  out["description"] = c.description;
  // Compact output without line breaks. Invalid UTF-8 in a field, which dump would otherwise
  // answer with an exception, is replaced.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

core::Result<VoiceCommand> llm_interpret_voice_command(const LlmClient& client, std::string_view text,
                                                       const LlmConnection& c,
                                                       const std::optional<std::string>& user_context,
                                                       std::string_view language_code, std::stop_token cancel) {
  // Blank text is answered before the provider check, so it gives an "unknown" command without a
  // network call, even when no provider is set up.
  if (tx::trim(text).empty()) return VoiceCommand{"unknown", "", "Empty command"};
  // A faulty provider setup is reported here as an error, before a request is built; "Voice
  // commands" is passed along for the check.
  if (auto valid = llm_validate_provider_config(c.provider, c.api_key, c.base_url, "Voice commands"); !valid)
    return core::fail(valid.error());
  ChatCall call = chat_call_of(c);
  // Placed ahead of the fixed prompt. A code without a display name simply adds no sentence, and
  // the command is classified all the same. The {0} field is used twice, so the one name fills
  // both places.
  if (const auto name = language_display_name(language_code))
    call.system_prompt = fmt::format("The user's dictation language is set to {0}; expect commands in {0} or English.\n\n",
                                     *name);
  // Appended and not run through fmt::format, because the JSON examples in the prompt contain
  // braces that would be read as format fields.
  call.system_prompt.append(kClassificationPrompt);
  if (user_context) {
    // Context made of white space alone adds nothing, so the prompt does not end in an empty "User
    // context:" heading.
    if (const auto trimmed = tx::trim(*user_context); !trimmed.empty())
      call.system_prompt.append("\n\nUser context: ").append(trimmed);
  }
  // The spoken text goes in as its own user message, untrimmed and apart from the instructions in
  // the system prompt.
  call.messages = {{"user", std::string(text)}};
  // Enough for the three short fields. A reply cut off at this limit is no longer valid JSON, so
  // it ends as an "unknown" command and not as an error.
  call.max_tokens = 256;
  // A low temperature keeps the choice of action steady for the same words.
  call.temperature = 0.1f;
  call.timeout_secs = 15;
  call.cancel = std::move(cancel);
  auto reply = llm_chat_complete(client, std::move(call));
  // Only a failed chat call gets here, and its cause is kept inside the wrapped error. A reply
  // that arrives but makes no sense is handled in voice_command_from_reply.
  if (!reply) return core::fail(core::wrap_error(std::move(reply.error()), "Failed to classify voice command"));
  return voice_command_from_reply(*reply, text);
}

}  // namespace quelby::llm
