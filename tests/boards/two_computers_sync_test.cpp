// Two computers of one account (two configuration folders) on one fake cloud
// that keeps its rows: seeded random sequences of changes to notes,
// notebooks, boards, cards and dictation history, with syncs at random
// points, then syncs until nothing moves. Both must end holding the same,
// the cloud too, and each item as its last change left it: a change made
// after the computer saw a deletion stands, a deletion made last is never
// live again. Changes made in one second on both computers may end either way.
// Then the same with the computers' clocks off (one ahead, one behind, one
// put right halfway): a change made after the computer saw another must win
// over it whatever the clocks say; changes neither computer saw of the
// other's may end either way.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boards/board_ops.h"
#include "boards/boards_cloud_sync.h"
#include "boards/boards_store.h"
#include "boards/card_ops.h"
#include "fakes/fake_cloud.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_store.h"
#include "notes/sync/notes_cloud_sync.h"
#include "notes/sync/transcriptions_cloud_sync.h"
#include "settings/history_store.h"
#include "support/sync_oracle.h"
#include "support/test_support.h"

namespace quelby::boards {
namespace {

namespace fs = std::filesystem;
using SimClock = std::shared_ptr<std::atomic<std::int64_t>>;

// Together with the next constant this gives 300 sequences: block 0 runs seeds 1 to 50, block 5
// runs seeds 251 to 300.
constexpr unsigned kBlocks = 6;
constexpr unsigned kSequencesPerBlock = 50;
// Turns of the main loop in run(). About a quarter of them are syncs, so a sequence makes fewer
// changes than this.
constexpr int kOpsPerSequence = 28;
// Below the deletion guards' floor of ten: they never trip here.
constexpr std::size_t kMaxPerKind = 9;

// The shared clock counts whole seconds. The offset shifts one reader only, so with -3600 a
// computer reads an hour earlier than the cloud does from the same counter.
std::chrono::system_clock::time_point sim_time(const SimClock& clock, std::int64_t offset = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load() + offset));
}

// How far a computer's clock is off the cloud's, in seconds: before and
// after the sequence's halfway point.
struct ClockOff {
  // Positive is ahead, negative behind: {3600, 0} starts an hour ahead and reads right from the
  // halfway point on.
  std::int64_t before = 0;
  std::int64_t after = 0;
};

// What a user sees of each live item ("note:<id>" -> its state).
using View = std::map<std::string, std::string>;

// One simulated computer: its own folders, stores, clock offset and sync cursors. Both computers
// live in one process, and part of what they use is process-wide (an environment variable and the
// boards clock), so use() has to switch to a computer before work is done on it.
struct ConvComputer {
  ConvComputer(const fs::path& root, const SimClock& clock)
      : root(root),
        clock(clock),
        file(root / "config" / "notes.json",
             notes::NotesFileOptions{[clock, off = off] { return sim_time(clock, off->load()); }}),
        boards(root / "boards" / "boards.json", BoardsFileOptions{file}) {
    // The file objects above are built from paths alone; the folders have to exist before the
    // first change or sync writes into them.
    fs::create_directories(root / "config");
    fs::create_directories(root / "boards");
  }
  fs::path config() const { return root / "config"; }
  // The folder and this computer's clock (the boards read one clock).
  void use() const {
    ::setenv("QUELBY_CONFIG_DIR", config().c_str(), 1);
    // The closure holds shared pointers, so a later change of the offset is seen at once, without
    // setting the clock again.
    boards_set_clock([clock = clock, off = off] { return sim_time(clock, off->load()); });
  }
  std::int64_t now() const { return clock->load() + off->load(); }
  View view() const {
    // Has a lasting effect: after view() the process is switched to this computer. Whoever looks
    // at the other one must call use() again before changing anything here.
    use();
    View out;
    const notes::NotesStore store = file.load();
    // The notebook id goes last because check() splits the text at its last bar to find it, as in
    // "n3|body 3|default".
    for (const auto& n : store.notes)
      if (n.live()) out["note:" + n.id] = n.title + "|" + n.content + "|" + n.notebook_id;
    for (const auto& b : store.notebooks)
      if (b.live()) out["notebook:" + b.id] = b.name;
    // The lock is held while the boards are loaded and until view() returns, so a caller must not
    // hold it already.
    auto lock = boards_lock(boards);
    const BoardStore store_boards = lock.boards_store_load();
    for (const auto& b : store_boards.boards)
      if (b.live()) out["board:" + b.id] = b.name;
    // The place within the column is not part of the state, so a move inside one column neither
    // counts as a change nor is compared at the end.
    for (const auto& c : store_boards.cards)
      if (c.live()) out["card:" + c.id] = c.title + "|" + c.column_id;
    // Deleted entries stay in the list with deleted_at set, so they have to be skipped here as the
    // other kinds are through live().
    for (const auto& e : settings::history_store_load(config()))
      if (!e.deleted_at) out["history:" + e.id] = e.raw_text;
    return out;
  }

