#include "notes_agent/tool_exec.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/search/note_search.h"

namespace quelby::notes_agent {
namespace {

constexpr std::size_t kListNotesMax = 40;
constexpr std::size_t kListSnippetBytes = 160;
constexpr std::size_t kRelatedSnippetBytes = 200;
constexpr std::size_t kRelatedLimit = 6;

core::Error tool_error(std::string message) { return core::Error(core::ErrorKind::Invalid, std::move(message)); }

// Results go out through nlohmann's sorted object: keys in byte order.
std::string sorted_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json note_summary(const notes::Note& n, std::size_t snippet_bytes) {
  return {{"id", n.id},
          {"notebook_id", n.notebook_id},
          {"snippet", notes_agent_snippet(n.content, snippet_bytes)},
          {"title", n.title}};
}

std::string note_summaries(const std::vector<notes::Note>& found, const std::set<std::string>& hidden,
                           std::size_t snippet_bytes, std::size_t max) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& n : found) {
    if (out.size() >= max) break;
    if (hidden.contains(n.notebook_id)) continue;
    out.push_back(note_summary(n, snippet_bytes));
  }
  return sorted_json(out);
}

// The notebook filter of list_notes and find_related: the scope's notebook,
// which no argument widens, else the argument.
std::optional<std::string> notebook_filter(const std::optional<std::string>& scope_notebook,
                                           const core::Json& args) {
  if (scope_notebook) return scope_notebook;
  return tool_string_arg(args, "notebook_id");
}

core::Result<ToolOutcome> read_note(const notes::NotesFile& file, const core::Json& args, AgentScope scope,
                                    const std::optional<notes::Note>& focused,
                                    const std::optional<std::string>& scope_notebook) {
  const auto id = tool_string_arg(args, "id");
  if (!id) return core::fail(tool_error("read_note requires `id`"));
  auto note = notes::notes_get_live_note(file, *id);
  if (!note) return core::fail(tool_error("note not found"));
  constexpr std::string_view kOutside = "note is outside the agent's allowed scope";
  if (notes_plans_notebook_ids(file).contains(note->notebook_id)) return core::fail(tool_error(std::string(kOutside)));
  if (scope == AgentScope::ThisNotebook && scope_notebook && note->notebook_id != *scope_notebook)
    return core::fail(tool_error(std::string(kOutside)));
  if (scope == AgentScope::ThisNote) {
    if (!focused) return core::fail(tool_error("no current note is available for this scope"));
    if (note->id != focused->id) return core::fail(tool_error(std::string(kOutside)));
  }
  std::string content = std::move(note->content);
  std::size_t shown = content.size();
  if (content.size() > kReadNoteMaxBytes) {
    content = std::string(core::text::truncate_bytes(content, kReadNoteMaxBytes));
    shown = content.size();
    content += kReadNoteCutMarker;
  }
  nlohmann::json out = {{"content", content},
                        {"id", note->id},
                        {"notebook_id", note->notebook_id},
                        {"tags", note->tags},
                        {"title", note->title}};
  return ToolOutcome{sorted_json(out), std::nullopt, ToolOutcome::Shown{note->id, shown}};
}

ToolOutcome list_notes(const notes::NotesFile& file, const core::Json& args, AgentScope scope,
                       const std::optional<notes::Note>& focused, const std::optional<std::string>& scope_notebook) {
  const auto filter = notebook_filter(scope_notebook, args);
  std::optional<std::string_view> in;
  if (filter) in = *filter;
  const auto query = tool_string_arg(args, "query");
  auto found = query && !query->empty() ? notes::notes_search_live_notes(file, *query, in)
                                        : notes::notes_list_live_notes(file, in);
  if (scope == AgentScope::ThisNote)
    std::erase_if(found, [&](const notes::Note& n) { return !focused || n.id != focused->id; });
  return ToolOutcome{note_summaries(found, notes_plans_notebook_ids(file), kListSnippetBytes, kListNotesMax),
                     std::nullopt};
}

ToolOutcome list_notebooks(const notes::NotesFile& file, AgentScope scope, const std::optional<notes::Note>& focused,
                           const std::optional<std::string>& scope_notebook) {
  nlohmann::json out = nlohmann::json::array();
  if (scope == AgentScope::ThisNote && !focused) return ToolOutcome{"[]", std::nullopt};
  for (const auto& nb : notes::notes_list_live_notebooks(file)) {
    if (nb.name == kPlansNotebookName) continue;
    if (scope_notebook && nb.id != *scope_notebook) continue;
    out.push_back({{"id", nb.id}, {"name", nb.name}});
  }
  return ToolOutcome{sorted_json(out), std::nullopt};
}

core::Result<ToolOutcome> find_related(NotesAgentState& state, const notes::NotesFile& file, const core::Json& args,
                                       AgentScope scope, const std::optional<std::string>& scope_notebook) {
  if (scope == AgentScope::ThisNote) return ToolOutcome{"[]", std::nullopt};
  const auto query = tool_string_arg(args, "query");
  if (!query) return core::fail(tool_error("find_related requires `query`"));
  const auto filter = notebook_filter(scope_notebook, args);
  std::optional<std::string_view> in;
  if (filter) in = *filter;
  std::vector<notes::Note> found;
  if (state.notes) found = notes::semantic_search_notes(*state.notes, file, *query, in, kRelatedLimit);
  return ToolOutcome{note_summaries(found, notes_plans_notebook_ids(file), kRelatedSnippetBytes, found.size()),
                     std::nullopt};
}

}  // namespace

const core::Json* tool_arg(const core::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> tool_string_arg(const core::Json& args, std::string_view key) {
  const core::Json* v = tool_arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::set<std::string> notes_plans_notebook_ids(const notes::NotesFile& file) {
  std::set<std::string> out;
  file.read([&](const notes::NotesStore& store) {
    for (const auto& nb : store.notebooks)
      if (nb.live() && nb.name == kPlansNotebookName) out.insert(nb.id);
  });
  return out;
}

std::string notes_agent_snippet(std::string_view text, std::size_t max_bytes) {
  std::string joined = core::text::normalize_whitespace(text);
  if (joined.size() <= max_bytes) return joined;
  std::string out(core::text::truncate_bytes(joined, max_bytes));
  out += "\xE2\x80\xA6";
  return out;
}

core::Result<ToolOutcome> notes_agent_execute_tool(NotesAgentState& state, const notes::NotesFile& file,
                                                   const ToolCall& call, AgentScope scope,
                                                   const std::optional<notes::Note>& focused) {
  std::optional<std::string> scope_notebook;
  if (focused && scope != AgentScope::AllNotebooks) scope_notebook = focused->notebook_id;
  const std::string& name = call.name;
  if (name == "read_note") return read_note(file, call.args, scope, focused, scope_notebook);
  if (name == "list_notes") return list_notes(file, call.args, scope, focused, scope_notebook);
  if (name == "list_notebooks") return list_notebooks(file, scope, focused, scope_notebook);
  if (name == "find_related") return find_related(state, file, call.args, scope, scope_notebook);
  if (auto edited = notes_agent_edit_tool(file, call, focused)) return std::move(*edited);
  return core::fail(tool_error("unknown tool: " + name));
}

}  // namespace quelby::notes_agent
