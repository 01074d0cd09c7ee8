#pragma once
// Assistant tests: a notes.json in a fresh QUELBY_CONFIG_DIR, the
// assistant's state with a fresh boards.json and a boards sync wake channel
// whose messages are counted, and a shell that records the step events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "boards/boards_state.h"
#include "core/wake_channel.h"
#include "notes/notes_state.h"
#include "notes/store/notes_store.h"
#include "notes_agent/action_summary.h"
#include "notes_agent/agent_steps.h"
#include "notes_agent/notes_agent_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::notes_agent::testing {

inline notes::Note agent_note(std::string id, std::string title, std::string content, std::string notebook = "nb1",
                              std::vector<std::string> tags = {}, std::string updated = "1700000000") {
  notes::Note n;
  n.id = std::move(id);
  n.title = std::move(title);
  n.content = std::move(content);
  n.notebook_id = std::move(notebook);
  n.tags = std::move(tags);
  n.created_at = "1700000000";
  n.updated_at = std::move(updated);
  return n;
}

inline notes::Notebook agent_notebook(std::string id, std::string name, bool trashed = false) {
  notes::Notebook nb;
  nb.id = std::move(id);
  nb.name = std::move(name);
  nb.created_at = "1700000000";
  nb.updated_at = "1700000000";
  if (trashed) nb.deleted_at = "1700000001";
  return nb;
}

class AgentTest : public test::RecordingShell {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", (root / "config").c_str(), 1);
    auto wake = core::make_wake_channel();
    boards_wakes = wake.receiver;
    state.boards->boards_sync_wake.put(std::move(wake.sender));
  }
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }

  // Notebooks nb1 "Work" and nb2 "Home" and the given notes.
  void seed(std::vector<notes::Note> notes, std::vector<notes::Notebook> extra_notebooks = {}) {
    notes::NotesStore store;
    store.notebooks = {agent_notebook("nb1", "Work"), agent_notebook("nb2", "Home")};
    for (auto& nb : extra_notebooks) store.notebooks.push_back(std::move(nb));
    store.notes = std::move(notes);
    ASSERT_TRUE(file.save(store));
  }
  std::optional<notes::Note> stored(const std::string& id) const {
    for (const auto& n : file.load().notes)
      if (n.id == id) return n;
    return std::nullopt;
  }

  // Records step events once the shell runs.
  void with_events() {
    start();
    emitter.app = h();
    emitter.turn_id = "turn-7";
  }
  // The payloads of the step events once `n` have arrived (waits up to 5 s).
  std::vector<Json> steps(std::size_t n) {
    std::unique_lock lock(emitted_->mu);
    emitted_->cv.wait_for(lock, std::chrono::seconds(5), [&] {
      std::size_t count = 0;
      for (const auto& e : emitted_->events) count += e.name == "notes-agent-step";
      return count >= n;
    });
    std::vector<Json> out;
    for (const auto& e : emitted_->events)
      if (e.name == "notes-agent-step") out.push_back(Json::parse(e.payload));
    return out;
  }

  TurnContext context(std::optional<std::string> current, bool allow_shrink = false) {
    return TurnContext{file, ApplyContext{std::move(current), state}, emitter, views, allow_shrink};
  }

  test::TempDir root;
  notes::NotesFile file{root / "config" / "notes.json"};
  NotesAgentState state{std::make_shared<notes::NotesState>(),
                        std::make_shared<boards::BoardsState>(boards::BoardsFile(root / "boards" / "boards.json"))};
  std::shared_ptr<core::WakeChannel> boards_wakes;
  NotesAgentEmitter emitter;
  // What the model of the turn these contexts stand for has been shown.
  NoteViews views;
};

}  // namespace quelby::notes_agent::testing
