#pragma once
// The first cloud sync of a signed-in installation: one cycle of every
// switched-on kind (notes, dictation history, assistant conversations, the
// dictionary, meetings, boards), then settings and insights, once, on a
// thread of its own. A kind being synchronised elsewhere at that moment is
// skipped: the other cycle brings it up to date.
#include "host/shell.h"

namespace quelby::notes {

struct SyncContext;

void initial_cloud_sync(const SyncContext& ctx);
// The thread body: the context from the shell (nothing when it is not wired).
void initial_cloud_sync(const host::AppHandle& app);

}  // namespace quelby::notes
