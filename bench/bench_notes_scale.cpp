// The notes at 1,000, 10,000 and 100,000 notes of 2 KB, each figure beside a
// bare baseline measured in the same run:
// - the first fill of the full-text index on a new database (from the store,
//   as the program fills it, and from a copy of every note, as it did)
//   beside a bare FTS5 bulk insert of the same rows in one transaction, and
//   the real program's first start (from spawning quelby until it logs the
//   fill) beside the same insert (targets 2x at 10,000, 3x at 100,000);
// - get_notes_list's answer beside writing the same notes' answer alone, and
//   the copy-then-write it replaced;
// - search_notes beside a bare lower-case substring scan plus writing its
//   answer (target 2x);
// - at 10,000: create_note and update_note's body (save with revision, index,
//   wake) beside a bare atomic write with fsync of the same notes.json
//   (target 1.5x);
// - resident memory after 1,000 mixed reads over the bridge from 8 clients,
//   in a child process per size, beside the store's own size in memory
//   (target 1.5x), with the program's allocator settings, glibc's defaults
//   and others between them; and the growth of each from size to size.
// QUELBY_BENCH_MAX_NOTES caps the sizes (default 100000).
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "core/malloc_arenas.h"
#include "core/process.h"
#include "core/wake_channel.h"
#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "host/shell.h"
#include "notes/commands/note_commands.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/search/embeddings.h"
#include "notes/search/fts_index.h"
#include "notes/search/live_queries.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"
#include "support/program_env.h"
#include "support/running_app.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The baseline's table has to keep the program's columns and tokenizer. With another tokenizer the
// bare insert would build a different index and the fill ratio would no longer compare like with
// like.
constexpr const char* kFtsSchema =
    "CREATE VIRTUAL TABLE fts_notes USING fts5(note_id UNINDEXED, title, content, tags, notebook_id UNINDEXED, "
    "tokenize='unicode61 remove_diacritics 2')";
// One note in a hundred holds it: the search answers a page, not the store.
constexpr const char* kRareWord = "kiwi";

[[noreturn]] void bench_fail(const char* what) {
  std::fprintf(stderr, "bench_notes_scale: %s\n", what);
  std::exit(1);
}

