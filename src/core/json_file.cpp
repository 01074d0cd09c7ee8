#include "core/json_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/time.h"

namespace quelby::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quelby_lib::json_file";

// Renames without replacing an existing file.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE.
  std::error_code ec;
  if (fs::exists(to, ec)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string_view kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::Object: return "an object";
    case JsonKind::Array: return "an array";
    case JsonKind::Any: break;
  }
  return "a value";
}

}  // namespace

// ---- reports of files set aside --------------------------------------------

namespace {

struct SetAsideReports {
  static constexpr std::size_t kMaxWaiting = 32;
  std::mutex mu;
  StoreSetAsideListener listener;
  std::vector<StoreSetAside> waiting;
  std::unordered_set<std::string> refused;  // path keys of files left in place, told already
};

// Never destroyed: a thread that reports while the process exits still finds
// it, and the listener's captures are not torn down among the statics.
SetAsideReports& set_aside_reports() {
  static auto* reports = new SetAsideReports;
  return *reports;
}

}  // namespace

void set_store_set_aside_listener(StoreSetAsideListener listener) {
  auto& r = set_aside_reports();
  std::vector<StoreSetAside> waiting;
  {
    std::lock_guard lock(r.mu);
    r.listener = listener;
    if (listener) waiting.swap(r.waiting);
  }
  for (const auto& report : waiting) listener(report);
}

bool report_store_set_aside(StoreSetAside report) {
  auto& r = set_aside_reports();
  StoreSetAsideListener listener;
  {
    std::lock_guard lock(r.mu);
    const bool in_place = report.outcome == StoreSetAside::Outcome::RefusesSaves ||
                          report.outcome == StoreSetAside::Outcome::LeftInPlace ||
                          report.outcome == StoreSetAside::Outcome::TooLarge;
    if (in_place && !r.refused.insert(path_key(report.file)).second) return false;
    if (!r.listener) {
      if (r.waiting.size() == SetAsideReports::kMaxWaiting) r.waiting.erase(r.waiting.begin());
      r.waiting.push_back(std::move(report));
      return true;
    }
    listener = r.listener;
  }
  listener(report);
  return true;
}

// ---- sizes -----------------------------------------------------------------

Result<std::string> read_store_file(const fs::path& path, std::size_t limit) {
  auto bytes = read_file(path, limit);
  if (bytes || bytes.error().kind != ErrorKind::TooLarge) return bytes;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  const std::uintmax_t seen = ec ? static_cast<std::uintmax_t>(limit) + 1 : size;
  StoreSetAside report{path, path, StoreSetAside::Outcome::TooLarge};
  report.bytes = seen;
  report.limit = limit;
  // Logged once, as it is told: a store may look at it again at every read.
  if (report_store_set_aside(std::move(report)))
    log::warn(kLogTarget, "[Quelby] {} is {} bytes, more than the {} its reader reads: left as it is, unread",
              path.string(), seen, limit);
  const std::string is = ec ? std::string("is larger than") : "is " + size_text(size) + ", more than";
  return fail(ErrorKind::TooLarge,
              fmt::format("{} {} the {} Quelby reads on this computer: it is kept as it is, and nothing is "
                          "saved over it",
                          path_text(path), is, size_text(limit)));
}

Status store_text_fits(const fs::path& path, std::size_t bytes, std::size_t limit) {
  if (bytes <= limit) return ok();
  return fail(ErrorKind::TooLarge,
              fmt::format("{} would be {}, more than the {} Quelby can read back on this computer: the change "
                          "was not saved",
                          path_text(path.filename()), size_text(bytes), size_text(limit)));
}

struct JsonFile::Shared {
  std::mutex mu;
  // What the last look at the file found: unknown until then, and again
  // after a read that failed.
  enum class Seen { Unknown, Readable, Unreadable } seen = Seen::Unknown;
  bool swept = false;  // stale temporaries removed
};

