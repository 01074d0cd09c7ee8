#pragma once
// A generated boards store for the benchmarks: boards with the four default
// columns and cards spread over them, each with a title and description of
// repeatable words, one label and one checklist item.
#include <string>

#include "boards/board_ops.h"
#include "boards/boards_records.h"

namespace quelby::bench {

inline boards::BoardStore generated_boards_store(int board_count, int cards_per_board) {
  static const char* const kWords[] = {"budget", "plan",     "meeting", "review", "design",  "launch",   "customer",
                                       "roadmap", "hiring",  "invoice", "report", "travel",  "garden",   "offsite",
                                       "quarterly"};
  boards::BoardStore store;
  unsigned seed = 1;
  auto word = [&] {
    seed = seed * 1103515245u + 12345u;
    return std::string(kWords[(seed >> 16) % std::size(kWords)]);
  };
  for (int b = 0; b < board_count; ++b) {
    boards::Board board = boards::board_new_with_default_columns("Board " + std::to_string(b), std::nullopt,
                                                                 std::nullopt, "2025-01-01T00:00:00Z");
    for (int i = 0; i < cards_per_board; ++i) {
      const auto& column = board.columns[static_cast<std::size_t>(i % 4)];
      std::string title = word() + " " + word() + " " + std::to_string(i);
      std::string description;
      for (int w = 0; w < 30; ++w) description += word() + " ";
      (void)boards::card_new(store, board.id, column.id, title, description, {{word(), std::nullopt}}, std::nullopt,
                             std::nullopt, std::nullopt);
      store.cards.back().checklist.push_back({"item-" + std::to_string(i), word() + " step", false});
    }
    store.boards.push_back(std::move(board));
  }
  return store;
}

}  // namespace quelby::bench