// The note counts to run, up to the cap and including it: a cap of 20000 gives 1,000 and 10,000.
// Text that isn't a number parses as 0, and a cap below 1,000 leaves the list empty, so no
// benchmark is registered.
std::vector<int> sizes() {
  long cap = 100'000;
  if (const char* env = std::getenv("QUELBY_BENCH_MAX_NOTES")) cap = std::strtol(env, nullptr, 10);
  std::vector<int> out;
  for (int n : {1'000, 10'000, 100'000})
    if (n <= cap) out.push_back(n);
  return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Makes a text of exactly 2,048 bytes from a list of 21 words. The generator's sequence is fixed
// by its seed, so the same seed and order of calls give the same texts in every run.
std::string body_of(std::mt19937& rng, int i) {
  static const char* const kWords[] = {"budget", "plan",    "meeting", "notes",  "grocery", "list",     "garden",
                                       "tomato", "travel",  "flight",  "hotel",  "invoice", "report",   "quarterly",
                                       "review", "design",  "launch",  "sprint", "retro",   "customer", "roadmap"};
  // Indexes 0, 100, 200 and so on start with the rare word. It is in neither the word list, the
  // titles nor the tag, so a search over 10,000 notes matches exactly 100.
  std::string s = i % 100 == 0 ? std::string("A ") + kRareWord + " note." : "";
  while (s.size() < 2048) {
    if (!s.empty()) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  // The last word may be cut short. All the text is ASCII, so the cut can't split a character.
  s.resize(2048);
  return s;
}

// notes.json of `n` notes in a folder of its own, and the same notes in memory.
struct Corpus {
  int n;
  // Declared before the file handle, so the folder outlives the handle when the corpus is
  // destroyed.
  bench::TempDir dir{"quelby-bench-notes-scale"};
  std::unique_ptr<notes::NotesFile> file;
  std::vector<notes::Note> notes;

  explicit Corpus(int count) : n(count) {
    notes::NotesStore store;
    store.notebooks.push_back({"default", "Notes", "1700000000", "1700000000", std::nullopt});
    std::mt19937 rng(7);
    for (int i = 0; i < n; ++i) {
      notes::Note note;
      note.id = notes::new_uuid_text();
      note.notebook_id = "default";
      note.title = "Note " + std::to_string(i);
      note.content = body_of(rng, i);
      note.created_at = note.updated_at = std::to_string(1'700'000'000 + i);
      note.tags = {"bench"};
      store.notes.push_back(std::move(note));
    }
    // A separate copy that the baselines read. It stays as built when create_note and update_note
    // later change the file, so the two match just until those benchmarks run.
    notes = store.notes;
    file = std::make_unique<notes::NotesFile>(dir.path() / "notes.json");
    if (!file->save(store)) bench_fail("notes.json");
  }
  fs::path json_path() const { return dir.path() / "notes.json"; }
};

// Builds each size once and keeps it until exit. The map holds pointers, so a returned reference
// stays good when further sizes are added.
Corpus& corpus(int n) {
  static std::map<int, std::unique_ptr<Corpus>> made;
  auto& slot = made[n];
  if (!slot) slot = std::make_unique<Corpus>(n);
  return *slot;
}

// " 10000: 12.3 ms (9.80x)": one size of a growth row, against the first.
std::string fmt_growth(int n, double value, const char* unit, double first) {
  char out[96];
  // A first value of zero or less prints 0.00x in place of a division by it.
  std::snprintf(out, sizeof out, " %d: %.1f %s (%.2fx)", n, value, unit, first > 0 ? value / first : 0.0);
  return out;
}

// Gives names such as "fill/10000". Registration and the lookup of medians both go through here,
// which keeps the two in step.
std::string name_of(const char* what, int n) { return std::string(what) + "/" + std::to_string(n); }

// ---------------------------------------------------------------- the fill

void fresh_db_path(const fs::path& path) {
  std::error_code ec;
  // Removes the database together with SQLite's side files, since a write-ahead log left behind
  // belongs to the old database. Errors are ignored because some of these files usually don't
  // exist.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix, ec);
}

// The fill from the store; `copy_first`: what the program did before, a copy
// of every live note, then the fill from the copy.
void run_fill_from(benchmark::State& state, int n, bool copy_first) {
  Corpus& c = corpus(n);
  const fs::path path = c.dir.path() / "fill.db";
  for (auto _ : state) {
    // Each iteration needs an empty database, as the backfill does its work only if needed.
    // Opening it and creating the schema happen before the clock starts.
    fresh_db_path(path);
    auto db = notes::SearchDb::open(path);
    if (!db || !notes::fts_create_schema(*db)) bench_fail("fill schema");
    const auto t0 = Clock::now();
    // The copy is made inside the timed expression, so fill_copy pays for copying the notes as
    // well as for indexing them.
    auto filled = copy_first ? notes::fts_backfill_if_needed(*db, notes::notes_list_live_notes(*c.file), "now")
                             : notes::fts_backfill_if_needed(*db, *c.file, "now");
    state.SetIterationTime(seconds_since(t0));
    // A fill that indexed fewer or more notes than the corpus holds would give a meaningless time,
    // so it ends the run.
    if (!filled || filled->indexed != c.notes.size()) bench_fail("fill");
  }
  fresh_db_path(path);
}
void run_fill(benchmark::State& state, int n) { run_fill_from(state, n, false); }
void run_fill_copy(benchmark::State& state, int n) { run_fill_from(state, n, true); }

// The bare bulk insert: the same rows into a new FTS5 table of the same
// definition, one transaction, one prepared statement, the program's
// journal settings.
void run_bare_insert(benchmark::State& state, int n) {
  Corpus& c = corpus(n);
  const fs::path path = c.dir.path() / "bare.db";
  for (auto _ : state) {
    fresh_db_path(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench_fail("bare open");
    for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", kFtsSchema})
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) bench_fail(sqlite3_errmsg(db));
    const auto t0 = Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO fts_notes(note_id, title, content, tags, notebook_id) VALUES (?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    for (const auto& note : c.notes) {
      // SQLITE_STATIC makes SQLite use the bytes in place with no copy. That holds here because
      // the corpus outlives the statement and is not changed while it runs.
      sqlite3_bind_text(st, 1, note.id.data(), static_cast<int>(note.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, note.title.data(), static_cast<int>(note.title.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, note.content.data(), static_cast<int>(note.content.size()), SQLITE_STATIC);
      // The text and its length of 5 stand for the one tag every corpus note carries. If the
      // corpus gets other tags, this line has to follow.
      sqlite3_bind_text(st, 4, "bench", 5, SQLITE_STATIC);
      sqlite3_bind_text(st, 5, note.notebook_id.data(), static_cast<int>(note.notebook_id.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) bench_fail("bare insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) bench_fail("bare commit");
    // Taken after the commit, so the cost of ending the transaction counts. Closing the database
    // does not.
    state.SetIterationTime(seconds_since(t0));
    sqlite3_close(db);
  }
  fresh_db_path(path);
}

// The real program on this notes.json with a new search database: from the
// spawn until it logs the fill's end. The embedding model's host is a
// closed local port, so nothing is fetched.
void run_first_start(benchmark::State& state, int n) {
  Corpus& c = corpus(n);
  for (auto _ : state) {
    // A new root for each iteration, so the program finds no search database from the one before
    // and has to fill it from the start.
    bench::TempDir root("quelby-bench-first-start");
    for (const char* sub : {"config", "data", "xdg", "run"}) fs::create_directories(root.path() / sub);
    fs::permissions(root.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    // A link saves copying a file that holds over 200 MB of text at 100,000 notes. Both folders
    // must be on one filesystem, or this call throws.
    fs::create_hard_link(c.json_path(), root.path() / "config" / "notes.json");
    core::ProcessOptions opts;
    opts.argv = {QUELBY_EXE};
    opts.env = quelby::test::private_program_env(root.path());
    opts.env.emplace_back("XDG_DATA_HOME", (root.path() / "data").string());
    const auto t0 = Clock::now();
    auto proc = core::Process::spawn(opts);
    if (!proc) bench_fail("spawn quelby");
    bool filled = false;
    while (!filled) {
      // The 20 minutes are for each line, not for the whole start. The loop also ends on a read
      // error, on the end of the output or on the program's failure message, with filled still
      // false.
      auto line = proc->read_line(core::Stream::Stderr, std::chrono::minutes(20));
      if (!line || !*line) break;
      // This text and the failure text below must match what the program logs. If its wording
      // changes, the loop runs on until the output ends or a read times out.
      if ((*line)->find("[fts] backfill: indexed") != std::string::npos) filled = true;
      if ((*line)->find("[fts] backfill failed") != std::string::npos) break;
    }
    // Read before the program is told to stop, so its shutdown is not part of the first start.
    const double s = seconds_since(t0);
    ::kill(proc->pid(), SIGTERM);
    (void)proc->wait_for(std::chrono::seconds(60));
    // Checked after the program has been stopped, so a failed start leaves before recording a time
    // but not before the process has been dealt with.
    if (!filled) {
      state.SkipWithError("quelby did not log the fill");
      return;
    }
    state.SetIterationTime(s);
  }
}

// ---------------------------------------------------------------- reads

std::vector<const notes::Note*> pointers(const std::vector<notes::Note>& notes) {
  std::vector<const notes::Note*> out;
  for (const auto& n : notes) out.push_back(&n);
  return out;
}

// Times the answer as get_notes_list makes it, straight from the store. It has two companions:
// list_copy adds the copy of every note, and list_answer_alone leaves out reading the store.
void run_list(benchmark::State& state, int n) {
  const auto& file = *corpus(n).file;
  for (auto _ : state) benchmark::DoNotOptimize(notes::notes_list_live_notes_json(file));
}

// What the listing did before: a copy of every live note, then the answer.
void run_list_copy(benchmark::State& state, int n) {
  const auto& file = *corpus(n).file;
  for (auto _ : state) benchmark::DoNotOptimize(notes::notes_to_json(notes::notes_list_live_notes(file)));
}

void run_list_answer_alone(benchmark::State& state, int n) {
  // Collected before the timed loop, so that just the writing of the answer is measured. The
  // pointers refer to the corpus's own vector, which doesn't change after it is built.
  const auto ptrs = pointers(corpus(n).notes);
  for (auto _ : state) benchmark::DoNotOptimize(notes::note_refs_to_json(ptrs));
}

void run_search(benchmark::State& state, int n) {
  const auto& file = *corpus(n).file;
  for (auto _ : state) benchmark::DoNotOptimize(notes::notes_search_live_notes_json(file, kRareWord));
}

// The bare scan: each text lowered (ASCII) into one reused buffer and
// searched, then the matches' answer written.
void run_search_bare(benchmark::State& state, int n) {
  const auto& all = corpus(n).notes;
  // Shared by all calls of the lambda below, so once it has grown to the longest text the scan
  // allocates nothing for lowering.
  std::string buffer;
  auto hit = [&](const std::string& text) {
    // Sized first because transform writes through begin() and does not grow the string. The shift
    // by 32 turns K (75) into k (107). Just the text is lowered, so the word searched for must
    // already be lower case.
    buffer.resize(text.size());
    std::transform(text.begin(), text.end(), buffer.begin(),
                   [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; });
    return buffer.find(kRareWord) != std::string::npos;
  };
  for (auto _ : state) {
    // Made anew in each iteration, so growing the list of matches is part of the baseline.
    std::vector<const notes::Note*> found;
    for (const auto& note : all)
      if (hit(note.title) || hit(note.content) || std::any_of(note.tags.begin(), note.tags.end(), hit))
        found.push_back(&note);
    benchmark::DoNotOptimize(notes::note_refs_to_json(found));
  }
}

// ---------------------------------------------------------------- a change

struct ChangeWorld {
  // What a note change needs besides the file: a filled search database, a model and a wake
  // channel. The channel's two ends are kept together here, so the receiving end lives as long as
  // the sender put into the state.
  notes::NotesState state;
  core::WakeChannelPair wake = core::make_wake_channel();
  std::string edit_id;
};

// Set up on the first call for a size, before the caller's timed loop, and reused by the later
// repetitions. A failed step exits the process, so a half-built entry is never handed out.
ChangeWorld& change_world(int n) {
  static std::map<int, std::unique_ptr<ChangeWorld>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  slot = std::make_unique<ChangeWorld>();
  Corpus& c = corpus(n);
  if (!notes::sqlite_vec_register(QUELBY_SQLITE_VEC_SO)) bench_fail("sqlite-vec");
  auto gen = core::run_capture({"/usr/bin/python3", std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/gen_embedding_model.py",
                                (c.dir.path() / "model").string()},
                               std::chrono::seconds(120));
  if (!gen || !gen->status.success()) bench_fail("model generator");
  auto embedder = notes::local_embedder_load(c.dir.path() / "model");
  if (!embedder) bench_fail("model load");
  auto db = notes::SearchDb::open(c.dir.path() / "quelby_notes.db");
  if (!db || !notes::vector_create_table(*db) || !notes::fts_create_schema(*db)) bench_fail("search db");
  // Both indexes are filled with the whole corpus first, so a timed change meets tables of full
  // size and not empty ones. Embedding every note makes this the slow part of the setup.
  if (!notes::fts_backfill_if_needed(*db, c.notes, "now")) bench_fail("fill");
  auto e = std::make_shared<notes::LocalEmbedder>(std::move(*embedder));
  for (const auto& note : c.notes)
    if (!notes::vector_upsert_note(*db, *e, note)) bench_fail("vectors");
  slot->state.search_db.put(std::make_shared<notes::SearchDb>(std::move(*db)));
  slot->state.embedder.put(e);
  // Nobody drains it, as with a busy sync thread.
  slot->state.notes_sync_wake.put(slot->wake.sender);
  // Index 42 is no multiple of 100, so the note that gets edited is not one of those holding the
  // rare word.
  slot->edit_id = c.notes[42].id;
  return *slot;
}

void run_create_note(benchmark::State& state, int n) {
  ChangeWorld& w = change_world(n);
  const auto& file = *corpus(n).file;
  notes::CreateNoteRequest request;
  request.notebook_id = "default";
  request.source = "manual";
  request.tags = {"bench"};
  // This function runs once per repetition and seeds the generator again, so the three repetitions
  // create the same 30 titles and texts. Each create_note call adds a note, and 90 in all make the
  // store of 10,000 grow by less than one percent.
  std::mt19937 rng(11);
  int i = 0;
  for (auto _ : state) {
    // The text is made with the clock stopped, because generating 2 KB word by word is not part of
    // creating a note.
    state.PauseTiming();
    request.title = "Created " + std::to_string(++i);
    request.content = body_of(rng, i);
    state.ResumeTiming();
    if (!notes::create_note(w.state, file, request)) bench_fail("create_note");
  }
}

void run_update_note(benchmark::State& state, int n) {
  ChangeWorld& w = change_world(n);
  const auto& file = *corpus(n).file;
  std::mt19937 rng(13);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = body_of(rng, ++i);
    state.ResumeTiming();
    // The text is moved in, as each iteration has its own. The saved note that comes back is what
    // the hook below indexes, so saving has to come first, and both are timed.
    auto note = notes::notes_update_note(file, w.edit_id, std::nullopt, std::move(text), std::nullopt,
                                         notes::RevisionSource::user_edit());
    if (!note) bench_fail("update_note");
    notes::notes_index_note(w.state, *note);
  }
}

// The bare atomic write of the same bytes: a temporary sibling, write,
// fsync, rename, fsync of the folder.
void run_bare_atomic_write(benchmark::State& state, int n) {
  Corpus& c = corpus(n);
  // Read at the start of each repetition. As this benchmark is registered after the two changes,
  // it writes a file that already includes the notes they created. The cast matters: 4 << 30 does
  // not fit an int, while as size_t it is a limit of 4 GiB.
  auto bytes = core::read_file(c.json_path(), std::size_t{4} << 30);
  if (!bytes) bench_fail("read notes.json");
  const fs::path target = c.dir.path() / "bare.json";
  const fs::path temp = c.dir.path() / "bare.json.tmp";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) bench_fail("bare open");
    // write may take fewer bytes than it was given, so the offset moves on by what was written
    // until all of it is out.
    for (std::size_t off = 0; off < bytes->size();) {
      ssize_t w = ::write(fd, bytes->data() + off, bytes->size() - off);
      if (w <= 0) bench_fail("bare write");
      off += static_cast<std::size_t>(w);
    }
    // The data has to be on disk before the rename. In the other order a crash could leave the
    // final name on a file whose contents were not yet written.
    if (::fsync(fd) != 0) bench_fail("bare fsync");
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) bench_fail("bare rename");
    // The rename is a change to the folder, so the folder gets an fsync of its own to make the new
    // name last through a crash.
    int dir = ::open(c.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
  }
}

// ---------------------------------------------------------------- memory

long status_kb(const char* field) { return bench::proc_status_kib(field); }

// The child: loads `json`, serves 1,000 mixed reads over the bridge to 8
// clients, prints "base loaded after reads_per_s" (resident KiB, calls/s).
int rss_child(const fs::path& config_dir, int arenas, bool fixed_threshold) {
  // Both allocator settings come first, before the state, the shell and the client threads
  // allocate, so the whole measured life of the process runs under them. With 0 arenas the call is
  // left out.
  if (arenas > 0) core::bound_malloc_arenas(arenas);
  if (fixed_threshold) core::fix_mmap_threshold();
  ::setenv("QUELBY_CONFIG_DIR", config_dir.c_str(), 1);
  auto state = std::make_shared<notes::NotesState>();
  commands::ArmRegistry arms;
  notes::register_note_commands(arms);
  auto dispatcher = commands::Dispatcher::create(std::move(arms));
  host::ShellBuilder builder;
  host::WindowConfig main;
  main.label = "main";
  builder.window(main);
  builder.manage(state);
  builder.invoke_handler(dispatcher->handler());
  auto app = test::RunningApp::start(builder);
  if (!app) bench_fail("shell");
  host::BridgeOptions options;
  options.quick_command = [dispatcher](std::string_view c) { return dispatcher->answers_at_once(c); };
  auto bridge = host::Bridge::start(app->handle(), std::move(options));
  if (!bridge) bench_fail("bridge");
  // The empty program's figure: the shell and the bridge are up, but this function has not yet
  // read the store. Moving a read of the notes above this line would make the store look smaller.
  const long base = status_kb("VmRSS:");
  // Made after the environment variable is set above, which is how this process is pointed at the
  // corpus folder.
  const notes::NotesFile file = notes::notes_file();
  std::vector<std::string> ids;
  // Does two jobs: it loads the store, which is what the next figure measures, and it collects
  // every 97th id for the reads. At 1,000 notes those are indexes 0 to 970, which makes 11 ids.
  file.read([&](const notes::NotesStore& s) {
    for (std::size_t i = 0; i < s.notes.size(); i += 97) ids.push_back(s.notes[i].id);
  });
  const long loaded = status_kb("VmRSS:");
  auto request = [&](std::string_view command, const nlohmann::json& args) {
    // Serialized first, because the header needs the body's length in bytes.
    const std::string body = args.dump();
    return "POST /invoke/" + std::string(command) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           (*bridge)->token() + "\r\nOrigin: " + (*bridge)->origin() +
           "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  constexpr int kClients = 8;
  constexpr int kReads = 1000;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  {
    // The threads join when this scope closes, so the time, the failure flag and the last memory
    // figure are all read after the last client is done.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&] {
        // One connection per client, used for all of its requests, so the figures are not
        // dominated by connecting.
        auto conn = test::RawConnection::connect((*bridge)->port());
        if (!conn) return failed.store(true);
        // The shared counter gives each read to exactly one client, and a faster client simply
        // takes more of them. With no failure the 1,000 reads come to 50 listings, 450 searches,
        // 250 backlinks, 150 revisions and 100 notebook calls.
        for (int i = next++; i < kReads; i = next++) {
          const std::string& id = ids[static_cast<std::size_t>(i) % ids.size()];
          // Of 20: 1 listing, 9 searches, 5 backlinks, 3 revisions, 2 notebooks.
          const int k = i % 20;
          std::string req = k == 0  ? request("get_notes_list", nlohmann::json::object())
                            : k < 10 ? request("search_notes", {{"query", kRareWord}})
                            : k < 15 ? request("get_note_backlinks", {{"noteId", id}})
                            : k < 18 ? request("get_note_revisions", {{"noteId", id}})
                                     : request("get_notebooks", nlohmann::json::object());
          if (!conn->send(req)) return failed.store(true);
          auto res = conn->read_response(std::chrono::minutes(2));
          // One bad answer stops this client and marks the run as failed, while the others finish
          // their share. No figures are printed in that case, so the parent doesn't take a partial
          // run for a result.
          if (!res || res->status != 200) return failed.store(true);
        }
      });
  }
  const double s = seconds_since(t0);
  if (failed) bench_fail("mixed reads");
  // The parent reads these four numbers from the start of the output, so nothing may be printed to
  // stdout before them and their order must stay the same.
  std::printf("%ld %ld %ld %.0f\n", base, loaded, status_kb("VmRSS:"), kReads / s);
  return 0;
}

// The child's output line in its own units: the three sizes in KiB, then calls per second.
struct RssFigures {
  long base = 0, loaded = 0, after = 0;
  double reads_per_s = 0;
};

// How the child's allocator runs: `arenas` 0 keeps glibc's count.
struct MallocMode {
  int arenas = core::kProgramMallocArenas;
  bool fixed_threshold = true;
  // More than a label: print_rss compares names to find the runs with the program's own setting.
  // For example, {1, false} reads "arenas 1, glibc's sliding mmap threshold".
  std::string name() const {
    if (arenas == 0 && !fixed_threshold) return "glibc's defaults";
    if (arenas == core::kProgramMallocArenas && fixed_threshold) return "the program's";
    return (arenas == 0 ? std::string("glibc's arenas") : "arenas " + std::to_string(arenas)) +
           (fixed_threshold ? ", fixed mmap threshold" : ", glibc's sliding mmap threshold");
  }
};

std::optional<RssFigures> rss_of(int n, const MallocMode& mode) {
  Corpus& c = corpus(n);
  // Starts this same executable again, so the child has a heap of its own, free of the corpora
  // held here. The arguments are the ones main checks for, and the corpus folder serves as the
  // config folder because notes.json lies directly in it.
  auto run = core::run_capture({fs::read_symlink("/proc/self/exe").string(), "--rss-child", c.dir.path().string(),
                                std::to_string(mode.arenas), mode.fixed_threshold ? "1" : "0"},
                               std::chrono::minutes(20));
  if (!run || !run->status.success()) return std::nullopt;
  RssFigures f;
  // All four fields must parse. Anything less counts as a failed child and not as zeros.
  if (std::sscanf(run->out.c_str(), "%ld %ld %ld %lf", &f.base, &f.loaded, &f.after, &f.reads_per_s) != 4)
    return std::nullopt;
  return f;
}

void print_rss() {
  std::printf("resident memory after 1,000 mixed reads from 8 bridge clients (the store's own size: the growth of "
              "loading it; target after/store <= 1.5x of the store above the empty program):\n");
  std::string growth;
  double first = 0;
  for (int n : sizes()) {
    std::vector<MallocMode> modes = {MallocMode{}};
    // The program's setting beside glibc's, the one before it (one arena
    // alone) and more arenas.
    if (n == 10'000) modes = {{0, false}, {1, false}, {}, {2, true}, {8, true}, {0, true}};
    for (const auto& mode : modes) {
      auto f = rss_of(n, mode);
      if (!f) {
        std::printf("  %d notes, %s: the child failed\n", n, mode.name().c_str());
        continue;
      }
      // Both are measured from the empty program. With 40,960 KiB at the base, 66,560 loaded and
      // 76,800 after the reads, the store is 25 MB and the growth 35 MB, which prints as 1.40x.
      const double store = static_cast<double>(f->loaded - f->base) / 1024;
      const double grown = static_cast<double>(f->after - f->base) / 1024;
      std::printf("  %6d notes, %s: program %.0f MB, store %.1f MB, after reads %.0f MB (%.1f MB above the empty "
                  "program: %.2fx the store), %.0f reads/s\n",
                  n, mode.name().c_str(), static_cast<double>(f->base) / 1024, store,
                  static_cast<double>(f->after) / 1024, grown, store > 0 ? grown / store : 0.0, f->reads_per_s);
      // Figures under other allocator settings would not be comparable from size to size, so they
      // stay out of the growth row.
      if (mode.name() != MallocMode{}.name()) continue;
      if (first == 0) first = grown;
      growth += fmt_growth(n, grown, "MB", first);
    }
  }
  std::printf("  growth of rss above the empty program, the program's setting:%s\n", growth.c_str());
}

// ---------------------------------------------------------------- main

using Arm = std::pair<const char*, void (*)(benchmark::State&, int)>;

void register_all() {
  for (int n : sizes()) {
    // Two at least, so each has a median.
    const int reps = n >= 100'000 ? 2 : 3;
    // The inner lambda takes the function and the size by value, because it runs long after this
    // loop and this function have ended.
    auto fixed = [&](const char* what, void (*fn)(benchmark::State&, int)) {
      return benchmark::RegisterBenchmark(name_of(what, n).c_str(), [fn, n](benchmark::State& s) { fn(s, n); });
    };
    // These four rebuild their database each time and take their own time, so each repetition is
    // one iteration and setup stays out through SetIterationTime. The reads below are cheap to
    // repeat and run for a minimum time instead.
    fixed("fill", run_fill)->Iterations(1)->Repetitions(reps)->UseManualTime()->Unit(benchmark::kMillisecond);
    fixed("fill_copy", run_fill_copy)->Iterations(1)->Repetitions(reps)->UseManualTime()->Unit(benchmark::kMillisecond);
    fixed("bare_insert", run_bare_insert)->Iterations(1)->Repetitions(reps)->UseManualTime()->Unit(benchmark::kMillisecond);
    fixed("first_start", run_first_start)->Iterations(1)->Repetitions(reps)->UseManualTime()->Unit(benchmark::kMillisecond);
    for (auto [what, fn] : {Arm{"list", run_list}, Arm{"list_copy", run_list_copy},
                            Arm{"list_answer_alone", run_list_answer_alone}, Arm{"search", run_search},
                            Arm{"search_bare", run_search_bare}})
      fixed(what, fn)->Repetitions(reps)->Unit(benchmark::kMillisecond)->MinTime(n >= 100'000 ? 0.5 : 0.2);
    // Kept last for this size. The changes add notes to the corpus's file but not to its copy in
    // memory, so a fill run after them would find more notes than it checks for and end the run.
    // They use real time because waiting on fsync costs hardly any CPU time.
    if (n == 10'000) {
      for (auto [what, fn] : {Arm{"create_note", run_create_note}, Arm{"update_note", run_update_note},
                              Arm{"bare_atomic_write", run_bare_atomic_write}})
        fixed(what, fn)->Iterations(30)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
  }
}

void print_ratios(const bench::MedianReporter& r) {
  // Nanoseconds to milliseconds, looked up under the same name the benchmark was registered with.
  auto ms = [&](const char* what, int n) { return r.median_ns(name_of(what, n)) / 1e6; };
  auto growth = [&](const char* what) {
    std::string out;
    double first = 0;
    for (int n : sizes()) {
      const double v = ms(what, n);
      // A size without a figure, for example one left out by a filter, is passed over, and the
      // first size that has one becomes the 1.00x the others are measured against.
      if (v <= 0) continue;
      if (first == 0) first = v;
      out += fmt_growth(n, v, "ms", first);
    }
    std::printf("  growth of %s:%s\n", what, out.c_str());
  };
  for (int n : sizes()) {
    const double fill = ms("fill", n), bare = ms("bare_insert", n), start = ms("first_start", n);
    // The fill and the first start are allowed three times the bare insert from 100,000 notes on,
    // and twice below that. As elsewhere here the target is just printed.
    const double target = n >= 100'000 ? 3.0 : 2.0;
    if (fill > 0 && bare > 0)
      std::printf("%6d notes: full-text fill %.0f ms (the copy of every note then the fill before: %.0f ms), bare "
                  "bulk insert %.0f ms: %.2fx; first start to a full index %.0f ms: %.2fx (target <= %.0fx)\n",
                  n, fill, ms("fill_copy", n), bare, fill / bare, start, start / bare, target);
    // The ratio is the listing against its answer alone, so what stands above 1x is the cost of
    // getting the notes from the store. The copying variant is shown for comparison and has no
    // part in it.
    const double list = ms("list", n), copy = ms("list_copy", n), answer = ms("list_answer_alone", n);
    if (list > 0 && answer > 0)
      std::printf("%6d notes: get_notes_list %.2f ms, its answer alone %.2f ms: %.2fx (the copy before: %.2f ms)\n", n,
                  list, answer, list / answer, copy);
    const double search = ms("search", n), scan = ms("search_bare", n);
    if (search > 0 && scan > 0)
      std::printf("%6d notes: search_notes %.2f ms, bare scan plus its answer %.2f ms: %.2fx (target <= 2x)\n", n,
                  search, scan, search / scan);
  }
  // The change benchmarks exist for this one size. If the cap leaves it out, there is no positive
  // median and the lines below print nothing.
  const double write = ms("bare_atomic_write", 10'000);
  for (const char* change : {"create_note", "update_note"})
    if (double v = ms(change, 10'000); v > 0 && write > 0)
      std::printf("10000 notes: %s %.1f ms, bare atomic write of notes.json %.1f ms: %.2fx (target <= 1.5x)\n", change,
                  v, write, v / write);
  for (const char* what : {"fill", "first_start", "list", "search"}) growth(what);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before anything is registered and before the benchmark library sees the arguments.
  // A child started by rss_of serves its reads and returns here, without running a benchmark or
  // starting children of its own.
  if (argc == 5 && std::string_view(argv[1]) == "--rss-child")
    return rss_child(argv[2], std::atoi(argv[3]), std::string_view(argv[4]) == "1");
  register_all();
  bench::MedianReporter reporter;
  bench::run_with(reporter, argc, argv);
  print_ratios(reporter);
  // Runs after the benchmarks on the same corpora, one child process per size and mode, and does
  // so whichever benchmarks were selected.
  print_rss();
  std::printf("load average: %s\n", bench::load_average().c_str());
  return 0;
}
