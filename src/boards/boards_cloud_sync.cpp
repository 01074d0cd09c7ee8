#include "boards/boards_cloud_sync.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <type_traits>
#include <tuple>

#include "boards/boards_store.h"
#include "core/log.h"
#include "notes/store/notes_time.h"
#include "notes/sync/record_cycle.h"

namespace quelby::boards {

namespace {

constexpr std::string_view kBoardsCloudSyncLog = "quelby_lib::boards::sync";

// The two kinds the merge walks; same-second rows are settled by their
// push objects (the card's fired reminder is this computer's state).
nlohmann::json board_push_row(const Board& board) { return board_to_api_json(board); }
nlohmann::json card_push_row(const Card& card) { return card_to_api_json(card).value_or(nlohmann::json()); }

template <class RecordT, class RowT, RecordT (*Make)(const RowT&), void (*Apply)(RecordT&, const RowT&)>
struct WireKind {
  using Local = RecordT;
  using Row = RowT;
  // The kind word its cloud versions are kept under.
  static constexpr std::string_view kKind = std::is_same_v<RecordT, Card> ? "card" : "board";
  static nlohmann::json push_row(const Local& record) {
    if constexpr (std::is_same_v<Local, Card>) {
      return card_push_row(record);
    } else {
      return board_push_row(record);
    }
  }
  static Local from_row(const Row& row) { return Make(row); }
  static void apply(Local& record, const Row& row) { Apply(record, row); }
  static std::uint64_t local_secs(const Local& record) { return notes::parse_timestamp_secs(record.updated_at); }
  static std::string tie_key(const Local& record) {
    if constexpr (std::is_same_v<Local, Card>) {
      auto object = card_to_api_json(record);
      return object ? notes::tie_key(std::move(*object), {"reminder_fired"}) : std::string();
    } else {
      return notes::tie_key(board_to_api_json(record));
    }
  }
  static std::string row_tie_key(const Row& row) { return tie_key(Make(row)); }
};

using BoardKind = WireKind<Board, ApiBoard, board_from_api, board_apply_api>;
using CardKind = WireKind<Card, ApiCard, card_from_api, card_apply_api>;

using TombstoneKey = std::tuple<std::string, std::string, std::string>;
TombstoneKey tombstone_key(const BoardTombstone& t) { return {t.id, t.kind, t.deleted_at}; }

bool pulled_live_row(const std::vector<ApiBoard>& boards, const std::vector<ApiCard>& cards, const BoardTombstone& t) {
  const auto live_with_id = [&](const auto& row) { return !row.deleted_at && row.client_id == t.id; };
  if (t.kind == "board") return std::any_of(boards.begin(), boards.end(), live_with_id);
  return t.kind == "card" && std::any_of(cards.begin(), cards.end(), live_with_id);
}

std::set<std::string> pending_ids(const BoardStore& store, std::string_view kind) {
  std::set<std::string> out;
  for (const auto& t : store.tombstones)
    if (t.kind == kind) out.insert(t.id);
  return out;
}

// A pulled deletion leaves be a record changed here after it (and since
// the cloud last held it, whatever its stamp says).
template <class Kind>
auto changed_after(const std::vector<core::CloudVersion>& versions) {
  return [&versions](const typename Kind::Local& record, const std::string& deleted_at) {
    return notes::record_cycle::changed_after_deletion<Kind>(record, deleted_at, &versions);
  };
}

// A card kept live (changed after its board's deletion, or made on it
// elsewhere) is never left on a deleted board: the board comes back with
// it, unless its deletion here is still pending. Its new time follows from
// the board alone, one second after its deletion, so both computers and
// both replays of a merge give it the same version; it goes out as a change
// of this computer's. Answers the boards kept.
std::set<std::string> keep_boards_of_live_cards(BoardStore& store) {
  const auto pending = pending_ids(store, "board");
  std::unordered_map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < store.boards.size(); ++i) first.emplace(store.boards[i].id, i);
  std::set<std::string> kept;
  for (const Card& card : store.cards) {
    if (!card.live()) continue;
    auto it = first.find(card.board_id);
    if (it == first.end()) continue;
    Board& board = store.boards[it->second];
    if (board.live() || pending.contains(board.id)) continue;
    const std::uint64_t secs =
        std::max(notes::parse_timestamp_secs(board.updated_at), notes::parse_timestamp_secs(*board.deleted_at)) + 1;
    board.deleted_at.reset();
    board.updated_at = notes::unix_secs_to_iso8601(secs);
    kept.insert(board.id);
  }
  return kept;
}

// A deleted card or board whose deletion the cloud holds (confirmed, or
// pulled from it) is no longer kept: nothing here needs it, and kept it
// would grow the file by each one forever. A pending tombstone keeps its
// record; a board stays while a card of it is kept. Answers whether any went.
bool drop_settled_deletions(BoardStore& store) {
  const auto board_pending = pending_ids(store, "board");
  const auto card_pending = pending_ids(store, "card");
  const auto before = store.boards.size() + store.cards.size();
  std::erase_if(store.cards, [&](const Card& c) { return !c.live() && !card_pending.contains(c.id); });
  std::set<std::string_view> held;
  for (const Card& c : store.cards) held.insert(c.board_id);
  std::erase_if(store.boards,
                [&](const Board& b) { return !b.live() && !board_pending.contains(b.id) && !held.contains(b.id); });
  return store.boards.size() + store.cards.size() != before;
}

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
                                      const std::vector<ApiCard>& cards, const BoardsMergePlan& plan) {
  BoardsMergeCounts counts;
  BoardKind board_kind;
  CardKind card_kind;
  const auto board_pending = pending_ids(store, "board");
  const auto card_pending = pending_ids(store, "card");
  auto board_merge = notes::record_cycle::merge(board_kind, store.boards, boards,
                                                {&board_pending, plan.apply_deletions, true, true, &store.cloud_versions});
  auto card_merge = notes::record_cycle::merge(card_kind, store.cards, cards,
                                               {&card_pending, plan.apply_deletions, true, true, &store.cloud_versions});
  counts.boards = board_merge.count;
  counts.cards = card_merge.count;
  counts.reassert_boards = std::move(board_merge.reassert);
  counts.reassert_cards = std::move(card_merge.reassert);
  for (const auto& id : keep_boards_of_live_cards(store)) {
    counts.reassert_boards.insert(id);
    ++counts.boards;
  }
  if (!boards.empty() || !cards.empty()) {
    core::CloudVersions versions(store.cloud_versions);
    versions.note_pull("board", store.boards, boards, board_merge.taken, counts.reassert_boards, board_push_row);
    versions.note_pull("card", store.cards, cards, card_merge.taken, counts.reassert_cards, card_push_row);
    store.cloud_versions = versions.list();
  }
  return counts;
}

