/*
 * Creates the application's shared record, fills it with start-up values and hands it to the
 * shell. The constructor makes each part, app_state_new then sets values from the settings and the
 * environment, and manage_app_state connects subsystems through hook objects and registers
 * everything with the shell builder. The parts are held by shared pointers, so a lookup by type
 * and a path through AppState reach the same object. app_state_new has to run first, because
 * manage_app_state uses the parts without null checks.
 */
#include "app/app_state.h"
#include "app/feedback_wiring.h"
#include "app/meeting_wiring.h"
#include "app/notes_wiring.h"
#include "app/resource_path.h"
#include "app/telemetry_wiring.h"


#include "account/account_state.h"
#include "audio/audio_services.h"
#include "audio/audio_state.h"
#include "boards/boards_state.h"
#include "boards/card_calendar.h"
#include "calendar/calendar_sync_state.h"
#include "calendar/export_jobs.h"
#include "dictation/delivery/dictation_session.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay/announcement_overlay.h"
#include "host/asset_scope.h"
#include "host/file_manager.h"
#include "host/win32.h"
#include "input/app_classifier.h"
#include "input/foreground_elevation.h"
#include "input/hotkey_backend.h"
#include "input/input_state.h"
#include "input/text_injector.h"
#include "mcp/mcp_state.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "notes/commands/note_calendar.h"
#include "notes/jobs/scratchpad_window.h"
#include "notes/notes_state.h"
#include "notes_agent/notes_agent_state.h"
#include "notifications/notifications_state.h"
#include "settings/settings_state.h"
#include "stt_cloud/streaming.h"
#include "stt_local/cuda_transcribe.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_local_transcriber.h"
#include "telemetry/dictation_telemetry.h"
#include "telemetry/insights_store.h"
#include "text/text_state.h"

