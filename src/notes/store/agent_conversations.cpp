/*
 * Stores agent conversations as one strict JSON document, read and written whole. Loading runs
 * from text through the duplicate-key rule and the record reader to the list; changes go through
 * JsonFile::update, which hands over the current value, lets a callback edit the decoded store and
 * takes the result back. Two policies exist for a file that cannot be used: the ordinary calls
 * keep it aside, while the sync's calls refuse and leave it in place. Both work on the same path,
 * so they must share the same limits and validation.
 */
#include "notes/store/agent_conversations.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/fs.h"
#include "settings/config_dir.h"

namespace quelby::notes {

namespace {

// The order counts as well as the names: "messages" is at index 2, the position
// conversations_duplicate_allowed expects when a conversation is given as an array. A field added
// to the record belongs here too, or its repetition goes unnoticed.
constexpr std::array<std::string_view, 6> kConversationKeys{"id",         "title",      "messages",
                                                            "created_at", "updated_at", "deleted_at"};
constexpr std::array<std::string_view, 2> kMessageKeys{"role", "content"};

template <std::size_t N>
bool conversations_key_in(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// "/a/b" -> {"a", "b"}.
std::vector<std::string_view> conversations_pointer_segments(std::string_view pointer) {
  // The segments are views into the pointer's text and must not outlive it. Escapes are not
  // decoded, which is enough for comparing with the plain names used here.
  std::vector<std::string_view> out;
  while (!pointer.empty()) {
    // Drops the leading slash; the pointer must be empty or start with one. "/conversations/3"
    // yields "conversations", leaves "/3", then yields "3" and ends.
    pointer.remove_prefix(1);
    const auto slash = pointer.find('/');
    out.push_back(pointer.substr(0, slash));
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
  }
  return out;
}

// A repeated member the records know invalidates the file; members they
// skip may repeat. The records come as objects or arrays, so a conversation
// sits at "/conversations/N" or "/0/N", a message below it at ".../messages/M"
// or ".../2/M".
bool conversations_duplicate_allowed(std::string_view object_pointer, std::string_view key) {
  const auto seg = conversations_pointer_segments(object_pointer);
  // No segments means the root object, where only the two lists are guarded.
  if (seg.empty()) return key != "conversations" && key != "cloud_versions";
  if (seg.size() == 2 && (seg[0] == "cloud_versions" || seg[0] == "1")) {
    return key != "kind" && key != "id" && key != "version";
  }
  const bool in_list = seg[0] == "conversations" || seg[0] == "0";
  // A second "title" in "/conversations/0" is refused, while a second key the record does not know
  // is let through.
  if (seg.size() == 2 && in_list) return !conversations_key_in(kConversationKeys, key);
  // Four segments are the list, the conversation's position, its messages and the message's
  // position, as in "/0/3/2/1" when everything is given as arrays.
  if (seg.size() == 4 && in_list && (seg[2] == "messages" || seg[2] == "2")) return !conversations_key_in(kMessageKeys, key);
  // Anything deeper or elsewhere is not read by the records, so repeats there do no harm.
  return true;
}

core::Result<ConversationStore> conversation_store_from_value(const core::Json& value) {
  return core::read_record<ConversationStore>(value);
}

core::Result<std::vector<AgentConversation>> conversations_from_value(const core::Json& value) {
  auto store = conversation_store_from_value(value);
  if (!store) return std::unexpected(store.error());
  return std::move(store->conversations);
}

// Builds a store from the conversations alone, so anything else the file held is not carried over.
// Changes that must keep the rest go through conversations_update_with.
core::Json conversations_to_value(const std::vector<AgentConversation>& conversations) {
  return core::write_record(ConversationStore{conversations});
}

// Shared by the file options and agent_conversations_from_text, so both judge repeated keys alike.
core::StrictJsonLimits conversations_limits() {
  core::StrictJsonLimits limits;
  limits.allow_duplicate = conversations_duplicate_allowed;
  return limits;
}

core::JsonFileOptions conversations_file_options(core::UnreadablePolicy policy, std::size_t max_bytes) {
  core::JsonFileOptions o;
  o.max_bytes = max_bytes;
  o.mode = core::JsonReadMode::Strict;
  o.kind = core::JsonKind::Any;  // the store may also be given as an array
  o.strict_limits = conversations_limits();
  o.on_unreadable = policy;
  // What cannot be used is kept aside and told by the read that finds it
  // (the sync's refusing file tells its refusal instead).
  o.set_aside_on_load = policy == core::UnreadablePolicy::KeepAside;
  // Decodes the records as well, so that well-formed JSON of the wrong shape counts as unusable
  // and falls under the policy too. The decoded list is thrown away; the callers decode again.
  o.validate = [](const core::Json& value) -> core::Status {
    auto list = conversations_from_value(value);
    if (!list) return std::unexpected(list.error());
    return {};
  };
  return o;
}

core::Status conversations_make_parent(const std::filesystem::path& path) {
  // A bare file name has no parent and needs no directory.
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  core::create_private_dirs(path.parent_path(), ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  return {};
}

core::Status conversations_update_with(const core::JsonFile& file, const AgentConversationsFile::StoreChange& change) {
  // The directory is made before update is entered, so a first write into a new location has
  // somewhere to go.
  if (auto st = conversations_make_parent(file.path()); !st) return st;
  return file.update([&](core::Json& value, core::JsonLoad::State) -> core::Status {
    auto store = conversation_store_from_value(value);
    if (!store) return std::unexpected(store.error());
    // A change that fails returns before value is assigned, so a half-edited store never reaches
    // it.
    if (auto st = change(*store); !st) return st;
    value = core::write_record(*store);
    return {};
  });
}

// A change of the list keeps what the sync noted of the cloud.
AgentConversationsFile::StoreChange list_change(const AgentConversationsFile::Change& change) {
  // Holds the change by reference, so the result must not outlive the argument. The callers here
  // use it within the same call.
  return [&change](ConversationStore& store) { return change(store.conversations); };
}

}  // namespace

core::Result<std::vector<AgentConversation>> agent_conversations_from_text(std::string_view text) {
  auto value = core::parse_strict(text, conversations_limits());
  if (!value) return std::unexpected(value.error());
  return conversations_from_value(*value);
}

core::Result<std::string> agent_conversations_to_text(const std::vector<AgentConversation>& conversations) {
  return core::dump_pretty(conversations_to_value(conversations));
}

AgentConversationsFile::AgentConversationsFile(std::filesystem::path path, std::size_t max_bytes)
    : file_(std::move(path), conversations_file_options(core::UnreadablePolicy::KeepAside, max_bytes)),
      max_bytes_(max_bytes) {}

core::Result<std::vector<AgentConversation>> AgentConversationsFile::load() const {
  core::JsonLoad loaded = file_.load();
  // A missing file is an empty list, not an error; one that exists but cannot be used answers its
  // error below.
  if (loaded.missing()) return std::vector<AgentConversation>{};
  if (!loaded.loaded()) return std::unexpected(loaded.error);
  return conversations_from_value(loaded.value);
}

// Turns every failure into an empty list. A caller that has to tell "none" from "unreadable" needs
// load instead.
std::vector<AgentConversation> AgentConversationsFile::read() const {
  auto list = load();
  return list ? std::move(*list) : std::vector<AgentConversation>{};
}

// Replaces the whole document without reading the old one, unlike update.
core::Status AgentConversationsFile::write(const std::vector<AgentConversation>& conversations) const {
  if (auto st = conversations_make_parent(file_.path()); !st) return st;
  return file_.save(conversations_to_value(conversations));
}

core::Status AgentConversationsFile::upsert(const AgentConversation& conversation) const {
  return update([&](std::vector<AgentConversation>& list) -> core::Status {
    // Only the first entry with the id is replaced, and it keeps its place in the list; a new id
    // goes to the end. Searching inside update means the list is the one just read, not an older
    // copy.
    auto it = std::find_if(list.begin(), list.end(), [&](const AgentConversation& c) { return c.id == conversation.id; });
    if (it != list.end()) {
      *it = conversation;
    } else {
      list.push_back(conversation);
    }
    return {};
  });
}

core::Status AgentConversationsFile::update(const Change& change) const {
  return conversations_update_with(file_, list_change(change));
}

// Differs from update in that an unusable file makes it fail and is left where it is.
core::Status AgentConversationsFile::update_existing(const Change& change) const {
  return update_store_existing(list_change(change));
}

core::Result<ConversationStore> AgentConversationsFile::load_store() const {
  // The sync's read: an unusable file fails it and stays for the reads that tell it.
  const core::JsonFile refusing(file_.path(), conversations_file_options(core::UnreadablePolicy::Refuse, max_bytes_));
  core::JsonLoad loaded = refusing.load();
  if (loaded.missing()) return ConversationStore{};
  if (!loaded.loaded()) return std::unexpected(loaded.error);
  // Unlike load, this gives the whole store, including what the sync noted of the cloud.
  return conversation_store_from_value(loaded.value);
}

core::Status AgentConversationsFile::update_store_existing(const StoreChange& change) const {
  // Same path, same lock; only the policy for an unusable file differs.
  const core::JsonFile refusing(file_.path(), conversations_file_options(core::UnreadablePolicy::Refuse, max_bytes_));
  return conversations_update_with(refusing, change);
}

// The directory is looked up on each call, so a returned object keeps the path that applied when
// it was made.
AgentConversationsFile agent_conversations_file() {
  return AgentConversationsFile(settings::config_dir_or_current() / kAgentConversationsFileName);
}

std::vector<AgentConversation> agent_conversations_read() { return agent_conversations_file().read(); }

core::Status agent_conversations_write(const std::vector<AgentConversation>& conversations) {
  return agent_conversations_file().write(conversations);
}

core::Status agent_conversation_upsert(const AgentConversation& conversation) {
  return agent_conversations_file().upsert(conversation);
}

}  // namespace quelby::notes
