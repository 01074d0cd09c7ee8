/*
 * Sorts text by fixed phrase lists and holds the tool descriptions offered to the model. The tests
 * are plain substring searches with no word boundaries, and they expect text that has already been
 * through notes_agent_lower; a capital letter in the input would hide a match. They are
 * independent of each other, so one text may pass several, and notes_agent_shrink_allowed joins
 * two of them.
 */
#include "notes_agent/intents.h"

#include <array>

#include "core/text.h"

namespace quelby::notes_agent {
namespace {

// An empty phrase would be found in any text, so the declared size of each list must equal its
// number of entries: slots left over are empty views and would make the test true for everything.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

// Wording that asks for less text or a fresh start. Stems are cut short on purpose where endings
// vary: "summariz" covers both "summarize" and "summarizing".
constexpr std::array<std::string_view, 31> kShrinkPhrases = {
    "summariz",        "summarise",       "shorten",         "shorter",           "condense",
    "concise",         "more brief",      "be brief",        "make it brief",     "tl;dr",
    "tldr",            "trim",            "cut down",        "cut it down",       "compress",
    "clear the note",  "clear this note", "empty the note",  "empty this note",   "delete everything",
    "delete all",      "delete the note", "erase",           "start over",        "start fresh",
    "from scratch",    "replace everything", "replace the whole", "rewrite from scratch", "one sentence",
    "one paragraph"};

// "add " keeps its space so that "address" or "additional" does not count as an edit. The other
// entries match within longer words too, "format" in "formatting" for example.
constexpr std::array<std::string_view, 21> kEditPhrases = {
    "rewrite", "expand",   "shorten",   "edit",          "update",    "change",     "append",
    "add ",    "insert",   "save",      "format",        "clean up",  "organize",   "turn into",
    "make this", "replace", "into the note", "remove",  "delete",    "take out",   "get rid of"};

constexpr std::array<std::string_view, 10> kBoardPhrases = {
    "kanban", "board",        "project plan", "project board", "task board",
    "cards",  "turn this into tasks", "track these", "start a plan", "action plan"};

// Fixed wordings for a question about the open note; looser ones are caught by the second test in
// notes_agent_is_about_open_note.
constexpr std::array<std::string_view, 16> kOpenNotePhrases = {
    "this note",          "current note",           "focused note",          "open note",
    "what is this about", "what's this about",      "what does this say",    "what is this all about",
    "what's this all about", "what this is all about", "tell me what this is about", "tell me about this",
    "explain this",       "explain the focused note", "summarize this",      "summary of this"};

constexpr std::array<std::string_view, 13> kRelatedPhrases = {
    "backlink",     "back link",    "related note", "related notes", "similar note",
    "similar notes", "linked note", "linked notes", "link this",     "connect this",
    "find related", "suggest useful links", "suggest links"};

// Wording that announces a look at the notes instead of giving a result. "find related" is also in
// the list above, so text with it passes both tests.
constexpr std::array<std::string_view, 21> kDeferralPhrases = {
    "reading the note", "review the note", "check the note", "look at the note", "look through the note",
    "first review",     "first read",      "let me read",    "let me review",    "let me check",
    "i will read",      "i'll read",       "i will review",  "i'll review",      "i will check",
    "i'll check",       "i need to read",  "i need to review", "find related",   "look for related",
    "search for related"};

// Views onto string literals, which live as long as the program. The parameters are JSON Schema
// kept as text and are handed on unparsed, so a typing slip in them is not caught here.
struct ToolSpec {
  std::string_view name;
  std::string_view description;
  std::string_view parameters;
};

// The raw strings need the J delimiter, because texts such as (Markdown)" contain the )" that
// would end a plain raw string. The names are what the model sends back in a call and must match
// the ones the tools are dispatched by. Array order is the order in which the tools are listed to
// the model.
constexpr std::array<ToolSpec, 8> kTools = {{
    {"read_note",
     "Read the full title, content, and tags of ONE note by id. The OPEN note's content is already in your context "
     "\xE2\x80\x94 only call this for a DIFFERENT note.",
     R"J({"type":"object","properties":{"id":{"type":"string","description":"The note id"}},"required":["id"]})J"},
    {"list_notes", "List notes as {id, title, snippet}. Optionally filter by notebook_id or a text query.",
     R"J({"type":"object","properties":{"notebook_id":{"type":"string"},"query":{"type":"string"}}})J"},
    {"list_notebooks", "List the user's notebooks as {id, name}.", R"J({"type":"object","properties":{}})J"},
    {"append_to_current_note",
     "APPLIES IMMEDIATELY (undoable). Append a Markdown section \xE2\x80\x94 a table, checklist, heading, quote, or "
     "paragraph \xE2\x80\x94 to the END of the OPEN note. This is how you ADD content.",
     R"J({"type":"object","properties":{"markdown":{"type":"string","description":"The Markdown to append to the open note"}},"required":["markdown"]})J"},
    {"update_current_note",
     "APPLIES IMMEDIATELY (undoable). Replace the OPEN note's ENTIRE content (and optionally title/tags). Use to "
     "rewrite, restructure, shorten, or remove a part \xE2\x80\x94 ALWAYS pass the FULL revised content, never a patch, "
     "summary, or placeholder.",
     R"J({"type":"object","properties":{"content":{"type":"string","description":"The full new note content (Markdown)"},"title":{"type":"string"},"tags":{"type":"array","items":{"type":"string"}}},"required":["content"]})J"},
    {"create_note",
     "APPLIES IMMEDIATELY (undoable). Create a BRAND-NEW, separate note \xE2\x80\x94 does NOT touch the open note. Use "
     "when the user asks for a new/separate/companion note.",
     R"J({"type":"object","properties":{"title":{"type":"string"},"content":{"type":"string","description":"The new note's content (Markdown)"},"notebook_id":{"type":"string"},"tags":{"type":"array","items":{"type":"string"}}},"required":["content"]})J"},
    {"undo_last_change",
     "APPLIES IMMEDIATELY. Revert the OPEN note to its previous version (lossless). Use when the user asks to "
     "undo/revert the change you just made.",
     R"J({"type":"object","properties":{}})J"},
    {"find_related",
     "Find notes semantically related to a query, as {id, title, snippet}. Use to discover connections or back up a "
     "backlink suggestion.",
     R"J({"type":"object","properties":{"query":{"type":"string"},"notebook_id":{"type":"string"}},"required":["query"]})J"},
}};

}  // namespace

std::vector<llm::ToolDefinition> notes_agent_tool_schemas(AgentScope scope) {
  std::vector<llm::ToolDefinition> out;
  for (const auto& t : kTools) {
    // With the scope set to one note the search across notes is not offered; the other seven tools
    // stay, including those that list and read other notes.
    if (t.name == "find_related" && scope == AgentScope::ThisNote) continue;
    out.push_back({std::string(t.name), std::string(t.description), std::string(t.parameters)});
  }
  return out;
}

// The lists are written in lower case, so text goes through here before it is given to the tests
// below.
std::string notes_agent_lower(std::string_view text) { return core::text::to_lower_or_same(text); }

bool notes_agent_allow_major_shrink(std::string_view lowered) { return contains_any(lowered, kShrinkPhrases); }
bool notes_agent_is_edit_request(std::string_view lowered) { return contains_any(lowered, kEditPhrases); }
bool notes_agent_is_board_request(std::string_view lowered) { return contains_any(lowered, kBoardPhrases); }

bool notes_agent_is_about_open_note(std::string_view lowered) {
  if (contains_any(lowered, kOpenNotePhrases)) return true;
  // Second chance for wordings the list lacks: "what was this about?" matches no phrase but has
  // both "this" and "about?". Without the question mark it fails, unless "all about" occurs.
  if (lowered.find("this") == std::string_view::npos) return false;
  return lowered.find("all about") != std::string_view::npos || lowered.find("about?") != std::string_view::npos;
}

bool notes_agent_is_related_request(std::string_view lowered) { return contains_any(lowered, kRelatedPhrases); }
bool notes_agent_is_deferral(std::string_view lowered) { return contains_any(lowered, kDeferralPhrases); }

// Asks for both a shrinking word and an editing word. "summarize this note" has just the first, so
// a request for a summary does not permit cutting the note down; "shorten this" passes, as
// "shorten" is in both lists.
bool notes_agent_shrink_allowed(std::string_view lowered) {
  return notes_agent_allow_major_shrink(lowered) && notes_agent_is_edit_request(lowered);
}

}  // namespace quelby::notes_agent
