/*
 * Answers the read-only questions about cards: tasks with a due, text search, cards linked to a
 * note, and the next card to remind of. The three listings hold the boards lock, look at the store
 * through the uncopied view and let walk_live visit the live cards of live boards, copying out
 * what they need. Tasks and search hits are sorted after the lock is dropped.
 * card_reminder_items_next takes no lock and steps through cards its cursor points to, while
 * card_mark_lead_fired is the one writer and does a full load and save.
 */
#include "boards/card_queries.h"

#include <algorithm>
#include <unordered_map>

#include "boards/boards_store.h"
#include "core/text.h"
#include "notes/store/note_due.h"

namespace quelby::boards {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Byte offsets of each character's start, and the text's size at the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  // The extra last entry lets a caller cut a range up to the end without a special case. "aé" is
  // the bytes 61 C3 A9 and gives {0, 1, 3}: two characters, then the size.
  std::vector<std::size_t> out;
  out.reserve(s.size() + 1);
  std::size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length. A stray or invalid byte counts as one character, and the
    // loop below stops at the first byte that is no continuation, so a cut-off sequence neither
    // reads past the end nor swallows the next character.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    std::size_t j = 1;
    while (j < len && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80) ++j;
    i += j;
  }
  out.push_back(s.size());
  return out;
}

// One less than the entries because of the end offset; empty text gives 0.
std::size_t char_count(std::string_view s) { return char_starts(s).size() - 1; }

std::string lower(std::string_view s) { return core::text::to_lower_or_same(s); }

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Whether the lower-cased text contains `query` (lower case already).
// ASCII text lower-cases to ASCII byte by byte, so it is compared in place.
bool contains_lower(std::string_view text, std::string_view query) {
  if (!is_ascii(text)) return lower(text).find(query) != std::string::npos;
  // Must come before front(), which is undefined on an empty view. The answer agrees with find on
  // the path above, which finds an empty query at 0.
  if (query.empty()) return true;
  if (query.size() > text.size()) return false;
  const char first = query.front();
  for (std::size_t i = 0; i + query.size() <= text.size(); ++i) {
    if (core::text::ascii_lower(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < query.size() && core::text::ascii_lower(text[i + k]) == query[k]) ++k;
    if (k == query.size()) return true;
  }
  return false;
}

// Live boards in store order, each with its live cards in store order.
template <class Visit>
void walk_live(const BoardStore& store, Visit visit) {
  // Grouping first takes one pass over the cards instead of one per board. The keys and pointers
  // refer into the store, so it must stay unchanged, and the lock held, during the walk.
  std::unordered_map<std::string_view, std::vector<const Card*>> by_board;
  for (const auto& c : store.cards)
    if (c.live()) by_board[c.board_id].push_back(&c);
  for (const auto& b : store.boards) {
    if (!b.live()) continue;
    auto it = by_board.find(b.id);
    // Cards whose board is deleted or absent are never visited, as only live boards are looked up
    // here.
    if (it == by_board.end()) continue;
    std::unordered_map<std::string_view, std::string_view> column_names;
    for (const auto& col : b.columns) column_names[col.id] = col.name;  // a later repeat wins
    auto name_of = [&](const Card& c) {
      auto n = column_names.find(c.column_id);
      // A card on a column its board does not have is still visited, with an empty column name.
      return n == column_names.end() ? std::string() : std::string(n->second);
    };
    for (const Card* c : it->second) visit(b, *c, name_of(*c));
  }
}

}  // namespace

std::string card_snippet_head(std::string_view text) {
  const auto starts = char_starts(text);
  // Exactly 100 characters are returned whole. With 101, the text is cut at the byte where the
  // 101st begins, so no character is split.
  if (starts.size() - 1 <= 100) return std::string(text);
  std::string out(text.substr(0, starts[100]));
  out += kEllipsis;
  return out;
}

// The query must already be lower case, as search_cards passes it, since only the text is lowered
// here.
std::string card_snippet_around_match(std::string_view text, std::string_view query) {
  const std::string lowered = lower(text);
  const std::size_t at = lowered.find(query);
  if (at == std::string::npos) return card_snippet_head(text);
  // Lower-casing can change how many bytes a character takes, so the byte offset is not used on
  // the original text; the match position is carried over as a count of characters.
  const std::size_t k = char_count(std::string_view(lowered).substr(0, at));
  const auto starts = char_starts(text);
  const std::size_t n = starts.size() - 1;
  const std::size_t m = char_count(query);
  // Guards the offset lookups below when the position does not fit the original text.
  if (k >= n) return card_snippet_head(text);
  // Keeps up to 50 characters on each side. In 200 characters with a match of 5 at 80, the range
  // is 30 to 135 and both ends get an ellipsis; a match at 50 starts from 0 without one.
  const std::size_t from = k > 50 ? k - 50 : 0;
  const std::size_t to = std::min(n, k + m + 50);
  std::string out;
  if (k > 50) out += kEllipsis;
  out += text.substr(starts[from], starts[to] - starts[from]);
  if (k + m + 50 < n) out += kEllipsis;
  return out;
}

