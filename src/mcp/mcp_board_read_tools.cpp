// The boards-read group: one boards store query per call, answered as its
// compact JSON; a board or card that is not there is a success that says so.
#include <nlohmann/json.hpp>

#include "boards/board_ops.h"
#include "boards/board_views.h"
#include "boards/card_ops.h"
#include "boards/card_queries.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_protocol.h"

namespace quelby::mcp {

namespace {

std::string board_read_not_found(std::string_view key, std::string_view id) {
  return mcp_dump(nlohmann::json{{key, id}, {"error", "not_found"}, {"status", 404}});
}

}  // namespace

std::map<std::string, McpToolHandler, std::less<>> mcp_boards_read_handlers() {
  using R = core::Result<std::string>;
  using A = const McpToolArgs&;
  std::map<std::string, McpToolHandler, std::less<>> h;
  h["list_boards"] = [](A) -> R { return boards::boards_to_json(boards::get_all_boards()); };
  h["get_board"] = [](A a) -> R {
    const std::string id = a.required("board_id");
    auto view = boards::get_board_view(id);
    if (!view) return board_read_not_found("board_id", id);
    return boards::board_view_json(*view);
  };
  h["list_note_boards"] = [](A a) -> R {
    const std::string note = a.required("note_id");
    return boards::boards_to_json(boards::get_boards(std::string_view(note)));
  };
  h["get_card"] = [](A a) -> R {
    const std::string id = a.required("card_id");
    auto card = boards::get_card(id);
    if (!card) return board_read_not_found("card_id", id);
    return boards::card_to_json(*card);
  };
  h["search_cards"] = [](A a) -> R { return boards::card_search_hit_json(boards::search_cards(a.required("query"))); };
  h["get_my_tasks"] = [](A) -> R { return boards::card_due_summary_json(boards::get_my_tasks()); };
  h["cards_linked_to_note"] = [](A a) -> R {
    return boards::card_link_summary_json(boards::get_cards_linked_to_note(a.required("note_id")));
  };
  return h;
}

}  // namespace quelby::mcp