  fs::path root;
  SimClock clock;
  // Must stay declared before `file`: members are built in the order of declaration, and the clock
  // given to `file` copies this pointer. It is shared, so set_clocks() can move the clock after
  // the stores were built.
  std::shared_ptr<std::atomic<std::int64_t>> off = std::make_shared<std::atomic<std::int64_t>>(0);
  // Must come before `boards`, whose options are made from it.
  notes::NotesFile file;
  BoardsFile boards;
  // Empty until the first sync. Each sync hands them in and takes back new ones, so the next sync
  // goes on from there.
  std::string notes_cursor, boards_cursor, history_cursor;
  // Ascending, since the step counter only grows; seen() works from these lists.
  std::vector<int> synced_at;  // steps of its syncs
};

// One change as the computer that made it saw the item afterwards (no
// state: not live).
struct ConvChange {
  // Place in the one order of events both computers share. It tells what came first even where the
  // times are equal or a clock is off.
  int step = 0;
  // Seconds of the cloud's clock, without the computer's own offset.
  std::int64_t time = 0;
  int computer = 0;
  std::optional<std::string> state;
};

// One seeded run. run() makes the board, mixes random changes with syncs, then syncs until quiet
// and calls check(). Around each change record() compares the computer's view before and after and
// files the differences in changes_; what a sync brings in is not recorded. check() then works out
// from changes_ and the syncs' steps which end states each item may have.
class ConvSequence {
public:
  // `clocks`: how far each computer's clock is off; none: right, and the
  // stricter check of changes in one second applies.
  ConvSequence(unsigned seed, test::FakeCloud& cloud, SimClock clock, const fs::path& root,
               std::optional<std::array<ClockOff, 2>> clocks = std::nullopt)
      : seed_(seed), rng_(seed), cloud_(cloud), clock_(std::move(clock)), account_("s" + std::to_string(seed) + "@example.com"),
        token_("tok-" + std::to_string(seed)), to_{*core::HttpClient::create(), cloud_.base_url(), token_},
        clocks_(clocks) {
    // Each seed has its own account and token, so sequences that share one fake cloud never see
    // each other's rows.
    cloud_.add_session(account_, token_);
    // Takes clock_, not the parameter of nearly the same name: that one was moved from in the
    // initialiser list and is empty by now.
    computers_.emplace_back(root / "a", clock_);
    computers_.emplace_back(root / "b", clock_);
    set_clocks(false);
  }

