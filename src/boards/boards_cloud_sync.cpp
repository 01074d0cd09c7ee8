#include "boards/boards_cloud_sync.h"

#include <algorithm>
#include <tuple>

#include "boards/boards_store.h"
#include "core/log.h"
#include "notes/store/notes_time.h"
#include "notes/sync/record_cycle.h"

namespace quelby::boards {

namespace {

constexpr std::string_view kBoardsCloudSyncLog = "quelby_lib::boards::sync";

// The two kinds the merge walks; each notes which records a row brought back.
template <class RecordT, class RowT, RecordT (*Make)(const RowT&), void (*Apply)(RecordT&, const RowT&)>
struct WireKind {
  using Local = RecordT;
  using Row = RowT;
  std::string_view kind;
  BoardsMergeCounts& counts;
  static Local from_row(const Row& row) { return Make(row); }
  static void apply(Local& record, const Row& row) { Apply(record, row); }
  static std::uint64_t local_secs(const Local& record) { return notes::parse_timestamp_secs(record.updated_at); }
  void revived(const std::string& id) { counts.revived.emplace(std::string(kind), id); }
};

using TombstoneKey = std::tuple<std::string, std::string, std::string>;
TombstoneKey tombstone_key(const BoardTombstone& t) { return {t.id, t.kind, t.deleted_at}; }

template <class Record>
std::size_t live_count(const std::vector<Record>& records) {
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const Record& r) { return r.live(); }));
}

// A push of one kind; answers the objects sent.
core::Result<std::uint64_t> push_kind(const notes::CloudSyncEndpoint& to, std::string_view kind, nlohmann::json selected) {
  if (selected.empty()) return 0;
  const std::uint64_t count = selected.size();
  nlohmann::json body = nlohmann::json::object();
  body[std::string(kind)] = std::move(selected);
  auto answer = notes::cloud_post_json(to, to.base_url + "/api/" + std::string(kind), notes::compact_json(body));
  if (auto st = notes::cloud_push_outcome(answer, kind); !st) return std::unexpected(st.error());
  return count;
}

}  // namespace

BoardsMergeCounts boards_merge_pulled(BoardStore& store, const std::vector<ApiBoard>& boards,
                                      const std::vector<ApiCard>& cards) {
  BoardsMergeCounts counts;
  WireKind<Board, ApiBoard, board_from_api, board_apply_api> board_kind{"board", counts};
  WireKind<Card, ApiCard, card_from_api, card_apply_api> card_kind{"card", counts};
  counts.boards = notes::record_cycle::merge(board_kind, store.boards, boards);
  counts.cards = notes::record_cycle::merge(card_kind, store.cards, cards);
  if (!counts.revived.empty()) {
    std::erase_if(store.tombstones,
                  [&](const BoardTombstone& t) { return counts.revived.contains({t.kind, t.id}); });
  }
  return counts;
}

bool boards_cloud_delete_batch(const notes::CloudSyncEndpoint& to, const std::vector<std::string>& ids,
                               std::string_view kind) {
  if (ids.empty()) return true;
  return notes::cloud_bulk_delete(to, kind, ids);
}

core::Result<BoardsSyncResult> boards_cloud_sync(const notes::CloudSyncEndpoint& to, std::string_view stored_cursor) {
  const std::string since = notes::sync_cursor_normalize(stored_cursor);
  const std::uint64_t since_secs = notes::parse_timestamp_secs(since);
  BoardsSyncResult result;
  result.cursor = since;

  // The network phase works on a copy, without the boards lock.
  BoardStore copy = boards_lock().boards_store_load();
  auto raw_boards = notes::cloud_pull_rows(to, "boards", since);
  if (!raw_boards) return std::unexpected(raw_boards.error());
  auto boards = api_boards_from_rows(*raw_boards);
  if (!boards) return std::unexpected(notes::cloud_sync_error(notes::kDecodeError));
  auto raw_cards = notes::cloud_pull_rows(to, "cards", since);
  if (!raw_cards) return std::unexpected(raw_cards.error());
  auto cards = api_cards_from_rows(*raw_cards);
  if (!cards) return std::unexpected(notes::cloud_sync_error(notes::kDecodeError));
  for (const auto& row : *boards) {
    result.cursor = notes::sync_cursor_later(result.cursor, notes::row_cursor_candidate(row.server_updated_at, row.updated_at));
  }
  for (const auto& row : *cards) {
    result.cursor = notes::sync_cursor_later(result.cursor, notes::row_cursor_candidate(row.server_updated_at, row.updated_at));
  }
  boards_merge_pulled(copy, *boards, *cards);

  std::set<TombstoneKey> confirmed;
  const std::size_t live_rows = live_count(copy.boards) + live_count(copy.cards);
  if (notes::clobber_storm_guard(copy.tombstones.size(), live_rows)) {
    core::log::warn(kBoardsCloudSyncLog,
                    "[boards-sync] clobber-storm guard tripped: {} pending tombstones vs {} live rows — skipping "
                    "deletes this cycle",
                    copy.tombstones.size(), live_rows);
    result.clobber_guard_tripped = true;
  } else if (!copy.tombstones.empty()) {
    std::vector<std::string> board_ids;
    std::vector<std::string> card_ids;
    for (const auto& t : copy.tombstones) {
      if (t.kind == "board") board_ids.push_back(t.id);
      if (t.kind == "card") card_ids.push_back(t.id);
    }
    const bool boards_done = boards_cloud_delete_batch(to, board_ids, "boards");
    const bool cards_done = boards_cloud_delete_batch(to, card_ids, "cards");
    if (boards_done && cards_done) {
      for (const auto& t : copy.tombstones) confirmed.insert(tombstone_key(t));
    }
  }

  auto boards_pushed = push_kind(to, "boards", boards_push_selection(copy.boards, since_secs));
  if (!boards_pushed) return std::unexpected(boards_pushed.error());
  auto cards_pushed = push_kind(to, "cards", cards_push_selection(copy.cards, since_secs));
  if (!cards_pushed) return std::unexpected(cards_pushed.error());
  result.boards_pushed = *boards_pushed;
  result.cards_pushed = *cards_pushed;

  // The store as it is now, with the same merge replayed.
  auto lock = boards_lock();
  BoardStore store = lock.boards_store_load();
  const BoardsMergeCounts counts = boards_merge_pulled(store, *boards, *cards);
  result.boards_pulled = counts.boards;
  result.cards_pulled = counts.cards;
  if (!confirmed.empty()) {
    std::erase_if(store.tombstones, [&](const BoardTombstone& t) { return confirmed.contains(tombstone_key(t)); });
  }
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return result;
}

}  // namespace quelby::boards