// The process-wide registry: one lock per file, however many JsonFile
// objects name it.
namespace {
std::shared_ptr<JsonFile::Shared> shared_for(const fs::path& path) {
  static std::mutex registry_mu;
  static std::unordered_map<std::string, std::weak_ptr<JsonFile::Shared>> registry;
  // Files whose folder was swept of stale temporaries in this process: once
  // is enough, however often their JsonFile objects come and go.
  static std::unordered_set<std::string> swept;
  std::string key = path_key(path);
  std::lock_guard lock(registry_mu);
  if (registry.size() >= 64) {
    for (auto it = registry.begin(); it != registry.end();) {
      it = it->second.expired() ? registry.erase(it) : std::next(it);
    }
  }
  auto& slot = registry[key];
  if (auto s = slot.lock()) return s;
  auto s = std::make_shared<JsonFile::Shared>();
  s->swept = !swept.insert(key).second;
  slot = s;
  return s;
}
}  // namespace

JsonFile::JsonFile(fs::path path, JsonFileOptions options)
    : path_(std::move(path)), options_(options), shared_(shared_for(path_)) {}
JsonFile::~JsonFile() = default;
JsonFile::JsonFile(const JsonFile&) = default;
JsonFile& JsonFile::operator=(const JsonFile&) = default;
JsonFile::JsonFile(JsonFile&&) noexcept = default;
JsonFile& JsonFile::operator=(JsonFile&&) noexcept = default;

const fs::path& JsonFile::path() const { return path_; }

// Helpers that expect the file's lock to be held.
static JsonLoad load_locked(const fs::path& path, const JsonFileOptions& options,
                            JsonFile::Shared& shared) {
  JsonLoad out;
  auto unreadable = [&](std::string why) {
    out.state = JsonLoad::State::Unreadable;
    out.error = Error(ErrorKind::Parse, fmt::format("cannot read {}: {}", path.string(), why));
    shared.seen = JsonFile::Shared::Seen::Unreadable;
    return out;
  };
  if (!shared.swept) {
    shared.swept = true;
    remove_stale_temporaries(path.parent_path(), path.filename().string() + ".tmp.");
    if (!options.temp_name.empty()) remove_stale_temporary(path.parent_path() / options.temp_name);
  }
  auto bytes = read_store_file(path, options.max_bytes);
  if (!bytes) {
    if (bytes.error().kind == ErrorKind::NotFound) {
      shared.seen = JsonFile::Shared::Seen::Readable;
      out.state = JsonLoad::State::Missing;
      return out;
    }
    // A folder in the file's place: content that cannot be used.
    std::error_code ec;
    if (bytes.error().kind != ErrorKind::TooLarge && fs::is_directory(path, ec)) {
      JsonLoad r = unreadable(bytes.error().message);
      r.error.kind = bytes.error().kind;
      return r;
    }
    // Nothing was read (or too much to read): the content may be fine, so
    // it stays where it is.
    shared.seen = JsonFile::Shared::Seen::Unknown;
    out.state = JsonLoad::State::Failed;
    out.error = bytes.error();
    return out;
  }
  Result<Json> value = [&] {
    if (options.mode != JsonReadMode::Strict) return parse(*bytes);
    StrictJsonLimits limits = options.strict_limits;
    limits.max_bytes = options.max_bytes;  // one limit for the read, the parse and the save
    return parse_strict(*bytes, limits);
  }();
  if (!value) return unreadable(value.error().message);
  bool kind_ok = options.kind == JsonKind::Any ||
                 (options.kind == JsonKind::Object && value->is_object()) ||
                 (options.kind == JsonKind::Array && value->is_array());
  if (!kind_ok) return unreadable(fmt::format("expected {} at the top", kind_name(options.kind)));
  if (options.validate) {
    if (auto valid = options.validate(*value); !valid) return unreadable(valid.error().message);
  }
  shared.seen = JsonFile::Shared::Seen::Readable;
  out.state = JsonLoad::State::Loaded;
  out.value = std::move(*value);
  return out;
}

static Result<fs::path> keep_aside_locked(const fs::path& path, JsonFile::Shared& shared, std::string_view why,
                                          StoreSetAside::Outcome outcome = StoreSetAside::Outcome::StartedEmpty) {
  std::string base = path.filename().string() + ".corrupt-" +
                     compact_utc_text(std::chrono::system_clock::now());
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = path.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
    int err = rename_noreplace(path, aside);
    if (err == 0) {
      // The copy keeps the words it holds private, whatever mode it had.
      narrow_to_owner(aside);
      shared.seen = JsonFile::Shared::Seen::Readable;
      log::warn(kLogTarget, "[Quelby] unreadable file {} kept aside as {}: {}", path.string(),
                aside.filename().string(), why);
      report_store_set_aside({path, aside, outcome});
      return aside;
    }
    if (err == ENOENT) {
      shared.seen = JsonFile::Shared::Seen::Readable;
      return fail(ErrorKind::NotFound, fmt::format("no such file: {}", path.string()));
    }
    if (err != EEXIST)
      return fail(ErrorKind::Io, fmt::format("cannot move {} aside: {}", path.string(),
                                             std::system_category().message(err)));
  }
  return fail(ErrorKind::Io, fmt::format("cannot move {} aside: too many earlier copies", path.string()));
}

