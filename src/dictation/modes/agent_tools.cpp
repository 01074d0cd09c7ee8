/*
 * Finds a tool request in a model's reply and carries it out on the notes store. The parser walks
 * the reply for braced blocks and returns the first usable one as a name with arguments; the
 * runner matches the name and turns the outcome, good or bad, into JSON text that can go back into
 * the conversation. Neither keeps state between calls. The arguments are whatever the model wrote,
 * so one that is missing or of the wrong type becomes a default, an absent value or an error text.
 */
#include "dictation/modes/agent_tools.h"

#include "core/json_io.h"
#include "core/text.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_store.h"

namespace quelby::dictation {
namespace {

using Json = nlohmann::json;  // key-sorted objects

// Broken UTF-8 in a note would make dump throw by default; with the replace handler the tool still
// gives a result.
std::string tool_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string tool_error(std::string message) { return tool_text(Json{{"error", std::move(message)}}); }

// A string argument, else the default.
std::optional<std::string> tool_string_arg(const Json& args, const char* key) {
  // The parser passes "args" on unchecked, so it can be an array, a number or null here.
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string title_result(const std::string& id, const std::string& title) {
  return tool_text(Json{{"id", id}, {"title", title}});
}

// The notes are moved one by one and a failure does not stop the rest, so the work can be done in
// part: of three ids with one failing, the result has moved 2 and a single "id: message" entry in
// errors. Entries that are not strings are skipped, and when none remain nothing is moved.
std::string add_notes_to_folder(const notes::NotesFile& file, const Json& args) {
  const auto folder = tool_string_arg(args, "folder_id");
  std::vector<std::string> ids;
  if (args.is_object()) {
    if (auto it = args.find("note_ids"); it != args.end() && it->is_array()) {
      for (const auto& v : *it)
        if (v.is_string()) ids.push_back(v.get<std::string>());
    }
  }
  if (!folder || folder->empty() || ids.empty()) return tool_error("folder_id and note_ids are required");
  Json errors = Json::array();
  std::uint64_t moved = 0;
  for (const auto& id : ids) {
    if (auto done = notes::notes_move_note(file, id, *folder)) {
      ++moved;
    } else {
      errors.push_back(id + ": " + done.error().message);
    }
  }
  return tool_text(Json{{"errors", std::move(errors)}, {"moved", moved}});
}

}  // namespace

// In a reply with balanced braces only outermost blocks are tried, so a "tool" inside a nested
// object does not count. For {"a":1} {"tool":"get_note"} the first block parses but names no tool;
// the depth goes back to 0 and the second block is returned.
std::optional<AgentToolCall> parse_agent_tool_call(std::string_view reply) {
  long depth = 0;
  bool open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '{') {
      if (depth == 0) {
        start = i;
        open = true;
      }
      ++depth;
    } else if (reply[i] == '}') {
      if (depth == 1 && open) {
        const Json parsed = core::parse_or_discarded(reply.substr(start, i - start + 1));
        if (!parsed.is_discarded() && parsed.is_object()) {
          auto tool = parsed.find("tool");
          if (tool != parsed.end() && tool->is_string()) {
            AgentToolCall call{tool->get<std::string>()};
            if (auto args = parsed.find("args"); args != parsed.end()) call.args = *args;
            return call;
          }
        }
        depth = 0;
        open = false;
      } else {
        // The depth may go below zero on stray closing braces.
        --depth;
      }
    }
  }
  return std::nullopt;
}

std::string execute_agent_tool(const notes::NotesFile& file, std::string_view name, const Json& args) {
  if (name == "list_folders") {
    Json out = Json::array();
    for (const auto& nb : notes::notes_list_live_notebooks(file)) out.push_back(Json{{"id", nb.id}, {"name", nb.name}});
    return tool_text(out);
  }
  if (name == "search_notes") {
    const std::string query = tool_string_arg(args, "query").value_or("");
    // Left absent when the model gives none, so the store is asked without a folder and not with
    // an empty one.
    const auto folder = tool_string_arg(args, "folder_id");
    Json out = Json::array();
    for (const auto& note : notes::notes_search_live_notes(file, query, folder)) {
      // At most five hits, in the order the store gives them, each with a short snippet. The id
      // lets the model fetch the full text with get_note in a later round.
      if (out.size() == 5) break;
      out.push_back(Json{{"folder_id", note.notebook_id},
                         {"id", note.id},
                         {"snippet", std::string(core::text::truncate_chars(note.content, 200))},
                         {"title", note.title}});
    }
    return tool_text(out);
  }
  if (name == "get_note") {
    auto note = notes::notes_get_live_note(file, tool_string_arg(args, "id").value_or(""));
    if (!note) return tool_error("note not found");
    return tool_text(
        Json{{"content", note->content}, {"folder_id", note->notebook_id}, {"id", note->id}, {"title", note->title}});
  }
  if (name == "create_note") {
    auto note = notes::notes_create_note(file, tool_string_arg(args, "folder_id").value_or("default"),
                                         tool_string_arg(args, "title").value_or("Untitled"),
                                         tool_string_arg(args, "content").value_or(""), notes::NoteSource::Agent, {});
    if (!note) return tool_error(note.error().message);
    return title_result(note->id, note->title);
  }
  if (name == "update_note") {
    // Unlike in create_note, a title or content the model left out is passed on as absent; a
    // default here would look like a wish to overwrite the note with it.
    auto note = notes::notes_update_note(file, tool_string_arg(args, "id").value_or(""), tool_string_arg(args, "title"),
                                         tool_string_arg(args, "content"), std::nullopt,
                                         notes::RevisionSource::ai_action("agent"));
    if (!note) return tool_error(note.error().message);
    return title_result(note->id, note->title);
  }
  if (name == "create_folder") {
    auto notebook = notes::notes_create_notebook(file, tool_string_arg(args, "name").value_or("New Folder"));
    if (!notebook) return tool_error(notebook.error().message);
    return tool_text(Json{{"id", notebook->id}, {"name", notebook->name}});
  }
  if (name == "add_notes_to_folder") return add_notes_to_folder(file, args);
  return tool_error("unknown tool: " + std::string(name));
}

}  // namespace quelby::dictation
