// The boards-write group: the board, column and card operations the board
// commands run, with the same follow-ups (sync wake, calendar entry, stale
// inbox notices, a deletion's attachments), then the event the front end
// listens for. Each store operation takes the boards lock on its own.
#include <algorithm>
#include <cctype>
#include <functional>

#include <nlohmann/json.hpp>

#include "boards/board_follow_ups.h"
#include "boards/board_ops.h"
#include "boards/board_views.h"
#include "boards/boards_records.h"
#include "boards/card_ops.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_protocol.h"

namespace quelby::mcp {

namespace {

using nlohmann::json;
using R = core::Result<std::string>;
using A = const McpToolArgs&;

// The store the tools change, and what follows a successful change; every
// step is skipped without the app.
struct BoardFollowUps {
  // Handlers hold this struct by value, so each one carries its own file and app handle.
  boards::BoardsFile file;
  std::optional<host::AppHandle> app;

  // Sends the event first, then wakes the sync. The result of the event is dropped because the
  // store change is already saved, and a front end that can't be told must not turn the tool's
  // answer into a failure. A handler that emits two events also wakes the sync twice.
  void emit(std::string_view event, const json& payload) const {
    if (!app) return;
    (void)app->emit(event, mcp_dump(payload));
    boards::boards_wake_sync(*app);
  }
  // nullptr becomes a JSON null, so this event is sent with "null" as its payload.
  void board_list_updated() const { emit("board-list-updated", nullptr); }
  void card_moved(std::string_view board_id) const { emit("card-moved", json{{"board_id", board_id}}); }
  void calendar(const boards::Card& card) const {
    if (app) boards::card_calendar_refresh(*app, card);
  }
  // `kinds` is a string of letters: a new reminder passes "r", new lead times "l", a new due date
  // "dl" and completion "drl". A caller names just the kinds its change has made stale.
  void withdraw(std::string_view card_id, std::string_view kinds) const {
    if (app) boards::card_withdraw_notices(*app, card_id, kinds);
  }
};

// Colours reach the web view as style values: only "#RRGGBB" or a colour
// name of letters goes in.
bool safe_color(std::string_view c) {
  // The cast to unsigned char matters: the <cctype> functions have undefined behaviour for
  // negative values, which a plain char can hold for non-ASCII bytes.
  auto is = [&](auto pred) {
    return std::all_of(c.begin(), c.end(), [&](char ch) { return pred(static_cast<unsigned char>(ch)) != 0; });
  };
  // "#1a2B3c" passes here. "#fff" has four characters, so it falls through to the name test and is
  // refused there for its '#'.
  if (c.size() == 7 && c[0] == '#') {
    c.remove_prefix(1);
    return is([](unsigned char ch) { return std::isxdigit(ch); });
  }
  // all_of is true for an empty range, hence the explicit empty test. "teal" passes, while
  // "rgb(0,0,0)" fails at the parenthesis, so no punctuation, digits or spaces get through in a
  // name.
  return !c.empty() && c.size() <= 32 && is([](unsigned char ch) { return std::isalpha(ch); });
}
std::string bad_color_message(std::string_view c) {
  return "invalid color \"" + std::string(c) + "\": use #RRGGBB or a colour name made of letters";
}

// `cards` as proposals: null is none; each element of the array (checked
// against the items schema before the handler runs) is one proposal.
core::Result<std::vector<boards::ProposedCard>> read_proposals(A a) {
  // An argument left out is parsed as null, the same as an explicit null. Both give an empty list
  // and not an error; whether an empty list is acceptable is decided by the calling handler.
  const json value = json::parse(a.json("cards").value_or("null"));
  if (value.is_null()) return std::vector<boards::ProposedCard>{};
  auto list = boards::proposed_cards_deserialize(value);
  if (!list) return core::fail(core::ErrorKind::Invalid, "invalid cards argument: " + list.error().message);
  return list;
}

// `labels` element by element: a string or {"name", "color"}.
core::Result<std::vector<boards::Label>> read_labels(A a) {
  auto fail = [](std::string message) { return core::fail(core::ErrorKind::Invalid, "invalid labels: " + message); };
  // A missing argument counts as an empty array. A JSON null also gives an empty list, since its
  // size() is 0 and the loop never runs.
  const json value = json::parse(a.json("labels").value_or("[]"));
  std::vector<boards::Label> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The first label that can't be read or has a refused colour ends the whole reading. The
    // caller reads labels before it touches the store, so one bad label leaves the card as it was.
    auto label = boards::card_label_from_json(value[i]);
    if (!label) return fail(label.error().message);
    // A label without a colour skips the check and is kept.
    if (label->color && !safe_color(*label->color)) return fail(bad_color_message(*label->color));
    out.push_back(std::move(*label));
  }
  return out;
}

// The view of a board just made, or the board itself when the view cannot
// be read (someone deleted it meanwhile).
std::string new_board_answer(const boards::BoardsFile& file, const boards::Board& board) {
  // The view is read again from the store, so it includes cards added after `board` was returned.
  // `board` itself dates from the creation.
  if (auto view = boards::get_board_view(file, board.id)) return boards::board_view_json(*view);
  return boards::board_to_json(board);
}

// The column tools: the operation, then "card-moved" for the board named.
R column_answer(const BoardFollowUps& f, std::string_view board_id, const core::Result<boards::Board>& board) {
  // The store operation has already run as an argument of this call, so only its outcome is
  // handled here. A failure is passed on unchanged and announces nothing.
  if (!board) return core::fail(board.error());
  f.card_moved(board_id);
  return boards::board_to_json(*board);
}

// Most card tools: the operation, the steps given, "card-moved" for the
// saved card's board.
R card_answer(const BoardFollowUps& f, const core::Result<boards::Card>& card,
              const std::function<void(const boards::Card&)>& steps = {}) {
  // As with column_answer, the change is already stored or refused at this point. On success the
  // steps run before the event, so the calendar and notices are dealt with before the front end is
  // told.
  if (!card) return core::fail(card.error());
  // Calling an empty std::function throws, so handlers without extra steps rely on this test. The
  // steps run before this function returns, which lets handlers pass lambdas that capture their
  // locals by reference.
  if (steps) steps(*card);
  // These tools are mostly given just a card id, so the board comes from the saved card and not
  // from the arguments.
  f.card_moved(card->board_id);
  return boards::card_to_json(*card);
}

// Keeps the key in a payload with a null value when there is no string, so a listener can tell "no
// note" from a field that was not sent.
json nullable(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

void add_board_tools(std::map<std::string, McpToolHandler, std::less<>>& h, const BoardFollowUps& f) {
  h["create_board_from_note"] = [f](A a) -> R {
    // The cards are read before the board is created, so a malformed `cards` argument leaves no
    // board behind.
    auto proposals = read_proposals(a);
    if (!proposals) return core::fail(proposals.error());
    const std::string note_id = a.required("note_id");
    auto board = boards::create_board(f.file, a.text("board_name").value_or("Untitled board"), note_id);
    if (!board) return core::fail(board.error());
    // No cards is a valid request here and gives a plain board tied to the note;
    // add_cards_to_board refuses the same input.
    if (!proposals->empty()) {
      // On failure the empty board stays, unannounced.
      auto cards = boards::boards_add_cards(f.file, board->id, std::nullopt, *proposals, note_id);
      if (!cards) return core::fail(cards.error());
    }
    f.board_list_updated();
    return new_board_answer(f.file, *board);
  };
  h["add_cards_to_board"] = [f](A a) -> R {
    auto proposals = read_proposals(a);
    if (!proposals) return core::fail(proposals.error());
    // Catches a missing, null or empty `cards` argument alike, since read_proposals turns all
    // three into an empty list.
    if (proposals->empty()) return core::fail(core::ErrorKind::Invalid, "cards argument must contain at least one card");
    const std::string board_id = a.required("board_id");
    auto cards = boards::boards_add_cards(f.file, board_id, std::nullopt, *proposals);
    if (!cards) return core::fail(cards.error());
    // Both events go out, one for the list of boards and one for the board that received the
    // cards.
    f.board_list_updated();
    f.card_moved(board_id);
    return boards::cards_to_json(*cards);
  };
  h["create_board"] = [f](A a) -> R {
    auto board = boards::create_board(f.file, a.required("name"), a.text("scope_note_id"));
    if (!board) return core::fail(board.error());
    f.board_list_updated();
    return new_board_answer(f.file, *board);
  };
  h["rename_board"] = [f](A a) -> R {
    auto board = boards::rename_board(f.file, a.required("board_id"), a.required("name"));
    if (!board) return core::fail(board.error());
    f.board_list_updated();
    return boards::board_to_json(*board);
  };
  h["delete_board"] = [f](A a) -> R {
    const std::string id = a.required("board_id");
    // With the app, the deletion takes the path that also receives the app handle for its
    // follow-ups; without it, just the store operation runs. Either failure returns before the
    // event.
    if (f.app) {
      if (auto st = boards::boards_delete_board_with_cards(*f.app, f.file, id); !st) return core::fail(st.error());
    } else if (auto st = boards::delete_board(f.file, id); !st) {
      return core::fail(st.error());
    }
    f.board_list_updated();
    return mcp_dump(json{{"board_id", id}, {"ok", true}});
  };
  h["add_column"] = [f](A a) -> R {
    const std::string board_id = a.required("board_id");
    return column_answer(f, board_id, boards::add_column(f.file, board_id, a.required("name")));
  };
  h["rename_column"] = [f](A a) -> R {
    const std::string board_id = a.required("board_id");
    return column_answer(f, board_id,
                         boards::rename_column(f.file, board_id, a.required("column_id"), a.required("name")));
  };
  h["delete_column"] = [f](A a) -> R {
    const std::string board_id = a.required("board_id");
    return column_answer(f, board_id, boards::delete_column(f.file, board_id, a.required("column_id")));
  };
  h["reorder_columns"] = [f](A a) -> R {
    const std::string board_id = a.required("board_id");
    // A missing list is passed on as an empty one, leaving it to the store operation to accept or
    // refuse it.
    return column_answer(
        f, board_id,
        boards::reorder_columns(f.file, board_id, a.list("column_ids").value_or(std::vector<std::string>{})));
  };
  h["set_column_wip_limit"] = [f](A a) -> R {
    const std::string board_id = a.required("board_id");
    // Stays empty when no limit is given, which the store sees as different from a limit of 0.
    std::optional<std::uint32_t> limit;
    if (auto n = a.count("limit")) limit = static_cast<std::uint32_t>(*n);
    return column_answer(f, board_id, boards::set_column_wip_limit(f.file, board_id, a.required("column_id"), limit));
  };
  h["set_column_color"] = [f](A a) -> R {
    const std::string board_id = a.required("board_id");
    const auto color = a.text("color");
    // Tested before the store is called, so a refused colour changes nothing. A missing colour is
    // passed on as no value.
    if (color && !safe_color(*color)) return core::fail(core::ErrorKind::Invalid, bad_color_message(*color));
    return column_answer(f, board_id, boards::set_column_color(f.file, board_id, a.required("column_id"), color));
  };
}

void add_card_tools(std::map<std::string, McpToolHandler, std::less<>>& h, const BoardFollowUps& f) {
  h["create_card"] = [f](A a) -> R {
    const std::string column = a.required("column_id");
    return card_answer(
        f, boards::create_card(f.file, a.required("board_id"), std::string_view(column), a.required("title")));
  };
  h["update_card"] = [f](A a) -> R {
    // A dated card's calendar entry carries its title.
    return card_answer(f, boards::update_card(f.file, a.required("card_id"), a.text("title"), a.text("description")),
                       [&](const boards::Card& card) { f.calendar(card); });
  };
  h["move_card"] = [f](A a) -> R {
    // The position is 0 when `new_order` is left out. card_answer isn't used here because the
    // event carries more than the board id.
    auto card =
        boards::move_card(f.file, a.required("card_id"), a.required("to_column_id"), a.number("new_order").value_or(0));
    if (!card) return core::fail(card.error());
    // The values come from the saved card, not from the arguments, so listeners get the column the
    // store actually recorded.
    f.emit("card-moved", json{{"board_id", card->board_id},
                              {"card_id", card->id},
                              {"linked_note_id", nullable(card->linked_note_id)},
                              {"to_column_id", card->column_id}});
    return boards::card_to_json(*card);
  };
  h["set_card_completed"] = [f](A a) -> R {
    const std::string id = a.required("card_id");
    // Leaving out `completed` means false, so such a call marks the card as not completed.
    return card_answer(f, boards::set_card_completed(f.file, id, a.flag("completed").value_or(false)),
                       [&](const boards::Card& card) {
                         // The calendar is refreshed in both directions, but notices are withdrawn
                         // only when the saved card is completed; reopening a card leaves them
                         // alone.
                         f.calendar(card);
                         if (card.completed) f.withdraw(id, "drl");
                       });
  };
  h["set_card_due"] = [f](A a) -> R {
    const std::string id = a.required("card_id");
    return card_answer(f, boards::set_card_due(f.file, id, a.text("due")), [&](const boards::Card& card) {
      f.calendar(card);
      // Reminder notices are left in place, because a new due date does not change the reminder
      // set by set_card_reminder.
      f.withdraw(id, "dl");
    });
  };
  h["set_card_reminder"] = [f](A a) -> R {
    const std::string id = a.required("card_id");
    return card_answer(f, boards::set_card_reminder(f.file, id, a.text("reminder_at")),
                       [&](const boards::Card&) { f.withdraw(id, "r"); });
  };
  h["set_card_lead_times"] = [f](A a) -> R {
    const std::string id = a.required("card_id");
    return card_answer(f, boards::set_card_lead_times(f.file, id, a.minutes("lead_times")),
                       [&](const boards::Card&) { f.withdraw(id, "l"); });
  };
  h["set_card_labels"] = [f](A a) -> R {
    // Labels are checked ahead of the store call, so an invalid one is reported without any change
    // or event.
    auto labels = read_labels(a);
    if (!labels) return core::fail(labels.error());
    return card_answer(f, boards::set_card_labels(f.file, a.required("card_id"), std::move(*labels)));
  };
  h["add_checklist_item"] = [f](A a) -> R {
    return card_answer(f, boards::add_checklist_item(f.file, a.required("card_id"), a.required("text")));
  };
  h["toggle_checklist_item"] = [f](A a) -> R {
    return card_answer(f, boards::toggle_checklist_item(f.file, a.required("card_id"), a.required("item_id")));
  };
  h["delete_checklist_item"] = [f](A a) -> R {
    return card_answer(f, boards::delete_checklist_item(f.file, a.required("card_id"), a.required("item_id")));
  };
  h["add_card_comment"] = [f](A a) -> R {
    return card_answer(f, boards::add_card_comment(f.file, a.required("card_id"), a.required("body")));
  };
  h["link_card_to_note"] = [f](A a) -> R {
    // Without `note_id` the store receives no value, and the event then reports whatever link the
    // saved card has, null if none.
    auto card = boards::link_card_to_note(f.file, a.required("card_id"), a.text("note_id"));
    if (!card) return core::fail(card.error());
    f.emit("card-moved", json{{"board_id", card->board_id}, {"linked_note_id", nullable(card->linked_note_id)}});
    return boards::card_to_json(*card);
  };
  h["delete_card"] = [f](A a) -> R {
    const std::string id = a.required("card_id");
    std::optional<std::string> board_id;
    // The board has to be looked up before the deletion, since the card can't be asked afterwards.
    // A failed lookup doesn't stop the call; delete_card decides whether it fails.
    if (auto card = boards::get_card(f.file, id)) board_id = card->board_id;
    if (auto st = boards::delete_card(f.file, id); !st) return core::fail(st.error());
    // The entry and the notices of a card that is gone would point at nothing.
    if (f.app) boards::card_deleted_follow_ups(*f.app, id);
    // Without a known board there is no id to put into "card-moved", so the general list event is
    // sent instead.
    if (board_id) f.card_moved(*board_id);
    else f.board_list_updated();
    return mcp_dump(json{{"card_id", id}, {"ok", true}});
  };
}

}  // namespace

std::map<std::string, McpToolHandler, std::less<>> mcp_boards_write_handlers(const McpToolDeps& deps) {
  // Every handler copies `f`, so the returned map depends neither on this local nor on `deps`. The
  // two groups register different names, so neither overwrites the other's handlers.
  const BoardFollowUps f{mcp_boards_file(deps), deps.app};
  std::map<std::string, McpToolHandler, std::less<>> h;
  add_board_tools(h, f);
  add_card_tools(h, f);
  return h;
}

}  // namespace quelby::mcp
