// The boards-read group: one boards store query per call, answered as its
// compact JSON; a board or card that is not there fails with an object that
// says so.
#include <nlohmann/json.hpp>

#include "boards/board_ops.h"
#include "boards/board_views.h"
#include "boards/boards_store.h"
#include "boards/card_ops.h"
#include "boards/card_queries.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_protocol.h"

namespace quelby::mcp {

namespace {

// The id goes back under the caller's own argument name, so a failed get_card carries {"card_id":
// "<id>", "error": "not_found", "status": 404} as the error's message text.
core::Error board_read_not_found(std::string_view key, std::string_view id) {
  return {core::ErrorKind::NotFound, mcp_dump(nlohmann::json{{key, id}, {"error", "not_found"}, {"status", 404}})};
}

}  // namespace

// An explicit file in deps wins over the environment. The write group resolves its store through
// this same function, so with the same deps both groups work on one store.
boards::BoardsFile mcp_boards_file(const McpToolDeps& deps) {
  return deps.boards ? *deps.boards : boards::boards_file_from_environment();
}

// Handlers capture the resolved file by value, so the returned map stays usable after `deps` is
// gone.
std::map<std::string, McpToolHandler, std::less<>> mcp_boards_read_handlers(const McpToolDeps& deps) {
  const boards::BoardsFile file = mcp_boards_file(deps);
  using R = core::Result<std::string>;
  using A = const McpToolArgs&;
  // std::less<> allows lookup by string_view without building a std::string first.
  std::map<std::string, McpToolHandler, std::less<>> h;
  h["list_boards"] = [file](A) -> R { return boards::boards_to_json(boards::get_all_boards(file)); };
  h["get_board"] = [file](A a) -> R {
    const std::string id = a.required("board_id");
    auto view = boards::get_board_view(file, id);
    if (!view) return core::fail(board_read_not_found("board_id", id));
    return boards::board_view_json(*view);
  };
  h["list_note_boards"] = [file](A a) -> R {
    const std::string note = a.required("note_id");
    // The view points into the local `note`, which outlives the query; a view of the temporary
    // returned by required() would be valid only within its own full expression.
    return boards::boards_to_json(boards::get_boards(file, std::string_view(note)));
  };
  h["get_card"] = [file](A a) -> R {
    const std::string id = a.required("card_id");
    auto card = boards::get_card(file, id);
    if (!card) return core::fail(board_read_not_found("card_id", id));
    return boards::card_to_json(*card);
  };
  h["search_cards"] = [file](A a) -> R {
    return boards::card_search_hit_json(boards::search_cards(file, a.required("query")));
  };
  h["get_my_tasks"] = [file](A) -> R { return boards::card_due_summary_json(boards::get_my_tasks(file)); };
  h["cards_linked_to_note"] = [file](A a) -> R {
    return boards::card_link_summary_json(boards::get_cards_linked_to_note(file, a.required("note_id")));
  };
  return h;
}

}  // namespace quelby::mcp
