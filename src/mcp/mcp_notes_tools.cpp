// The notes-read group: thin adapters over the notes store's reads.
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "mcp/mcp_handlers.h"
#include "mcp/mcp_protocol.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_links.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_json.h"
#include "notes/search/keyword_search.h"

namespace quelby::mcp {

namespace {

using nlohmann::json;

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::vector<notes::Note> semantic_search(const McpToolDeps& deps, const notes::NotesFile& file, const McpToolArgs& a) {
  const std::string query = a.required("query");
  const auto notebook = a.text("notebook_id");
  const std::size_t limit = static_cast<std::size_t>(a.count("limit").value_or(5));
  std::vector<notes::Note> ranked = notes::notes_keyword_search(file, query, view(notebook), limit);
  if (!deps.vector_search) return ranked;
  std::vector<std::string> ids;
  ids.reserve(ranked.size());
  for (const auto& n : ranked) ids.push_back(n.id);
  auto fused = deps.vector_search(ids, query, limit);
  if (!fused) return ranked;
  std::vector<notes::Note> live = notes::notes_list_live_notes(file, view(notebook));
  std::unordered_map<std::string_view, const notes::Note*> by_id;
  for (const auto& n : live) by_id.emplace(n.id, &n);
  std::vector<notes::Note> out;
  for (const auto& id : *fused) {
    if (out.size() == limit) break;
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    out.push_back(*it->second);
    by_id.erase(it);  // an id answered twice is listed once
  }
  return out;
}

}  // namespace

std::map<std::string, McpToolHandler, std::less<>> mcp_notes_read_handlers(const McpToolDeps& deps) {
  // One handle for the server's life: handles of one path share the parsed
  // store, which is read again only when the file changed.
  const notes::NotesFile held = deps.notes_file ? deps.notes_file() : notes::notes_file();
  auto file = [held] { return held; };
  using R = core::Result<std::string>;
  using A = const McpToolArgs&;
  std::map<std::string, McpToolHandler, std::less<>> h;
  h["list_notebooks"] = [file](A) -> R { return notes::notebooks_to_json(notes::notes_list_live_notebooks(file())); };
  // Written from the store under its lock: a listing of every note is the
  // largest answer, and a copy of the notes would hold it twice.
  h["list_notes"] = [file](A a) -> R { return notes::notes_list_live_notes_json(file(), view(a.text("notebook_id"))); };
  h["get_note"] = [file](A a) -> R {
    const std::string id = a.required("id");
    if (auto note = notes::notes_get_live_note(file(), id)) return notes::note_to_json(*note);
    // The not-found object, as a failed call the agent's model reads.
    return core::fail(core::ErrorKind::NotFound, mcp_dump(json{{"error", "not_found"}, {"id", id}, {"status", 404}}));
  };
  h["search_notes"] = [file](A a) -> R {
    return notes::notes_to_json(
        notes::notes_search_notes_and_trash(file(), a.required("query"), view(a.text("notebook_id"))));
  };
  h["search_notes_semantic"] = [file, deps](A a) -> R { return notes::notes_to_json(semantic_search(deps, file(), a)); };
  h["get_backlinks"] = [file](A a) -> R { return notes::notes_to_json(notes::notes_backlinks(file(), a.required("note_id"))); };
  h["get_graph"] = [file](A a) -> R {
    return notes::note_graph_to_json(notes::notes_build_graph(file(), view(a.text("notebook_id"))));
  };
  h["get_note_revisions"] = [file](A a) -> R {
    return notes::note_revisions_to_json(notes::notes_list_revisions(file(), a.required("note_id")));
  };
  h["get_trashed_notes"] = [file](A) -> R { return notes::notes_to_json(notes::notes_list_trashed(file())); };
  h["filter_notes"] = [file](A a) -> R {
    return notes::notes_to_json(notes::notes_filter_by_source(file(), a.required("source"), view(a.text("notebook_id"))));
  };
  return h;
}

}  // namespace quelby::mcp
