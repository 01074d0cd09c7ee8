/*
 * Finds the notes and cards whose reminder, due date or lead time has come, has each one delivered
 * and records it as fired, so that later passes skip it. Each step copies the matching items out
 * of the store, notifies without holding the board lock, then marks the item by its id. When
 * notify returns false the item stays unmarked and the next pass can find it again. The card steps
 * share one loaded store in PassContext until a mark makes it stale.
 */
#include "boards/reminder_scheduler.h"

#include <algorithm>
#include <unordered_map>

#include "boards/boards_store.h"
#include "boards/card_queries.h"
#include "core/log.h"
#include "core/text.h"
#include "notes/store/note_due.h"
#include "notifications/notification_i18n.h"
#include "notifications/notifications_state.h"
#include "settings/settings_state.h"

namespace quelby::boards {
namespace {

constexpr std::string_view kReminderSchedulerLog = "quelby";

using SysTime = std::chrono::system_clock::time_point;

// A time before 1970 becomes 0, since a negative count cast to unsigned would turn into a huge
// time and make each due look past.
std::uint64_t whole_secs(SysTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t m) {
  return std::find(list.begin(), list.end(), m) != list.end();
}

// The leads still to fire, in list order: not 0, not fired, each once.
std::vector<std::uint32_t> open_leads(const std::vector<std::uint32_t>& leads, const std::vector<std::uint32_t>& fired) {
  // Leads 60, 0, 60, 10 with 10 already fired give just 60. The repeat has to go because marks are
  // written after collecting: both copies would be delivered in one pass.
  std::vector<std::uint32_t> out;
  for (auto m : leads) {
    if (m != 0 && !contains(fired, m) && !contains(out, m)) out.push_back(m);
  }
  return out;
}

void warn_mark(std::string_view prefix, std::string_view id, const core::Error& e) {
  core::log::warn(kReminderSchedulerLog, "{}{}: {}", prefix, id, e.message);
}

struct PassContext {
  const ReminderSettings& settings;
  const notes::NotesFile& notes;
  const BoardsFile& board_file;
  const notifications::NotificationTexts& texts;
  std::function<SysTime()> now;
  const std::function<bool(const ReminderNotice&)>& notify;
  // The board store of the last card pass and its open cards (board and
  // card indexes, board by board in store order); dropped once a pass marks.
  struct Cards {
    BoardStore store;
    // Positions in the store beside them and in no other: a freshly loaded store may have its
    // boards and cards elsewhere.
    std::vector<std::pair<std::size_t, std::size_t>> open;
  };
  std::optional<Cards> boards;
};

// Changes the first note with the id when `change` says so. A fired flag is
// this computer's delivery state, no change for the notes sync to carry.
void mark_note(const PassContext& p, const std::string& id, std::string_view warning,
               const std::function<bool(notes::Note&)>& change) {
  // The note is looked up again by id, as it may have been edited or removed during delivery.
  // False reports that nothing was changed.
  auto st = p.notes.update([&](notes::NotesStore& store) -> core::Result<bool> {
    for (auto& n : store.notes) {
      if (n.id == id) return change(n);
    }
    return false;
  }, notes::NotesFile::Tell::Nobody);
  if (!st) warn_mark(warning, id, st.error());
}

// ---- notes

using NoteSelect = std::optional<notes::NoteDueItem> (*)(notes::NoteDueCursor&);

// Serves both note moments: select yields the matching notes one by one, and fired names the flag
// to set after delivery.
void note_moment_pass(PassContext& p, NoteSelect select, bool notes::Note::*fired, std::string_view warning,
                      const std::function<ReminderNotice(const notes::NoteDueItem&)>& make) {
  std::vector<notes::NoteDueItem> items;
  const std::uint64_t now = whole_secs(p.now());
  p.notes.read([&](const notes::NotesStore& store) {
    // The cursor points into the store, so it is used up inside the read and the items leave as
    // values.
    notes::NoteDueCursor cursor{&store.notes, now, 0};
    while (auto item = select(cursor)) items.push_back(std::move(*item));
  });
  for (const auto& item : items) {
    if (!p.notify(make(item))) continue;
    mark_note(p, item.id, warning, [fired](notes::Note& n) {
      if (n.*fired) return false;
      n.*fired = true;
      return true;
    });
  }
}

void note_lead_pass(PassContext& p) {
  // One item per reached lead, so a note with two leads reached at once gets two notices and two
  // marks.
  struct Item {
    std::string id, title;
    std::uint32_t minutes;
  };
  std::vector<Item> items;
  const std::uint64_t now = whole_secs(p.now());
  p.notes.read([&](const notes::NotesStore& store) {
    for (const auto& n : store.notes) {
      if (n.deleted_at || n.todo_completed || !n.todo_due || core::text::is_blank(*n.todo_due)) continue;
      const std::uint64_t due = notes::note_due_secs(*n.todo_due);
      // A note's own list replaces the defaults instead of adding to them, so an empty list of its
      // own means no lead alerts.
      const auto& leads = n.lead_times ? *n.lead_times : p.settings.default_leads;
      for (auto m : due_leads(due, now, leads, n.lead_fired)) items.push_back({n.id, n.title, m});
    }
  });
  for (const auto& item : items) {
    const std::string human = lead_time_unit_text(p.texts, item.minutes);
    if (!p.notify(note_lead_notice(item.id, item.title, item.minutes, human))) continue;
    mark_note(p, item.id, "[reminder] failed to mark note lead fired for ", [&item](notes::Note& n) {
      if (contains(n.lead_fired, item.minutes)) return false;
      n.lead_fired.push_back(item.minutes);
      return true;
    });
  }
}

// ---- cards

struct CardItem {
  // Copies, because marking drops the cached store while the delivery loop is still running.
  std::string card_id, board_id, board_name, title;
  std::uint32_t minutes = 0;
};

std::optional<std::chrono::sys_seconds> card_moment(const std::optional<std::string>& text) {
  if (!text || core::text::is_blank(*text)) return std::nullopt;
  return notes::due_time_instant(*text);
}

// Every open, live card of a live board, board by board in store order.
std::vector<std::pair<std::size_t, std::size_t>> open_cards(const BoardStore& store) {
  // Grouping takes one walk over the cards instead of one per board. With boards A and B and cards
  // belonging to B, A, B, the result is (0,1), (1,0), (1,2). A card whose board id matches no
  // board is left out.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_board;
  for (std::size_t i = 0; i < store.cards.size(); ++i) by_board[store.cards[i].board_id].push_back(i);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t b = 0; b < store.boards.size(); ++b) {
    if (store.boards[b].deleted_at) continue;
    auto it = by_board.find(store.boards[b].id);
    if (it == by_board.end()) continue;
    for (std::size_t i : it->second) {
      const Card& c = store.cards[i];
      if (!c.deleted_at && !c.completed) out.emplace_back(b, i);
    }
  }
  return out;
}

template <class Visit>
void walk_cards(const PassContext::Cards& cards, Visit visit) {
  for (auto [b, i] : cards.open) visit(cards.store.boards[b], cards.store.cards[i]);
}

// Called with the board lock held. When nothing gets marked, the three card steps of a pass share
// one load.
const PassContext::Cards& card_store(PassContext& p, BoardsLock& lock) {
  if (!p.boards) {
    BoardStore store = lock.boards_store_load();
    auto open = open_cards(store);
    p.boards = PassContext::Cards{std::move(store), std::move(open)};
  }
  return *p.boards;
}

void mark_card(PassContext& p, const std::string& card_id, std::string_view warning,
               const std::function<bool(Card&)>& change) {
  p.boards.reset();
  auto lock = boards_lock(p.board_file);
  // Loaded afresh under the lock: saving the cached copy would overwrite changes made to the store
  // during delivery.
  BoardStore store = lock.boards_store_load();
  auto it = std::find_if(store.cards.begin(), store.cards.end(), [&](const Card& c) { return c.id == card_id; });
  if (it == store.cards.end() || !change(*it)) return;
  if (auto st = lock.boards_store_save(store); !st) warn_mark(warning, card_id, st.error());
}

void card_moment_pass(PassContext& p, bool Card::*fired, std::optional<std::string> Card::*moment,
                      std::string_view warning,
                      ReminderNotice (*make)(std::string_view, std::string_view, std::string_view, std::string_view)) {
  std::vector<CardItem> items;
  {
    // The block ends before delivery, so the lock is free again when mark_card takes it.
    auto lock = boards_lock(p.board_file);
    const PassContext::Cards& store = card_store(p, lock);
    // In whole seconds: a due past the clock's range compares without overflow.
    const auto now = std::chrono::floor<std::chrono::seconds>(p.now());
    walk_cards(store, [&](const Board& b, const Card& c) {
      if (c.*fired) return;
      auto at = card_moment(c.*moment);
      // There is no limit on age, so a moment that passed while the program was not running is
      // still delivered.
      if (at && *at <= now) items.push_back({c.id, b.id, b.name, c.title, 0});
    });
  }
  for (const auto& item : items) {
    if (!p.notify(make(item.card_id, item.board_id, item.board_name, item.title))) continue;
    mark_card(p, item.card_id, warning, [fired](Card& c) {
      if (c.*fired) return false;
      c.*fired = true;
      return true;
    });
  }
}

void card_lead_pass(PassContext& p) {
  std::vector<CardItem> items;
  {
    auto lock = boards_lock(p.board_file);
    const PassContext::Cards& store = card_store(p, lock);
    const auto now = std::chrono::floor<std::chrono::seconds>(p.now());
    walk_cards(store, [&](const Board& b, const Card& c) {
      auto due = card_moment(c.due);
      // From the due time on no lead fires; card_moment_pass covers the due itself.
      if (!due || *due <= now) return;
      const auto& leads = c.lead_times ? *c.lead_times : p.settings.default_leads;
      for (auto m : open_leads(leads, c.lead_fired)) {
        // With a due of 12:00 and a lead of 60, this holds from 11:00 on, and the check above ends
        // it at 12:00.
        if (now >= *due - std::chrono::minutes(m)) items.push_back({c.id, b.id, b.name, c.title, m});
      }
    });
  }
  for (const auto& item : items) {
    const std::string human = lead_time_unit_text(p.texts, item.minutes);
    if (!p.notify(card_lead_notice(item.card_id, item.board_id, item.board_name, item.title, item.minutes, human)))
      continue;
    // The call below changes the stored cards without touching the cached copy, which is therefore
    // dropped as in mark_card.
    p.boards.reset();
    if (auto st = card_mark_lead_fired(p.board_file, item.card_id, item.minutes); !st) {
      warn_mark("[reminder] failed to mark card lead fired for ", item.card_id, st.error());
    }
  }
}

}  // namespace

