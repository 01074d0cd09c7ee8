/*
 * Turns each attachment command call into one reply. An arm reads its arguments first and rejects
 * on the first that fails. The arms that upload, open or download then build a transfer from the
 * signed-in account and hand their work to run_blocking, which moves the call into a continuation
 * and replies from there. Listing and removing work directly on the local attachments folder and
 * need no account. The sync starter given at registration reaches the upload and remove arms and
 * runs once their change has succeeded.
 */
#include "notes/attachments/attachment_commands.h"

#include <filesystem>
#include <utility>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "host/async_runtime.h"
#include "host/file_manager.h"
#include "notes/attachments/attachment_download.h"
#include "settings/settings_state.h"

namespace quelby::notes {

namespace {

using commands::CommandCall;

// A blocking body's own result, told apart from the worker's failure.
template <class T>
struct BodyResult {
  core::Result<T> result;
};

// The signed-in account's transfer, or "not_logged_in".
core::Result<AttachmentTransfer> signed_in_transfer(const CommandCall& call) {
  // Each failing step returns its own error, and the order decides which one the caller sees: a
  // missing state object is reported before a missing sign-in. The secret is read here, when the
  // command arrives, not when the pool gets to the work.
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return std::unexpected(settings.error());
  auto secrets = call.state<account::CloudSecretStore>();
  if (!secrets) return std::unexpected(secrets.error());
  auto api = call.state<account::CloudApi>();
  if (!api) return std::unexpected(api.error());
  auto credentials = account::cloud_signed_in_credentials(**settings, **secrets);
  if (!credentials) return std::unexpected(credentials.error());
  return AttachmentTransfer{CloudSyncEndpoint{(*api)->client, (*api)->base(), credentials->secret},
                            attachments_folder(), std::nullopt};
}

// Runs `body` on the blocking pool and answers with `encode` of its value,
// its error, or `fallback` when the worker ends without a result; `after`
// runs on success before the answer.
template <class T, class Body, class Encode>
void run_blocking(CommandCall call, std::string_view fallback, Body body, Encode encode,
                  std::function<void(const host::AppHandle&)> after = {}) {
  // The arm may have returned before the pool runs the body, so the body owns its captures by
  // value. The call is kept out of it, because the continuation needs it for the reply.
  auto handle = call.app().runtime().spawn_blocking([body = std::move(body)]() mutable {
    return BodyResult<T>{body()};
  });
  std::move(handle).then([call = std::move(call), fallback = std::string(fallback), encode = std::move(encode),
                          after = std::move(after)](core::Result<BodyResult<T>> outcome) mutable {
    // Failure has two layers. An outcome without a value means the worker gave no result, and the
    // caller gets the fallback code; an error inside the outcome comes from the body and is passed
    // on unchanged. Each rejection returns at once, so a call gets a single reply.
    if (!outcome) return call.reject(fallback);
    if (!outcome->result) return call.reject(outcome->result.error());
    if (after) after(call.app());
    call.resolve_json(encode(*outcome->result));
  });
}

// The reply must be JSON text, so the path is quoted and escaped: C:\a goes out as "C:\\a". dump
// throws on text that is not UTF-8, so path_text has to supply UTF-8.
std::string path_reply(const std::filesystem::path& path) {
  return nlohmann::json(core::path_text(path)).dump();
}

void upload_attachment_arm(CommandCall call, const AttachmentSyncStarter& start_sync) {
  auto owner_type = call.arg<std::string>("ownerType");
  if (!owner_type) return call.reject(owner_type.error());
  auto owner_client_id = call.arg<std::string>("ownerClientId");
  if (!owner_client_id) return call.reject(owner_client_id.error());
  auto path = call.arg<std::string>("path");
  if (!path) return call.reject(path.error());
  auto transfer = signed_in_transfer(call);
  if (!transfer) return call.reject(transfer.error());
  // Everything read from the call has to be read before this point, because the call is moved away
  // here. The starter goes in as `after`, so a failed upload starts no sync.
  run_blocking<LocalAttachment>(
      std::move(call), kUploadFailed,
      [transfer = std::move(*transfer), type = std::move(*owner_type), owner = std::move(*owner_client_id),
       path = std::move(*path)] { return attachment_upload(transfer, type, owner, path); },
      [](const LocalAttachment& record) { return attachments_to_json(record); },
      start_sync);
}

void open_attachment_arm(CommandCall call) {
  auto client_id = call.arg<std::string>("clientId");
  if (!client_id) return call.reject(client_id.error());
  auto transfer = signed_in_transfer(call);
  if (!transfer) return call.reject(transfer.error());
  auto files = call.state<host::FileManager>();
  if (!files) return call.reject(files.error());
  // The bool carries no information: run_blocking needs a value to encode, and a successful open
  // is answered with the JSON text null.
  run_blocking<bool>(
      std::move(call), kOpenFailed,
      [transfer = std::move(*transfer), id = std::move(*client_id), files = std::move(*files)]() -> core::Result<bool> {
        if (auto st = attachment_open(transfer, id, *files); !st) return std::unexpected(st.error());
        return true;
      },
      [](bool) { return std::string("null"); });
}

void attachment_cache_path_arm(CommandCall call) {
  auto client_id = call.arg<std::string>("clientId");
  if (!client_id) return call.reject(client_id.error());
  auto transfer = signed_in_transfer(call);
  if (!transfer) return call.reject(transfer.error());
  run_blocking<std::filesystem::path>(
      std::move(call), kDownloadFailed,
      [transfer = std::move(*transfer), id = std::move(*client_id)] {
        return attachment_download_to_cache(transfer, id);
      },
      path_reply);
}

void download_attachment_to_arm(CommandCall call) {
  auto client_id = call.arg<std::string>("clientId");
  if (!client_id) return call.reject(client_id.error());
  auto dir = call.arg<std::string>("dir");
  if (!dir) return call.reject(dir.error());
  auto transfer = signed_in_transfer(call);
  if (!transfer) return call.reject(transfer.error());
  // The reply names the copy made in `dir`, not the file in the cache.
  run_blocking<std::filesystem::path>(
      std::move(call), kDownloadFailed,
      [transfer = std::move(*transfer), id = std::move(*client_id), dir = std::move(*dir)] {
        return attachment_download_to(transfer, id, dir);
      },
      path_reply);
}

void list_attachments_arm(CommandCall call) {
  auto owner_type = call.arg<std::string>("ownerType");
  if (!owner_type) return call.reject(owner_type.error());
  auto owner_client_id = call.arg<std::string>("ownerClientId");
  if (!owner_client_id) return call.reject(owner_client_id.error());
  // No transfer is built, so a signed-out user gets the list too. The records are read within the
  // arm itself, not on the pool.
  call.resolve_json(attachments_to_json(attachments_list_for_owner(attachments_folder(), *owner_type, *owner_client_id)));
}

void remove_attachment_arm(CommandCall call, const AttachmentSyncStarter& start_sync) {
  auto client_id = call.arg<std::string>("clientId");
  if (!client_id) return call.reject(client_id.error());
  // The tombstone is written before the sync starts, so that the cycle can find it. The null reply
  // means that the removal is recorded here, not that the cloud has taken it.
  if (auto st = attachment_tombstone(attachments_folder(), *client_id); !st) return call.reject(st.error());
  // Calling an empty std::function throws bad_function_call, hence the test; run_blocking tests
  // its `after` in the same way.
  if (start_sync) start_sync(call.app());
  call.resolve_null();
}

}  // namespace

void register_attachment_commands(commands::ArmRegistry& registry, AttachmentSyncStarter start_sync) {
  (void)registry.add("upload_attachment",
                     [start_sync](CommandCall call) { upload_attachment_arm(std::move(call), start_sync); });
  (void)registry.add("open_attachment", open_attachment_arm);
  (void)registry.add("attachment_cache_path", attachment_cache_path_arm);
  (void)registry.add("download_attachment_to", download_attachment_to_arm);
  (void)registry.add("list_attachments", list_attachments_arm);
  (void)registry.add("remove_attachment",
                     [start_sync](CommandCall call) { remove_attachment_arm(std::move(call), start_sync); });
}

}  // namespace quelby::notes