// Makes room for a write: an unreadable file is kept aside, or the write is
// refused, before it can be replaced.
static Status prepare_write_locked(const fs::path& path, const JsonFileOptions& options,
                                   JsonFile::Shared& shared) {
  std::string why = "it was not readable";
  if (shared.seen == JsonFile::Shared::Seen::Unknown) {
    JsonLoad probe = load_locked(path, options, shared);
    if (probe.failed()) return fail(probe.error);
    if (probe.unreadable()) why = probe.error.message;
  }
  if (shared.seen != JsonFile::Shared::Seen::Unreadable) return ok();
  if (options.on_unreadable == UnreadablePolicy::Refuse) {
    report_store_set_aside({path, path, StoreSetAside::Outcome::RefusesSaves});
    return fail(ErrorKind::Unavailable,
                fmt::format("not saving {}: the file on disk is unreadable", path.string()));
  }
  auto aside = keep_aside_locked(path, shared, why);
  if (!aside && aside.error().kind != ErrorKind::NotFound) return fail(aside.error());
  return ok();
}

static Status save_locked(const fs::path& path, const JsonFileOptions& options,
                          JsonFile::Shared& shared, const Json& value) {
  auto text = dump_pretty(value);
  if (!text) return fail(text.error());
  if (auto fits = store_text_fits(path, text->size(), options.max_bytes); !fits) return fits;
  if (auto prep = prepare_write_locked(path, options, shared); !prep) return prep;
  AtomicWriteOptions write;
  if (!options.temp_name.empty()) {
    write.temp_path = path.parent_path() / options.temp_name;
    write.replace_existing_temp = true;
  }
  if (auto w = write_file_atomic(path, *text, write); !w) return w;
  shared.seen = JsonFile::Shared::Seen::Readable;
  return ok();
}

JsonLoad JsonFile::load() const {
  std::lock_guard lock(shared_->mu);
  JsonLoad loaded = load_locked(path_, options_, *shared_);
  if (!loaded.unreadable() || !options_.set_aside_on_load) return loaded;
  if (options_.on_unreadable == UnreadablePolicy::Refuse) {
    report_store_set_aside({path_, path_, StoreSetAside::Outcome::RefusesSaves});
  } else if (auto aside = keep_aside_locked(path_, *shared_, loaded.error.message)) {
    loaded.set_aside = std::move(*aside);
  }
  return loaded;
}

Result<fs::path> JsonFile::keep_aside(StoreSetAside::Outcome outcome) const {
  std::lock_guard lock(shared_->mu);
  return keep_aside_locked(path_, *shared_, "kept aside on request", outcome);
}

Status JsonFile::save(const Json& value) const {
  std::lock_guard lock(shared_->mu);
  return save_locked(path_, options_, *shared_, value);
}

Status JsonFile::update(const Change& change, const Json& initial) const {
  std::lock_guard lock(shared_->mu);
  JsonLoad loaded = load_locked(path_, options_, *shared_);
  if (loaded.failed()) return fail(loaded.error);
  Json value;
  if (loaded.loaded()) {
    value = std::move(loaded.value);
  } else {
    if (loaded.unreadable()) {
      if (options_.on_unreadable == UnreadablePolicy::Refuse) {
        report_store_set_aside({path_, path_, StoreSetAside::Outcome::RefusesSaves});
        return fail(loaded.error);
      }
      auto aside = keep_aside_locked(path_, *shared_, loaded.error.message);
      if (!aside && aside.error().kind != ErrorKind::NotFound) return fail(aside.error());
    }
    value = initial;
  }
  if (auto c = change(value, loaded.state); !c) return c;
  return save_locked(path_, options_, *shared_, value);
}

}  // namespace quelby::core