  // Empty when the sequence ended as it must, else what went wrong.
  std::string run() {
    // The board is made on A alone, before any sync. Its column ids are kept for both computers,
    // because the board reaches B by sync under the same ids.
    computers_[0].use();
    auto board = create_board(computers_[0].boards, "Plan");
    if (!board) return "create_board: " + board.error().message;
    board_id_ = board->id;
    for (const auto& c : board->columns) columns_.push_back(c.id);
    // What A holds at the start is filed as A's own change, compared with an empty view, so these
    // items too have a history to check against.
    record(0, {}, computers_[0].view());
    // A goes first so that its board is in the cloud when B syncs; from then on either computer
    // can be drawn for a card change.
    for (int c : {0, 1})
      if (auto st = sync(c); !st.empty()) return st;
    for (int i = 0; i < kOpsPerSequence; ++i) {
      // With 28 turns the clocks switch before turn 14, in the middle of whatever is still
      // unsynced.
      if (i == kOpsPerSequence / 2) set_clocks(true);
      const int who = static_cast<int>(rng_() % 2);
      if (rng_() % 4 == 0) {
        if (auto st = sync(who); !st.empty()) return st;
        // sync() has already counted the step, so the rest of the turn is skipped.
        continue;
      }
      // One change in four keeps the clock where it stands. That is how two changes, on one
      // computer or on both, come to share a second.
      if (rng_() % 4 != 0) clock_->fetch_add(1);
      ConvComputer& c = computers_[who];
      const View before = c.view();
      c.use();
      std::string what = change(who, before);
      log_ << "step " << step_ << " t" << clock_->load() << " " << (who ? "B" : "A") << ": " << what << "\n";
      // The difference of the views decides what is filed, not the answer of change(). One change
      // may alter several items, and each then gets an entry with the same step; a change that
      // failed without effect leaves none.
      record(who, before, c.view());
      ++step_;
    }
    // Ten rounds of A then B at most. The last round is one in which nothing moved and the cloud
    // kept its rows, so check() looks at a settled state.
    for (int round = 0;; ++round) {
      if (round == 10) return "still syncing after 10 rounds";
      // The counts leave out the deletions a cycle sends: a round that only
      // sent one still changed the cloud, and the other computer has yet to
      // pull it.
      const View cloud_before = cloud_view();
      std::uint64_t moved = 0;
      for (int c : {0, 1})
        if (auto st = sync(c, &moved); !st.empty()) return st;
      if (moved == 0 && cloud_view() == cloud_before) break;
    }
    return check();
  }
  std::string log() const { return log_.str(); }

private:
  // Writes into the shared offsets, so the stores and the boards clock read the new time from the
  // next call on. Without clocks_ the offsets keep their initial zero.
  void set_clocks(bool after) {
    if (!clocks_) return;
    for (std::size_t i = 0; i < 2; ++i) computers_[i].off->store(after ? (*clocks_)[i].after : (*clocks_)[i].before);
    log_ << "clocks off by " << computers_[0].off->load() << " and " << computers_[1].off->load() << "\n";
  }

  std::string sync(int who, std::uint64_t* moved = nullptr) {
    // A sync gets a second of its own, later than the changes before it.
    clock_->fetch_add(1);
    ConvComputer& c = computers_[who];
    c.use();
    const notes::CloudSyncEndpoint& to = to_;
    auto n = notes::notes_cloud_sync(c.file, to, c.notes_cursor);
    if (!n) return "notes sync: " + n.error().message;
    auto b = boards_cloud_sync(c.boards, to, c.boards_cursor);
    if (!b) return "boards sync: " + b.error().message;
    auto h = notes::transcriptions_cloud_sync(c.config(), to, c.history_cursor);
    if (!h) return "history sync: " + h.error().message;
    // kMaxPerKind should keep the guards quiet, so a trip ends the sequence as a fault although
    // the three calls themselves succeeded.
    if (!n->guard_trips.empty() || !b->guard_trips.empty()) return "a deletion guard tripped";
    // The cursors move on only once all three syncs have succeeded; a failure returns above and
    // ends the sequence.
    c.notes_cursor = n->cursor;
    c.boards_cursor = b->cursor;
    c.history_cursor = h->cursor;
    // Filed under the step before it is counted up, so a change made earlier has a lower number
    // and a later one a higher.
    c.synced_at.push_back(step_);
    log_ << "step " << step_ << " t" << clock_->load() << " " << (who ? "B" : "A") << " syncs\n";
    ++step_;
    // Counted only in the closing rounds; the syncs between changes pass no counter.
    if (moved) {
      *moved += n->notes_pulled + n->notes_pushed + n->notebooks_pulled + n->notebooks_pushed + b->boards_pulled +
                b->boards_pushed + b->cards_pulled + b->cards_pushed + h->pulled + h->pushed;
    }
    return {};
  }

  template <class T>
  T pick(const std::vector<T>& from) {
    // The list must not be empty, or the remainder would divide by zero. Callers test their id
    // lists first; columns_ relies on the new board having columns.
    return from[rng_() % from.size()];
  }
  std::vector<std::string> ids(const View& view, const std::string& kind) const {
    std::vector<std::string> out;
    // The colon is part of the match, which keeps "note" from also taking "notebook:" keys. For
    // "note:abc" the first five characters are cut and "abc" is left.
    for (const auto& [key, state] : view)
      if (key.starts_with(kind + ":")) out.push_back(key.substr(kind.size() + 1));
    return out;
  }
  std::vector<std::string> trashed(const ConvComputer& c) const {
    std::vector<std::string> out;
    // Reads the file rather than the view, since the view leaves out whatever is not live.
    for (const auto& n : c.file.load().notes)
      if (!n.live()) out.push_back(n.id);
    return out;
  }
  bool room(const std::string& kind) {
    // Counts what both computers ever made of a kind, not what is live: deleting does not make
    // room again. The ninth creation is the last.
    if (made_[kind] >= kMaxPerKind) return false;
    ++made_[kind];
    return true;
  }

