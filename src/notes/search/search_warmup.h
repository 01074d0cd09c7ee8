#pragma once
// The start-up warm-up of note search: opens the search database, creates
// the vector and full-text tables, fills the full-text index once, publishes
// the connection, fetches and loads the embedding model, fills the vector
// table once and publishes the model. Each failure is logged and only
// switches off what depends on it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "notes/search/embeddings.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

struct NotesState;

struct SearchWarmup {
  // The local application-data folder; unset: the platform's.
  std::optional<std::filesystem::path> local_data_dir;
  std::filesystem::path model_dir = local_embedding_model_dir();
  EmbeddingDownload download = embedding_download_defaults();
  NotesFile notes = notes_file();
  // Notes embedded per hold of the search-index lock in the first fill.
  std::size_t vector_batch = 32;
};

void startup_warmup_thread(NotesState& state, const SearchWarmup& warmup);

}  // namespace quelby::notes