bool boards_cloud_delete_batch(const notes::CloudSyncEndpoint& to, const std::vector<std::string>& ids,
                               std::string_view kind) {
  if (ids.empty()) return true;
  return notes::cloud_bulk_delete(to, kind, ids);
}

core::Result<BoardsSyncResult> boards_cloud_sync(const BoardsFile& file, const notes::CloudSyncEndpoint& to,
                                                 std::string_view stored_cursor,
                                                 const std::vector<notes::HeldDeletion>& offered) {
  const std::string since = notes::sync_cursor_normalize(stored_cursor);
  const std::uint64_t since_secs = notes::parse_timestamp_secs(since);
  BoardsSyncResult result;
  result.cursor = since;

  // The network phase works on a copy, without the boards lock.
  BoardStore copy = boards_lock(file).boards_store_load();
  // A cycle from the start (after a sign-in, maybe to another account) knows
  // nothing of what this cloud holds.
  const bool from_start = since_secs == 0;
  if (from_start) copy.cloud_versions.clear();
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
  // The pull side of the guard. A board's deletion comes with its cards':
  // either kind tripping holds the whole batch.
  BoardsMergePlan plan;
  auto doomed = notes::record_cycle::deletions_pulled("boards", copy.boards, *boards,
                                                      changed_after<BoardKind>(copy.cloud_versions));
  const auto doomed_cards =
      notes::record_cycle::deletions_pulled("cards", copy.cards, *cards, changed_after<CardKind>(copy.cloud_versions));
  const auto pull_guard = [&](std::string_view kind, std::size_t deletions, std::size_t live) {
    auto trip = notes::deletion_guard(kind, notes::GuardSide::Pull, deletions, live);
    if (!trip) return;
    core::log::warn(kBoardsCloudSyncLog,
                    "[boards-sync] deletion guard tripped: the cloud marked {} of {} live {} deleted — applying none "
                    "of them this cycle",
                    deletions, live, kind);
    plan.apply_deletions = false;
    result.guard_trips.push_back(std::move(*trip));
  };
  pull_guard("boards", doomed.size(), live_count(copy.boards));
  pull_guard("cards", doomed_cards.size(), live_count(copy.cards));
  // A batch offered to the user waits for the answer while it stands, as
  // one trip (one offer) of the kind it holds most of.
  if (plan.apply_deletions && (notes::offer_stands(offered, doomed) || notes::offer_stands(offered, doomed_cards))) {
    plan.apply_deletions = false;
    result.guard_trips.push_back(
        doomed_cards.size() >= doomed.size()
            ? notes::GuardTrip{"cards", notes::GuardSide::Pull, doomed_cards.size(), live_count(copy.cards)}
            : notes::GuardTrip{"boards", notes::GuardSide::Pull, doomed.size(), live_count(copy.boards)});
  }
  const bool cursor_held = !plan.apply_deletions;
  if (cursor_held) {
    result.cursor = since;  // the refused deletions are asked for again
    doomed.insert(doomed.end(), doomed_cards.begin(), doomed_cards.end());
    result.held_deletions = std::move(doomed);
  }
  // What each record was when the copy was read: another version found by
  // the replay was saved while the requests ran.
  const auto loaded_boards = notes::record_cycle::versions_of(copy.boards);
  const auto loaded_cards = notes::record_cycle::versions_of(copy.cards);
  const BoardsMergeCounts merged = boards_merge_pulled(copy, *boards, *cards, plan);

  std::set<TombstoneKey> confirmed;
  if (!copy.tombstones.empty()) {
    std::vector<const BoardTombstone*> sent;
    const std::size_t live_rows = live_count(copy.boards) + live_count(copy.cards);
    if (auto trip = notes::push_deletion_guard("boards+cards", copy.tombstones, live_rows, sent)) {
      core::log::warn(kBoardsCloudSyncLog,
                      "[boards-sync] clobber-storm guard tripped: {} pending tombstones vs {} live rows — skipping "
                      "deletes this cycle",
                      trip->deletions, trip->live);
      result.clobber_guard_tripped = true;
      result.guard_trips.push_back(std::move(*trip));
    }
    std::vector<std::string> board_ids;
    std::vector<std::string> card_ids;
    for (const BoardTombstone* t : sent) {
      if (t->kind == "board") board_ids.push_back(t->id);
      if (t->kind == "card") card_ids.push_back(t->id);
    }
    const bool boards_done = boards_cloud_delete_batch(to, board_ids, "boards");
    const bool cards_done = boards_cloud_delete_batch(to, card_ids, "cards");
    if (boards_done && cards_done) {
      for (const BoardTombstone* t : sent) {
        // A live row the held cursor brings again must still meet its tombstone.
        if (cursor_held && pulled_live_row(*boards, *cards, *t)) continue;
        confirmed.insert(tombstone_key(*t));
      }
    }
  }

  // What changed here since the cloud last held it (whatever this
  // computer's clock stamped it with) and what beat a pulled row, without
  // the rows the cloud holds already: sent back, they would undo a deletion
  // made elsewhere meanwhile.
  // Nor do the records whose pulled deletion is held back, until the user
  // answers.
  std::set<std::string> withheld_boards, withheld_cards;
  for (const auto& h : result.held_deletions) (h.kind == "boards" ? withheld_boards : withheld_cards).insert(h.id);
  const nlohmann::json board_rows = boards_push_selection(copy.boards, since_secs, merged.reassert_boards,
                                                          &copy.cloud_versions, withheld_boards);
  const nlohmann::json card_rows =
      cards_push_selection(copy.cards, since_secs, merged.reassert_cards, &copy.cloud_versions, withheld_cards);
  auto boards_pushed = push_kind(to, "boards", board_rows);
  if (!boards_pushed) return std::unexpected(boards_pushed.error());
  auto cards_pushed = push_kind(to, "cards", card_rows);
  if (!cards_pushed) return std::unexpected(cards_pushed.error());
  result.boards_pushed = *boards_pushed;
  result.cards_pushed = *cards_pushed;

  // The store as it is now, with the same merge replayed.
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  if (from_start) store.cloud_versions.clear();
  const auto secs_of = [](const auto& r) { return notes::parse_timestamp_secs(r.updated_at); };
  const std::optional<std::uint64_t> changed_meanwhile = notes::record_cycle::earliest_change(
      loaded_cards, store.cards, since_secs, secs_of,
      notes::record_cycle::earliest_change(loaded_boards, store.boards, since_secs, secs_of));
  const BoardsMergeCounts counts = boards_merge_pulled(store, *boards, *cards, plan);
  result.boards_pulled = counts.boards;
  result.cards_pulled = counts.cards;
  if (!confirmed.empty()) {
    std::erase_if(store.tombstones, [&](const BoardTombstone& t) { return confirmed.contains(tombstone_key(t)); });
  }
  const bool dropped = drop_settled_deletions(store);
  // What the cloud holds now: the confirmed deletions, then the pushes.
  if (!confirmed.empty() || dropped || !board_rows.empty() || !card_rows.empty()) {
    core::CloudVersions versions(store.cloud_versions);
    for (const auto& t : confirmed) versions.drop(std::get<1>(t), std::get<0>(t));
    versions.set_pushed("board", board_rows);
    versions.set_pushed("card", card_rows);
    versions.keep_only("board", store.boards);
    versions.keep_only("card", store.cards);
    store.cloud_versions = versions.list();
  }
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  // A change this cycle's push did not carry goes out with the next one.
  if (changed_meanwhile) notes::record_cycle::hold_cursor_at(result.cursor, *changed_meanwhile);
  return result;
}

core::Result<std::uint64_t> boards_apply_held_deletions(const BoardsFile& file,
                                                        const std::vector<notes::HeldDeletion>& held) {
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  std::uint64_t marked = 0;
  std::set<std::string> boards_marked;
  const auto mark = [&](auto& records, const notes::HeldDeletion& h, auto changed) {
    for (auto& record : records) {
      if (record.id != h.id || !record.live()) continue;
      if (changed(record, h.deleted_at)) return;
      record.deleted_at = h.deleted_at;
      ++marked;
      if (h.kind == "boards") boards_marked.insert(record.id);
      return;
    }
  };
  for (const auto& h : held) {
    if (h.kind == "boards") mark(store.boards, h, changed_after<BoardKind>(store.cloud_versions));
    if (h.kind == "cards") mark(store.cards, h, changed_after<CardKind>(store.cloud_versions));
  }
  // A board that still holds a card kept live stays.
  const std::set<std::string> kept = keep_boards_of_live_cards(store);
  for (const auto& id : kept) marked -= boards_marked.contains(id) ? 1 : 0;
  if (marked == 0 && kept.empty()) return marked;
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return marked;
}

}  // namespace quelby::boards