  // One random change on computer `who`; answers what it did.
  std::string change(int who, const View& view) {
    ConvComputer& c = computers_[who];
    // The step makes each written text unique within the sequence: an edit at step 12 writes "edit
    // 12". The end state therefore shows which change won.
    const std::string tag = std::to_string(step_);
    const auto notes = ids(view, "note");
    auto books = ids(view, "notebook");
    // Notes may be put into "default", but it is taken out of own_books below, so it is never
    // renamed or deleted; "unfiled" is not used as a target at all.
    std::erase(books, "unfiled");
    auto own_books = books;
    std::erase(own_books, "default");
    const auto cards = ids(view, "card");
    const auto entries = ids(view, "history");
    // Creating and editing notes take two of the 17 numbers each and so come up twice as often as
    // the others. A case with nothing to work on answers "-" and still uses up a step. Failures
    // are only logged: the view afterwards says what became of the item.
    switch (rng_() % 17) {
      case 0:
      case 1:
        if (room("note")) {
          const std::string book = books.empty() || rng_() % 2 ? std::string("default") : pick(books);
          auto made = notes::notes_create_note(c.file, book, "n" + tag, "body " + tag, notes::NoteSource::Manual, {});
          return made ? "create note " + made->id + " in " + book : "create note failed";
        }
        return "-";
      case 2:
      case 3:
        if (!notes.empty()) {
          const std::string id = pick(notes);
          // An edit changes either the title (one in three) or the content, and leaves the other
          // field alone.
          const bool title = rng_() % 3 == 0;
          auto done = notes::notes_update_note(c.file, id, title ? std::optional<std::string>("t" + tag) : std::nullopt,
                                               title ? std::nullopt : std::optional<std::string>("edit " + tag),
                                               std::nullopt,
                                               notes::RevisionSource::of(notes::RevisionSource::Kind::UserEdit));
          return (done ? "edit note " : "edit failed ") + id;
        }
        return "-";
      case 4:
        if (!notes.empty() && !books.empty()) {
          const std::string id = pick(notes), book = pick(books);
          auto done = notes::notes_move_note(c.file, id, book);
          if (done) touched_ = "note:" + id;  // a new version even where it already was
          return (done ? "move note " : "move failed ") + id + " to " + book;
        }
        return "-";
      case 5:
        if (!notes.empty()) {
          const std::string id = pick(notes);
          return (notes::notes_delete_note(c.file, id) ? "trash note " : "trash failed ") + id;
        }
        return "-";
      case 6: {
        const auto bin = trashed(c);
        if (bin.empty()) return "-";
        const std::string id = pick(bin);
        return (notes::notes_restore_note(c.file, id) ? "restore note " : "restore failed ") + id;
      }
      case 7:
        return notes::notes_empty_trash(c.file) ? "empty trash" : "empty trash failed";
      case 8: {
        // Purging draws from the trash and from the live notes alike, so a note can also go
        // without having been in the trash.
        auto all = trashed(c);
        all.insert(all.end(), notes.begin(), notes.end());
        if (all.empty()) return "-";
        const std::string id = pick(all);
        return (notes::notes_purge_note(c.file, id) ? "purge note " : "purge failed ") + id;
      }
      case 9:
        if (room("notebook")) {
          auto made = notes::notes_create_notebook(c.file, "book " + tag);
          return made ? "create notebook " + made->id : "create notebook failed";
        }
        return "-";
      case 10:
        if (!own_books.empty()) {
          const std::string id = pick(own_books);
          return (notes::notes_rename_notebook(c.file, id, "book " + tag) ? "rename notebook " : "rename failed ") + id;
        }
        return "-";
      case 11:
        if (!own_books.empty()) {
          const std::string id = pick(own_books);
          return (notes::notes_delete_notebook(c.file, id) ? "delete notebook " : "delete notebook failed ") + id;
        }
        return "-";
      case 12:
        if (room("card")) {
          auto made = create_card(c.boards, board_id_, pick(columns_), "card " + tag);
          return made ? "create card " + made->id : "create card failed: " + made.error().message;
        }
        return "-";
      case 13:
        if (!cards.empty()) {
          const std::string id = pick(cards);
          if (rng_() % 2)
            return (update_card(c.boards, id, "card " + tag, std::nullopt) ? "rename card " : "rename failed ") + id;
          // Positions 1 to 5 in a random column, which may be the one the card is already in.
          return (move_card(c.boards, id, pick(columns_), static_cast<double>(rng_() % 5 + 1)) ? "move card "
                                                                                               : "move failed ") +
                 id;
        }
        return "-";
      case 14:
        if (!cards.empty()) {
          const std::string id = pick(cards);
          return (delete_card(c.boards, id) ? "delete card " : "delete card failed ") + id;
        }
        // The board is renamed only when this computer has no card left to delete.
        if (view.contains("board:" + board_id_)) {
          return rename_board(c.boards, board_id_, "Plan " + tag) ? "rename board" : "rename board failed";
        }
        return "-";
      case 15:
        if (room("history")) {
          // The test chooses this id itself; seed and step make it unique, as "h7-12" for seed 7
          // at step 12.
          const std::string id = "h" + std::to_string(seed_) + "-" + tag;
          auto st = settings::history_store_update(c.config(), [&](std::vector<settings::HistoryEntry>& list) {
            settings::HistoryEntry e;
            e.id = id;
            // The computer's own time, offset included, as a dictation on a computer with a wrong
            // clock would carry it.
            e.timestamp = std::to_string(c.now());
            e.raw_text = e.processed_text = "said " + tag;
            e.mode = "dictation";
            e.model_name = "whisper";
            e.language = "en";
            list.push_back(std::move(e));
            return core::Status{};
          });
          return (st ? "dictate " : "dictate failed ") + id;
        }
        return "-";
      // Reached for 16 alone, as the cases above cover 0 to 15.
      default:
        if (!entries.empty()) {
          const std::string id = pick(entries);
          auto gone = settings::history_remove_entries(c.config(),
                                                       [&](const settings::HistoryEntry& e) { return e.id == id; });
          return (gone ? "delete entry " : "delete entry failed ") + id;
        }
        return "-";
    }
  }