std::vector<CardDueSummary> get_my_tasks(const BoardsFile& file, std::optional<Clock::time_point> now_arg) {
  // In whole seconds: a due past the clock's range compares without overflow.
  const auto now = std::chrono::floor<std::chrono::seconds>(now_arg.value_or(Clock::now()));
  struct Item {
    CardDueSummary summary;
    std::optional<std::chrono::sys_seconds> due_at;
  };
  std::vector<Item> items;
  {
    auto lock = boards_lock(file);
    const BoardStore& store = lock.boards_store_view();
    walk_live(store, [&](const Board& b, const Card& c, std::string column_name) {
      if (!c.due) return;
      Item item;
      // A due without a readable instant stays in the list but is never overdue.
      item.due_at = notes::due_time_instant(*c.due);
      item.summary = CardDueSummary{c.id,  b.id,  b.name,      c.column_id, std::move(column_name),
                                    c.title, c.due, c.completed, false};
      // Strictly earlier, in whole seconds: a due of 12:00:00 is not overdue at 12:00:00.7 but is
      // at 12:00:01.
      item.summary.overdue = !c.completed && item.due_at && *item.due_at < now;
      items.push_back(std::move(item));
    });
  }
  // Open tasks come before completed ones, then those with an instant before those without, then
  // the earliest, then by title. The stable sort keeps store order for full ties.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    const bool a_done = a.summary.completed.has_value();
    const bool b_done = b.summary.completed.has_value();
    if (a_done != b_done) return !a_done;
    if (a.due_at.has_value() != b.due_at.has_value()) return a.due_at.has_value();
    // The line above has made sure that both or neither have an instant, so testing a is enough to
    // read b.
    if (a.due_at && *a.due_at != *b.due_at) return *a.due_at < *b.due_at;
    return a.summary.title < b.summary.title;
  });
  std::vector<CardDueSummary> out;
  out.reserve(items.size());
  for (auto& i : items) out.push_back(std::move(i.summary));
  return out;
}

std::vector<CardSearchHit> search_cards(const BoardsFile& file, std::string_view query) {
  const std::string q = lower(core::text::trim(query));
  // An empty query would match every card, so a blank one ends here.
  if (q.empty()) return {};
  struct Hit {
    CardSearchHit hit;
    int rank;
  };
  std::vector<Hit> hits;
  {
    auto lock = boards_lock(file);
    const BoardStore& store = lock.boards_store_view();
    walk_live(store, [&](const Board& b, const Card& c, std::string column_name) {
      const bool in_title = contains_lower(c.title, q);
      const bool in_description = contains_lower(c.description, q);
      const Label* label = nullptr;
      for (const auto& l : c.labels) {
        if (contains_lower(l.name, q)) {
          label = &l;
          break;
        }
      }
      const ChecklistItem* item = nullptr;
      for (const auto& i : c.checklist) {
        if (contains_lower(i.text, q)) {
          item = &i;
          break;
        }
      }
      if (!in_title && !in_description && label == nullptr && item == nullptr) return;
      // The snippet shows where the match is: description first, then checklist item, then label.
      // A match in the title alone shows the start of the description.
      std::string snippet = in_description ? card_snippet_around_match(c.description, q)
                            : item != nullptr ? card_snippet_around_match(item->text, q)
                            : label != nullptr ? label->name
                                               : card_snippet_head(c.description);
      hits.push_back(Hit{CardSearchHit{c.id, b.id, b.name, std::move(column_name), c.title, std::move(snippet)},
                         in_title ? 0 : 1});
    });
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.hit.board_name != b.hit.board_name) return a.hit.board_name < b.hit.board_name;
    return a.hit.title < b.hit.title;
  });
  // Cut after the sort, so title matches are the last to be dropped.
  if (hits.size() > kCardSearchLimit) hits.resize(kCardSearchLimit);
  std::vector<CardSearchHit> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(std::move(h.hit));
  return out;
}

std::vector<CardLinkSummary> get_cards_linked_to_note(const BoardsFile& file, std::string_view note_id) {
  // Without this, an empty id would match cards whose link is an empty string.
  if (note_id.empty()) return {};
  std::vector<CardLinkSummary> out;
  auto lock = boards_lock(file);
  const BoardStore& store = lock.boards_store_view();
  walk_live(store, [&](const Board& b, const Card& c, std::string column_name) {
    if (!c.linked_note_id || *c.linked_note_id != note_id) return;
    out.push_back(CardLinkSummary{c.id, b.id, b.name, c.column_id, std::move(column_name), c.title, c.completed});
  });
  return out;
}

std::optional<CardReminderItem> card_reminder_items_next(CardReminderCursor& cursor,
                                                         const std::unordered_set<std::string>& live_boards) {
  if (cursor.cards == nullptr) return std::nullopt;
  while (cursor.next < cursor.cards->size()) {
    // The cursor moves on before the card is tested, so skipped cards are not looked at again and
    // the next call resumes after the one returned. The card list must stay alive and unchanged
    // between calls.
    const Card& c = (*cursor.cards)[cursor.next++];
    if (!c.live() || c.completed || !live_boards.contains(c.board_id)) continue;
    if (!c.due || core::text::is_blank(*c.due)) continue;
    return CardReminderItem{c.id, c.board_id, c.title, *c.due};
  }
  return std::nullopt;
}

core::Status card_mark_lead_fired(const BoardsFile& file, std::string_view card_id, std::uint32_t minutes) {
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  for (auto& c : store.cards) {
    if (c.id != card_id) continue;
    // A mark already present succeeds without a save, as does an unknown card below. A new mark is
    // saved without touching updated_at or the activity.
    if (std::find(c.lead_fired.begin(), c.lead_fired.end(), minutes) != c.lead_fired.end()) return {};
    c.lead_fired.push_back(minutes);
    return lock.boards_store_save(store);
  }
  return {};
}

}  // namespace quelby::boards
