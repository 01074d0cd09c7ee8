/*
 * Copies the environment table into one heap object and publishes it through an atomic pointer.
 * While that pointer is null the readers walk the live table; once it is set they use only the
 * copy.
 */
#include "core/environment.h"

#include <atomic>
#include <cstdlib>
#include <unordered_map>

extern char** environ;

namespace quelby::core {
namespace {

struct EnvironmentSnapshot {
  std::vector<std::string> entries;
  // Views into `entries`, which never changes once built.
  std::unordered_map<std::string_view, const char*> values;
};

// Never freed: threads the exit leaves running may still read it.
std::atomic<const EnvironmentSnapshot*> g_snapshot{nullptr};

}  // namespace

void snapshot_environment() {
  if (g_snapshot.load(std::memory_order_acquire)) return;
  auto* snapshot = new EnvironmentSnapshot;
  for (char** e = environ; e && *e; ++e) snapshot->entries.emplace_back(*e);
  // A second pass, once `entries` has stopped growing: an append could move the strings and leave
  // the views and pointers dangling.
  for (const std::string& entry : snapshot->entries) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // "A=1" is stored as "A" with a pointer to "1"; try_emplace keeps the first of repeated names.
    snapshot->values.try_emplace(std::string_view(entry).substr(0, eq), entry.c_str() + eq + 1);
  }
  g_snapshot.store(snapshot, std::memory_order_release);
}

const char* env_value(std::string_view name) {
  if (const EnvironmentSnapshot* snapshot = g_snapshot.load(std::memory_order_acquire)) {
    const auto it = snapshot->values.find(name);
    return it == snapshot->values.end() ? nullptr : it->second;
  }
  return std::getenv(std::string(name).c_str());
}

std::vector<std::string> env_entries() {
  if (const EnvironmentSnapshot* snapshot = g_snapshot.load(std::memory_order_acquire)) return snapshot->entries;
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace quelby::core
