#pragma once
// The process's environment, read once. A write to the environment (setenv,
// putenv) while another thread reads it can crash the reader: glibc may move
// the table under it. So main makes the few writes the program needs, then
// takes this snapshot before it starts any thread, and every later read comes
// from the snapshot, never from the live table.
//
// Before the snapshot is taken (and in programs that never take one, such as
// the test programs, which set variables as they go) reads go to the live
// environment, as std::getenv would.
#include <string>
#include <string_view>
#include <vector>

namespace quelby::core {

// Takes the snapshot of the environment as it is now; later calls change
// nothing. Call it while this is the process's only thread.
void snapshot_environment();

// The value of `name`, or null when it is not set (the first entry wins where
// a name repeats, as with std::getenv). Once the snapshot is taken the text
// stays valid for the life of the process.
const char* env_value(std::string_view name);

// Every entry ("NAME=value") in the environment's order: what a child
// process inherits.
std::vector<std::string> env_entries();

}  // namespace quelby::core