  void record(int who, const View& before, const View& after) {
    const auto note = [&](const std::string& key, std::optional<std::string> state) {
      changes_[key].push_back(ConvChange{step_, clock_->load(), who, std::move(state)});
    };
    for (const auto& [key, state] : after) {
      // The last condition catches a change that leaves the shown text equal, such as moving a
      // note to the notebook it is already in. Without it the check would take an older change for
      // the last one.
      auto it = before.find(key);
      if (it == before.end() || it->second != state || key == touched_) note(key, state);
    }
    touched_.clear();
    // What was live before and is missing now is filed as a change without a state.
    for (const auto& [key, state] : before)
      if (!after.contains(key)) note(key, std::nullopt);
  }

  // Whether computer `who` had synced after the deleting computer synced
  // past `deletion`, before `step`.
  bool seen(const ConvChange& deletion, int who, int step) const {
    // Goes by steps, not times, so wrong clocks cannot mislead it. If A changes at step 4 and
    // syncs at 6, and B syncs at 7, a change B makes at step 9 was made knowing A's; with B's only
    // sync at step 5 it was not.
    return test::change_seen(deletion.computer, deletion.step, who, step, computers_[deletion.computer].synced_at,
                             computers_[who].synced_at);
  }

  // Collects all faults into one text instead of stopping at the first: differences between the
  // computers, between the cloud and A, and items whose end state none of their changes explains.
  std::string check() {
    const View a = computers_[0].view(), b = computers_[1].view();
    std::ostringstream out;
    if (a != b) out << "the computers differ:\n" << describe(a, b);
    const View cloud = cloud_view();
    if (cloud != a) out << "the cloud differs from A:\n" << describe(cloud, a);
    for (const auto& [key, list] : changes_) {
      // The list is in step order and the clock never goes back, so the last entry has the latest
      // time.
      const std::int64_t last = list.back().time;
      std::vector<std::optional<std::string>> allowed;
      if (clocks_) {
        // With wrong clocks, the times say little, so what counts is knowledge: the second
        // function tells whether the computer that made y had seen x by then.
        allowed = test::unovertaken_states(
            list, [](const ConvChange& c) { return c.state; },
            [&](const ConvChange& x, const ConvChange& y) { return seen(x, y.computer, y.step); });
      }
      for (int who : {0, 1}) {
        if (clocks_) break;
        // Each computer's last change within the final second is allowed. If A edits at second 104
        // and B at 105, only B's state may stand; if both edit at 105, either may.
        const ConvChange* final_change = nullptr;
        for (const auto& ch : list)
          if (ch.computer == who && ch.time == last) final_change = &ch;
        if (!final_change) continue;
        allowed.push_back(final_change->state);
        // If the final change was a deletion, its empty state is already allowed and nothing more
        // is added.
        if (!final_change->state) continue;
        for (const auto& ch : list) {
          // The final change left the item live, but its computer had not seen an earlier
          // deletion, so the deletion may stand as well. One unseen deletion is enough to allow
          // that.
          if (!ch.state && ch.step < final_change->step && !seen(ch, who, final_change->step)) {
            allowed.push_back(std::nullopt);
            break;
          }
        }
      }
      // A note left in a notebook deleted elsewhere meanwhile lives on in "default".
      if (key.starts_with("note:")) {
        // The count is taken before the loop because the body appends to the same list; the added
        // states need no second look.
        for (std::size_t i = 0, n = allowed.size(); i < n; ++i) {
          if (!allowed[i]) continue;
          const auto bar = allowed[i]->rfind('|');
          const std::string book = allowed[i]->substr(bar + 1);
          // For "t9|edit 4|x" with notebook x no longer live, "t9|edit 4|default" is allowed too.
          if (book != "default" && !a.contains("notebook:" + book))
            allowed.push_back(allowed[i]->substr(0, bar + 1) + "default");
        }
      }
      auto held = a.find(key);
      const std::optional<std::string> actual =
          held == a.end() ? std::nullopt : std::optional<std::string>(held->second);
      // In the stricter check the list holds at least one state, since the computer that made the
      // last change always finds its final one; front() below depends on that.
      if (std::find(allowed.begin(), allowed.end(), actual) == allowed.end()) {
        out << key << " ends as " << actual.value_or("(not live)") << ", its last change left "
            << allowed.front().value_or("(not live)") << "\n";
      }
    }
    return out.str();
  }