namespace quelby::app {

// Members are initialised in the order the header declares them, not in the order of this list.
// notes_agent is built from notes and boards, so it must stay declared after both; moved above
// them, it would read pointers that are not yet constructed.
AppState::AppState()
    : audio(std::make_shared<audio::AudioState>()),
      input(std::make_shared<input::InputState>()),
      stt_local(std::make_shared<stt_local::SttLocalState>()),
      settings(std::make_shared<settings::SettingsState>()),
      notifications(std::make_shared<notifications::NotificationsState>()),
      dictation(std::make_shared<dictation::DictationState>()),
      // The meetings folder, fixed here for the program's life.
      meeting(std::make_shared<meeting::MeetingState>(meeting::meeting_store_from_environment())),
      calendar_sync_state(std::make_shared<calendar::CalendarSyncState>()),
      notes(std::make_shared<notes::NotesState>()),
      boards(std::make_shared<boards::BoardsState>(boards::boards_file_from_environment())),
      account(std::make_shared<account::AccountState>()),
      mcp(std::make_shared<mcp::McpState>()),
      text(std::make_shared<text::TextState>()),
      notes_agent(std::make_shared<notes_agent::NotesAgentState>(notes_agent::NotesAgentState{notes, boards})) {}

// Only the record's own references are released here. A part lives on for as long as another
// shared pointer to it exists, for example one captured by a hook or a thread.
AppState::~AppState() = default;

// The order of the steps matters in two places: the audio devices come before the meeting clock
// that may follow them, and the desktop comes before the input objects built on it.
std::shared_ptr<AppState> app_state_new(const settings::AppSettings& settings,
                                        std::shared_ptr<input::HotkeyBackend> hotkey_backend) {
  auto state = std::make_shared<AppState>();
  // Written without taking the settings lock, which is fine only because no other thread can see
  // the record yet. Once it is shared, readers lock settings->mutex first.
  state->settings->value = settings;
  // The microphones the program sees (the stand-in; QUELBY_MIC_WAV feeds one).
  state->audio->devices = std::make_shared<host::AudioSystem>(host::audio_system_options_from_environment());
  // A stand-in running faster than real time takes the meeting's clock along.
  if (state->audio->devices->pace() != 1.0) meeting::meeting_runtime_on_audio_clock(*state->meeting->runtime, state->audio->devices);
  // The desktop the input subsystem works on (the stand-in for Windows'): the
  // hotkey backend's, so every back end and the injector share it and the
  // held trigger key.
  if (hotkey_backend) {
    // Both values are read from the backend here, before the pointer is moved away further down.
    state->input->desktop = hotkey_backend->desktop();
    state->input->held_trigger_vk = hotkey_backend->held_trigger_vk();
  } else {
    // Without a backend the program gets a fresh desktop, and held_trigger_vk stays as InputState
    // made it; the injector below is given that value.
    state->input->desktop = std::make_shared<host::win32::Desktop>();
  }
  // Needs the desktop chosen above, and must itself exist before the injector, which takes it as
  // its third argument.
  state->input->elevation = std::make_shared<input::ForegroundElevation>(state->input->desktop);
  state->input->text_injector = std::make_shared<input::ClipboardPasteInjector>(
      state->input->desktop, state->input->held_trigger_vk, state->input->elevation);
  state->input->app_context = std::make_shared<input::AppContext>(state->input->desktop);
  // Moved last, since the local pointer is null afterwards. When the caller passed no backend, the
  // field is simply null.
  state->input->hotkey_backend = std::move(hotkey_backend);
  // The model hub (QUELBY_WHISPER_MODEL_BASE_URL names another one).
  state->stt_local->whisper_download = stt_local::whisper_download_config_from_environment();
  // The Parakeet archive's host (QUELBY_PARAKEET_MODEL_BASE_URL names another one).
  state->stt_local->parakeet_download = stt_local::parakeet_download_config_from_environment();
  // The GPU server's release (QUELBY_CUDA_RELEASE_API_BASE, QUELBY_CUDA_RELEASE_PUBKEY).
  state->stt_local->cuda_release = stt_local::cuda_release_config_from_environment();
  // QUELBY_DIARIZATION_DOWNLOAD_BASE and QUELBY_HUGGINGFACE_BASE name other hosts.
  state->stt_local->diarization_download = stt_local::diarization_download_config_from_environment();
  state->stt_local->llm_download = stt_local::local_llm_download_config_from_environment();
  // Both coordinates must be present. With x = 120 and no y, the position keeps its initial value;
  // 0 and 0 count as a saved position, because the test is for presence and not for the number.
  if (settings.overlay_pos_x && settings.overlay_pos_y) {
    state->dictation->overlay_position.value = std::make_pair(*settings.overlay_pos_x, *settings.overlay_pos_y);
  }
  // From here on this is a separate value from settings->value.hotkey, so a change to the settings
  // alone does not reach it.
  state->dictation->dictation_hotkey.value = settings.hotkey;
  // Wrapped in a lambda, so the path is looked up when the meeting code asks for it and not during
  // start-up.
  state->meeting->aec_helper_path = [] { return resolve_resource_path(); };
  state->meeting->hooks = meeting_hooks();
  return state;
}

// The hook objects are filled before they are registered, so whoever fetches one by type finds its
// hooks in place. The hooks capture single parts and not the AppState pointer, so they do not keep
// the whole record alive.
void manage_app_state(host::ShellBuilder& builder, const std::shared_ptr<AppState>& state) {
  // What the audio commands ask of higher subsystems.
  auto audio_services = std::make_shared<audio::AudioServices>();
  // Holds a strong reference to the meeting part, so the question can still be answered after the
  // record itself is gone.
  audio_services->meeting_active = [meeting = state->meeting] { return meeting->lifecycle.active(); };
  audio_services->transcriber = stt_local::whisper_local_transcriber(state->stt_local, state->settings);
  audio_services->feedback = feedback_services();
  // What the capture pipeline calls in other parts; an unset hook takes its
  // fallback (see dictation/dictation_services.h).
  auto dictation_services = std::make_shared<dictation::DictationServices>();
  dictation_services->dictation_session = dictation::dictation_session;
  connect_meeting_hotkeys(*dictation_services);
  // Holds the local speech part weakly, so this hook does not prolong its life.
  dictation_services->cuda_server_transcribe = [stt = std::weak_ptr<stt_local::SttLocalState>(state->stt_local)](
                                                   const stt_local::DecodeOptions& decode, std::span<const float> samples,
                                                   const std::optional<std::string>& prompt) -> std::optional<std::string> {
    // The strong pointer lasts until the return, so the part cannot be destroyed in the middle of
    // a transcription.
    auto local = stt.lock();
    // The hook's return type has no room for an error, so a vanished part gives an empty answer.
    // The Parakeet hook below returns a Result and can report Unavailable instead.
    if (!local) return std::nullopt;
    return stt_local::cuda_server_transcribe(*local, decode, samples, prompt);
  };
  dictation_services->parakeet_transcribe =
      [stt = std::weak_ptr<stt_local::SttLocalState>(state->stt_local)](
          const std::string& wav, const std::string& model_dir, const std::string& provider, int gpu_device,
          const std::optional<std::string>& hotwords) -> core::Result<dictation::ParakeetAnswer> {
    // Keeps parakeet_sidecar valid for the whole call, since it is a member of the locked part.
    auto local = stt.lock();
    if (!local) return core::fail(core::ErrorKind::Unavailable, "The application is shutting down");
    std::optional<std::filesystem::path> hot;
    // The string is taken as a file path, not as the words themselves. Without it the callee gets
    // an empty optional.
    if (hotwords) hot = *hotwords;
    auto r = stt_local::parakeet_transcribe(local->parakeet_sidecar, wav, model_dir, provider, gpu_device, hot);
    if (!r) return core::fail(r.error());
    // Only the text is moved out of the result; cpu_fallback is a separate member and is still
    // valid to read.
    return dictation::ParakeetAnswer{std::move(r->text), r->cpu_fallback};
  };
  dictation_services->scratchpad_spawn_mic_thread = notes::scratchpad_show_window;
  auto boards_services = std::make_shared<boards::BoardsServices>();
  connect_meeting_boards(*boards_services, state->meeting->store);
  auto streaming = std::make_shared<stt_cloud::StreamingState>();
  streaming->deepgram.url = stt_cloud::deepgram_url_from_environment();
  // Each call registers one object under its type. A part added to AppState needs its own line
  // here as well, or commands that look it up by type will not find it.
  builder.manage(state)
      .manage(audio_services)
      .manage(dictation_services)
      .manage(streaming)
      .manage(state->audio)
      .manage(state->input)
      .manage(state->stt_local)
      .manage(state->settings)
      .manage(state->notifications)
      .manage(state->dictation)
      .manage(state->meeting)
      .manage(state->calendar_sync_state)
      .manage(state->notes)
      .manage(state->boards)
      .manage(boards_services)
      .manage(state->account)
      .manage(state->mcp)
      .manage(state->text)
      .manage(state->notes_agent)
      .manage(sync_services_wiring(state))
      .manage(std::make_shared<calendar::ExportJobs>())
      .manage(std::make_shared<boards::CardCalendarExport>(
          boards::CardCalendarExport{calendar::calendar_export_refresh_card, calendar::calendar_export_remove_card}))
      .manage(std::make_shared<notes::NoteCalendarExport>(
          notes::NoteCalendarExport{calendar::calendar_export_refresh_note, calendar::calendar_export_remove_note}))
      .manage(std::make_shared<host::FileManager>(host::FileManagerOptions{"xdg-open"}))
      .manage(std::make_shared<host::AssetScope>())
      .manage(std::make_shared<telemetry::Insights>())
      .manage(std::make_shared<telemetry::DictationTelemetry>())
      .manage(telemetry_state_wiring())
      .manage(std::make_shared<account::AnnouncementOverlay>(dictation::announcement_overlay()));
}

}  // namespace quelby::app
