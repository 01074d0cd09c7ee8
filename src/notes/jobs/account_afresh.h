#pragma once
// What the notes subsystem's syncs keep of one account's cloud, forgotten
// when this computer moves to another account: what the cloud holds of each
// note, notebook, history entry, assistant conversation and attachment (the
// stores' cloud_versions), the dictionary's per-entry sync state
// (vocab_sync_state.json), the deletions the pull guards hold back
// (held_deletions.json) with the inbox notices that offer them, and which
// guards the user has already been told of. The records themselves, and
// the changes made here that are still to be sent, stay.
#include "host/shell.h"

namespace quelby::notes {

// Runs while no cycle of these kinds runs (the caller holds their flags).
// A store that cannot be read is left as it is and logged; its next cycle
// from an empty cursor forgets what its cloud held in any case.
void notes_sync_start_afresh(const host::AppHandle& app);

}  // namespace quelby::notes