// A lead is open from its start until just before the due. With due 10000 and now 7000, lead 60
// starts at 6400 and is returned, while lead 30 starts at 8200 and is not.
std::vector<std::uint32_t> due_leads(std::uint64_t due, std::uint64_t now, const std::vector<std::uint32_t>& leads,
                                     const std::vector<std::uint32_t>& fired) {
  std::vector<std::uint32_t> out;
  if (due <= now) return out;
  for (auto m : open_leads(leads, fired)) {
    // Widened before multiplying, as a large lead times 60 can exceed 32 bits.
    const std::uint64_t span = std::uint64_t{m} * 60;
    // Held at 0 where the unsigned subtraction would wrap: due 3000 with a span of 3600 starts at
    // 0.
    const std::uint64_t start = due > span ? due - span : 0;
    if (now >= start) out.push_back(m);
  }
  return out;
}

void reminder_scheduler_pass(const BoardsFile& boards, const ReminderSettings& settings,
                             const ReminderPassOptions& options) {
  if (!settings.enabled) return;
  const notes::NotesFile file = options.notes ? *options.notes : notes::notes_file();
  const notifications::NotificationTexts builtin;
  // With no notify function nothing is delivered, and returning false keeps the items unmarked.
  const auto no_notify = [](const ReminderNotice&) { return false; };
  // A named local because PassContext keeps just a reference to it.
  const std::function<bool(const ReminderNotice&)> notify =
      options.notify ? options.notify : std::function<bool(const ReminderNotice&)>(no_notify);
  PassContext p{settings,
                file,
                boards,
                options.texts ? *options.texts : builtin,
                options.now ? options.now : [] { return std::chrono::system_clock::now(); },
                notify,
                std::nullopt};

  note_moment_pass(p, notes::note_reminder_due, &notes::Note::reminder_fired,
                   "[reminder] failed to mark reminder fired for ",
                   [](const notes::NoteDueItem& i) { return note_reminder_notice(i.id, i.title, i.todo_due); });
  note_moment_pass(p, notes::note_todo_due, &notes::Note::todo_due_fired,
                   "[reminder] failed to mark todo_due fired for ", [](const notes::NoteDueItem& i) {
                     return note_due_notice(i.id, i.title, i.todo_due.value_or(""));
                   });
  // Here reminder_fired is the flag of the due date; a card's reminder time has its own flag,
  // reminder_at_fired.
  card_moment_pass(p, &Card::reminder_fired, &Card::due, "[reminder] failed to mark card reminder fired for ",
                   card_due_notice);
  card_moment_pass(p, &Card::reminder_at_fired, &Card::reminder_at,
                   "[reminder] failed to mark card reminder_at fired for ", card_reminder_notice);
  note_lead_pass(p);
  card_lead_pass(p);
}

void reminder_scheduler_loop(const host::AppHandle& app, const BoardsFile& boards, std::stop_token stop,
                             const ReminderLoopOptions& options) {
  const core::SleepOrStop sleep = options.sleep ? options.sleep : core::SleepOrStop(core::sleep_or_stop);
  for (;;) {
    // Sleeping first puts the first pass one period after the start. A false result is the loop's
    // one exit.
    if (!sleep(options.period, stop)) return;
    ReminderSettings settings;
    // Read anew each round, so a changed setting counts from the next pass on.
    if (auto state = app.state<settings::SettingsState>()) settings = boards_options_from_settings(*state).reminders;
    if (!settings.enabled) continue;
    auto notifications_state = app.state<notifications::NotificationsState>();
    ReminderPassOptions pass;
    // Points into notifications_state, which stays in scope until the pass is over; null selects
    // the built-in texts.
    pass.texts = notifications_state ? &notifications_state->texts : nullptr;
    pass.now = options.now;
    pass.notify = [&app](const ReminderNotice& notice) { return notify_reminder(app, notice); };
    reminder_scheduler_pass(boards, settings, pass);
  }
}

}  // namespace quelby::boards
