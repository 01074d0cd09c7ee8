#include "boards/boards_sync.h"

#include "account/cloud_sync_pass.h"
#include "boards/boards_cloud_sync.h"
#include "boards/boards_state.h"
#include "core/log.h"
#include "host/shell.h"

namespace quelby::boards {

namespace {
constexpr std::string_view kBoardsSyncPassLog = "quelby_lib::boards::sync";
}  // namespace

core::Status boards_sync_pass(const host::AppHandle& app) {
  auto boards = app.state<BoardsState>();
  if (!boards) return {};
  const account::CloudSyncPass pass{boards->boards_sync_running, &settings::AppSettings::boards_last_sync_at,
                                    &settings::AppSettings::boards_sync_enabled};
  return account::run_cloud_sync_pass(
      app, pass,
      [](const account::CloudApi& api, const std::string& token, const std::string& cursor) -> core::Result<std::string> {
        auto out = boards_cloud_sync(notes::CloudSyncEndpoint{api.client, api.base(), token}, cursor);
        if (!out) return std::unexpected(out.error());
        core::log::debug(kBoardsSyncPassLog, "[boards-sync] pulled {} boards, {} cards; pushed {} boards, {} cards",
                         out->boards_pulled, out->cards_pulled, out->boards_pushed, out->cards_pushed);
        return out->cursor;
      });
}

}  // namespace quelby::boards