  // Builds the same keys and texts as ConvComputer::view(), so the two compare with a plain ==. A
  // field added to one has to be added to the other.
  View cloud_view() const {
    View out;
    const auto rows = [&](const std::string& kind, const std::string& prefix, auto&& state) {
      for (const auto& text : cloud_.kept_rows(account_, kind)) {
        const auto row = nlohmann::json::parse(text);
        // A missing deleted_at and a null one both mean the row is live.
        if (!row.value("deleted_at", nlohmann::json()).is_null()) continue;
        out[prefix + row.at("client_id").get<std::string>()] = state(row);
      }
    };
    const auto str = [](const nlohmann::json& row, const char* key) {
      // A note's row without a notebook, or with null there, reads as in "default", the notebook
      // id the computers use for it.
      return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : std::string("default");
    };
    rows("notes", "note:", [&](const nlohmann::json& r) {
      return str(r, "title") + "|" + str(r, "content") + "|" + str(r, "folder_client_id");
    });
    rows("folders", "notebook:", [&](const nlohmann::json& r) { return str(r, "name"); });
    rows("boards", "board:", [&](const nlohmann::json& r) { return str(r, "name"); });
    rows("cards", "card:", [&](const nlohmann::json& r) { return str(r, "title") + "|" + str(r, "column_id"); });
    rows("transcriptions", "history:", [&](const nlohmann::json& r) { return str(r, "raw_text"); });
    return out;
  }

  // Lists just the keys that differ; where both sides have the item, the first one's state stands
  // before the slash.
  static std::string describe(const View& x, const View& y) {
    std::ostringstream out;
    for (const auto& [key, state] : x) {
      auto it = y.find(key);
      if (it == y.end()) out << "  " << key << " only in the first: " << state << "\n";
      else if (it->second != state) out << "  " << key << ": " << state << " / " << it->second << "\n";
    }
    for (const auto& [key, state] : y)
      if (!x.contains(key)) out << "  " << key << " only in the second: " << state << "\n";
    return out.str();
  }

  unsigned seed_;
  std::mt19937 rng_;
  test::FakeCloud& cloud_;
  SimClock clock_;
  // Declared before to_, whose initialiser reads the token.
  std::string account_, token_;
  notes::CloudSyncEndpoint to_;  // one client for the sequence, as the program keeps one
  // A deque builds its elements in place and leaves the first where it is when the second is
  // added, so references to a computer stay valid.
  std::deque<ConvComputer> computers_;
  std::string board_id_;
  std::vector<std::string> columns_;
  std::map<std::string, std::size_t> made_;
  // Per item, the changes the computers made themselves, oldest first.
  std::map<std::string, std::vector<ConvChange>> changes_;
  std::string touched_;  // the item the last change gave a new version without changing what it shows
  std::optional<std::array<ClockOff, 2>> clocks_;
  std::ostringstream log_;
  int step_ = 1;
};

// The sequences run in blocks, so the test program's shards share them.
class TwoComputersSyncTest : public ::testing::TestWithParam<unsigned> {
protected:
  // Both settings are process-wide and would otherwise outlive the test: the clock closure would
  // still read the last sequence's counter.
  void TearDown() override {
    boards_set_clock({});
    ::unsetenv("QUELBY_CONFIG_DIR");
  }
};

TEST_P(TwoComputersSyncTest, EverySeededSequenceEndsTheSameOnBothAndInTheCloud) {
  // One clock for every sequence: the cloud's stamps never run ahead of it.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  test::FakeCloud cloud;
  // The cloud stamps by the counter itself, without any computer's offset.
  cloud.keep_records([clock] { return sim_time(clock); });
  boards_set_clock([clock] { return sim_time(clock); });
  const unsigned first = GetParam() * kSequencesPerBlock + 1;
  for (unsigned seed = first; seed < first + kSequencesPerBlock; ++seed) {
    // Declared before the sequence and therefore removed after it, when no store uses the folder
    // any more.
    test::TempDir root;
    ConvSequence sequence(seed, cloud, clock, root.path());
    const std::string fault = sequence.run();
    // Stops the block at its first failing seed; the log names each step, so the sequence can be
    // followed by hand.
    if (!fault.empty()) {
      ADD_FAILURE() << "seed " << seed << ": " << fault << "\n" << sequence.log();
      return;
    }
  }
}

// Range leaves out its upper end, so the parameters are 0 to 5.
INSTANTIATE_TEST_SUITE_P(Seeds, TwoComputersSyncTest, ::testing::Range(0u, kBlocks));

// The computers' clocks off the cloud's: A five minutes ahead; B an hour
// behind; A an hour ahead and then put right.
const std::array<ClockOff, 2> kClockCases[] = {
    {ClockOff{300, 300}, ClockOff{0, 0}},
    {ClockOff{0, 0}, ClockOff{-3600, -3600}},
    {ClockOff{3600, 0}, ClockOff{0, 0}},
};
// Seeds 10000 to 10024 belong to the first case, 10025 to 10049 to the second and 10050 to 10074
// to the third, clear of those used above.
constexpr unsigned kSequencesPerClockCase = 25;

// A suite of its own, so that it can have other parameters; the clean-up after each test is
// inherited.
class TwoComputersClocksTest : public TwoComputersSyncTest {};

TEST_P(TwoComputersClocksTest, EverySeededSequenceEndsWithEachChangeItsComputerSawOvertaken) {
  auto clock = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  test::FakeCloud cloud;
  cloud.keep_records([clock] { return sim_time(clock); });
  const auto& clocks = kClockCases[GetParam()];
  const unsigned first = 10'000 + GetParam() * kSequencesPerClockCase;
  for (unsigned seed = first; seed < first + kSequencesPerClockCase; ++seed) {
    test::TempDir root;
    // Passing the offsets also switches check() to the rule based on what each computer had seen.
    ConvSequence sequence(seed, cloud, clock, root.path(), clocks);
    const std::string fault = sequence.run();
    if (!fault.empty()) {
      ADD_FAILURE() << "seed " << seed << ": " << fault << "\n" << sequence.log();
      return;
    }
  }
}

// One parameter for each entry of kClockCases; the range has to grow with that table.
INSTANTIATE_TEST_SUITE_P(Clocks, TwoComputersClocksTest, ::testing::Range(0u, 3u));

}  // namespace
}  // namespace quelby::boards
