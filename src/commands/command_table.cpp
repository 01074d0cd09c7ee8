#include "commands/command_table.h"

#include <array>
#include <bit>
#include <cstring>

namespace quelby::commands {

namespace {

// Every command, grouped by owning subsystem in the order of their lists.
// Names not in a telling row are inline with their own arm.
constexpr std::array<CommandRow, kCommandCount> kRows{{
    {"get_mcp_status", 1, Mode::Inline, ArmKind::Own},
    {"is_dev_channel", 1, Mode::Inline, ArmKind::Shared},
    {"is_first_run", 1, Mode::Inline, ArmKind::Own},
    {"is_internal_overlay_layout", 1, Mode::Inline, ArmKind::Shared},
    {"list_installed_apps", 1, Mode::Inline, ArmKind::Own},
    {"notification_run_action", 1, Mode::Inline, ArmKind::Own},
    {"notifications_add", 1, Mode::Inline, ArmKind::Own},
    {"notifications_clear", 1, Mode::Inline, ArmKind::Own},
    {"notifications_list", 1, Mode::Inline, ArmKind::Own},
    {"notifications_mark_all_read", 1, Mode::Inline, ArmKind::Own},
    {"notifications_mark_read", 1, Mode::Inline, ArmKind::Own},
    {"notify_update_available", 1, Mode::Inline, ArmKind::Own},
    {"persist_onboarding_progress", 1, Mode::Async, ArmKind::Own},
    {"regenerate_mcp_token", 1, Mode::Inline, ArmKind::Own},
    {"relaunch_app", 1, Mode::Inline, ArmKind::Own},
    {"set_notification_strings", 1, Mode::Inline, ArmKind::Own},
    {"show_announcement_advisory", 1, Mode::Inline, ArmKind::Own},
    {"clear_history", 2, Mode::Inline, ArmKind::Dispatcher},
    {"get_settings", 2, Mode::Inline, ArmKind::Own},
    {"open_privacy_settings", 2, Mode::Inline, ArmKind::Own},
    {"save_settings_cmd", 2, Mode::Inline, ArmKind::Own},
    {"set_dictionary_auto_sync_enabled", 2, Mode::Inline, ArmKind::Dispatcher},
    {"settings_is_degraded", 2, Mode::Inline, ArmKind::Own},
    {"list_audio_devices", 4, Mode::Inline, ArmKind::Own},
    {"list_audio_devices_detailed", 4, Mode::Inline, ArmKind::Own},
    {"probe_microphone_devices", 4, Mode::Inline, ArmKind::Own},
    {"request_microphone_permission", 4, Mode::Inline, ArmKind::Own},
    {"set_default_audio_source", 4, Mode::Inline, ArmKind::Own},
    {"start_microphone_test", 4, Mode::Thread, ArmKind::Own},
    {"start_onboarding_test_recording", 4, Mode::Thread, ArmKind::Dispatcher},
    {"test_microphone", 4, Mode::Inline, ArmKind::Own},
    {"test_recording_pipeline", 4, Mode::Inline, ArmKind::Own},
    {"benchmark_stt_backend", 5, Mode::Inline, ArmKind::Own},
    {"check_model", 5, Mode::Inline, ArmKind::Own},
    {"cleanup_model", 5, Mode::Inline, ArmKind::Own},
    {"cleanup_whisper_model_artifacts", 5, Mode::Inline, ArmKind::Own},
    {"delete_cuda_whisper_binary", 5, Mode::Inline, ArmKind::Own},
    {"delete_diarization_models", 5, Mode::Inline, ArmKind::Own},
    {"delete_parakeet_model", 5, Mode::Inline, ArmKind::Own},
    {"delete_whisper_model", 5, Mode::Inline, ArmKind::Own},
    {"download_cuda_whisper_binary", 5, Mode::Thread, ArmKind::Dispatcher},
    {"download_diarization_models", 5, Mode::Thread, ArmKind::Own},
    {"download_local_llm_model", 5, Mode::Inline, ArmKind::Own},
    {"download_parakeet_model", 5, Mode::Async, ArmKind::Own},
    {"download_whisper_model", 5, Mode::Thread, ArmKind::Own},
    {"get_cuda_whisper_status", 5, Mode::Inline, ArmKind::Own},
    {"get_diarization_model_status", 5, Mode::Inline, ArmKind::Own},
    {"get_gpu_fallback_count", 5, Mode::Inline, ArmKind::Own},
    {"get_hardware_profile", 5, Mode::Inline, ArmKind::Own},
    {"get_local_llm_status", 5, Mode::Inline, ArmKind::Own},
    {"get_model_health", 5, Mode::Inline, ArmKind::Own},
    {"get_model_inventory", 5, Mode::Inline, ArmKind::Own},
    {"get_model_path", 5, Mode::Inline, ArmKind::Own},
    {"get_parakeet_status", 5, Mode::Inline, ArmKind::Own},
    {"get_setup_status", 5, Mode::Inline, ArmKind::Own},
    {"gpu_test_transcription", 5, Mode::Inline, ArmKind::Own},
    {"list_inference_devices", 5, Mode::Inline, ArmKind::Own},
    {"list_local_llm_models", 5, Mode::Inline, ArmKind::Own},
    {"list_models", 5, Mode::Inline, ArmKind::Own},
    {"open_model_cache_folder", 5, Mode::Inline, ArmKind::Own},
    {"perf_get_baseline", 5, Mode::Inline, ArmKind::Own},
    {"repair_cuda_whisper_install", 5, Mode::Inline, ArmKind::Own},
    {"unload_cuda_server", 5, Mode::Inline, ArmKind::Own},
    {"apply_ai_to_note", 8, Mode::Async, ArmKind::Own},
    {"delete_llm_api_key", 8, Mode::Inline, ArmKind::Own},
    {"get_ai_model_registry", 8, Mode::Inline, ArmKind::Own},
    {"get_llm_key_statuses", 8, Mode::Inline, ArmKind::Own},
    {"list_openai_compatible_models", 8, Mode::Inline, ArmKind::Own},
    {"save_notes_prompt_presets", 8, Mode::Inline, ArmKind::Own},
    {"store_llm_api_key", 8, Mode::Inline, ArmKind::Own},
    {"test_llm_connection", 8, Mode::Inline, ArmKind::Own},
    {"test_llm_connection_for_config", 8, Mode::Inline, ArmKind::Own},
    {"transform_text_preview", 8, Mode::Async, ArmKind::Own},
    {"ack_celebration", 9, Mode::Inline, ArmKind::Own},
    {"cancel_mouse_button_capture", 9, Mode::Inline, ArmKind::Own},
    {"check_hotkey_permission", 9, Mode::Inline, ArmKind::Own},
    {"check_hotkey_safety", 9, Mode::Inline, ArmKind::Own},
    {"copy_to_clipboard", 9, Mode::Inline, ArmKind::Own},
    {"delete_history_entry", 9, Mode::Inline, ArmKind::Own},
    {"detect_current_app_class", 9, Mode::Inline, ArmKind::Own},
    {"dismiss_a11y_hint_for_app", 9, Mode::Inline, ArmKind::Own},
    {"export_history", 9, Mode::Inline, ArmKind::Own},
    {"get_history", 9, Mode::Inline, ArmKind::Own},
    {"get_overlay_backend_status", 9, Mode::Inline, ArmKind::Own},
    {"hide_overlay_temporarily", 9, Mode::Inline, ArmKind::Own},
    {"is_recording", 9, Mode::Inline, ArmKind::Own},
    {"overlay_primary_action", 9, Mode::InlineFollowUp, ArmKind::Own},
    {"overlay_run_action", 9, Mode::InlineFollowUp, ArmKind::Own},
    {"overlay_secondary_action", 9, Mode::Inline, ArmKind::Own},
    {"restart_app_with_a11y_flag", 9, Mode::Inline, ArmKind::Own},
    {"save_overlay_position", 9, Mode::Inline, ArmKind::Own},
    {"set_hotkey_capture", 9, Mode::Inline, ArmKind::Own},
    {"set_hotkey_rehearsal", 9, Mode::Inline, ArmKind::Own},
    {"start_mouse_button_capture", 9, Mode::Inline, ArmKind::Own},
    {"start_recording", 9, Mode::Inline, ArmKind::Own},
    {"stop_recording_and_transcribe", 9, Mode::Inline, ArmKind::Own},
    {"undo_last_instruction", 9, Mode::Inline, ArmKind::Own},
    {"vscode_paste_fix_apply", 9, Mode::Inline, ArmKind::Own},
    {"vscode_paste_fix_status", 9, Mode::Inline, ArmKind::Own},
    {"vscode_paste_fix_supported", 9, Mode::Inline, ArmKind::Own},
    {"calendar_export_status", 10, Mode::Inline, ArmKind::Own},
    {"cancel_microphone_test", 10, Mode::Inline, ArmKind::Own},
    {"check_accessibility_permission", 10, Mode::Inline, ArmKind::Dispatcher},
    {"delete_local_llm_model", 10, Mode::Inline, ArmKind::Own},
    {"detect_gpu_info", 10, Mode::Inline, ArmKind::Own},
    {"dismiss_meeting_suggestion", 10, Mode::Inline, ArmKind::Own},
    {"get_meeting_suggestion_snapshot", 10, Mode::Inline, ArmKind::Own},
    {"load_meeting", 10, Mode::Inline, ArmKind::Own},
    {"notifications_delete", 10, Mode::Inline, ArmKind::Own},
    {"prime_overlay_focus_target", 10, Mode::Inline, ArmKind::Own},
    {"rename_notebook", 10, Mode::Inline, ArmKind::Own},
    {"request_input_monitoring_permission", 10, Mode::Inline, ArmKind::Dispatcher},
    {"vscode_paste_fix_undo", 10, Mode::Inline, ArmKind::Own},
    {"cloud_begin_loopback_signin", 11, Mode::InlineFollowUp, ArmKind::Own},
    {"cloud_cancel_loopback_signin", 11, Mode::Inline, ArmKind::Own},
    {"cloud_logout", 11, Mode::Inline, ArmKind::Own},
    {"cloud_restore_session", 11, Mode::Inline, ArmKind::Own},
    {"cloud_show_reauth_advisory", 11, Mode::Inline, ArmKind::Own},
    {"cloud_store_session", 11, Mode::Inline, ArmKind::Own},
    {"cloud_test_stt_connection", 11, Mode::Inline, ArmKind::Own},
    {"cloud_track_lifecycle_event", 11, Mode::Inline, ArmKind::Own},
    {"delete_account", 11, Mode::Inline, ArmKind::Own},
    {"get_desktop_oauth_url", 11, Mode::Inline, ArmKind::Own},
    {"get_dictionary_sync_status", 11, Mode::Inline, ArmKind::Own},
    {"get_meeting_sync_status", 11, Mode::Inline, ArmKind::Own},
    {"get_notes_auto_sync_state", 11, Mode::Inline, ArmKind::Own},
    {"get_notes_sync_status", 11, Mode::Inline, ArmKind::Own},
    {"insights_get_usage", 11, Mode::Inline, ArmKind::Own},
    {"set_meeting_auto_sync_enabled", 11, Mode::Inline, ArmKind::Own},
    {"set_notes_auto_sync_enabled", 11, Mode::Inline, ArmKind::Own},
    {"sync_agent_conversations_now", 11, Mode::Inline, ArmKind::Own},
    {"sync_attachments_now", 11, Mode::Async, ArmKind::Own},
    {"sync_boards_now", 11, Mode::Async, ArmKind::Own},
    {"sync_dictionary_now", 11, Mode::Inline, ArmKind::Own},
    {"sync_meetings_now", 11, Mode::Inline, ArmKind::Own},
    {"sync_notes_now", 11, Mode::Async, ArmKind::Own},
    {"sync_transcriptions_now", 11, Mode::Inline, ArmKind::Own},
    {"apply_meeting_title", 17, Mode::Inline, ArmKind::Own},
    {"assign_meeting_speaker", 17, Mode::Inline, ArmKind::Own},
    {"cancel_meeting_processing", 17, Mode::Inline, ArmKind::Own},
    {"check_hotkey_browser_conflict", 17, Mode::Inline, ArmKind::Own},
    {"clear_meeting_transcript", 17, Mode::Inline, ArmKind::Own},
    {"delete_meeting", 17, Mode::InlineFollowUp, ArmKind::Own},
    {"delete_speaker_profile_cmd", 17, Mode::Inline, ArmKind::Own},
    {"dismiss_meeting_naming_banner", 17, Mode::Inline, ArmKind::Own},
    {"export_meeting_transcript", 17, Mode::Inline, ArmKind::Own},
    {"get_audio_tap_permission", 17, Mode::Inline, ArmKind::Own},
    {"get_meeting_audio_health", 17, Mode::Inline, ArmKind::Own},
    {"get_meeting_recording_config", 17, Mode::Inline, ArmKind::Own},
    {"get_meeting_session_snapshot", 17, Mode::Inline, ArmKind::Own},
    {"get_system_audio_available", 17, Mode::Inline, ArmKind::Own},
    {"get_system_audio_method", 17, Mode::Inline, ArmKind::Own},
    {"is_meeting_active", 17, Mode::Inline, ArmKind::Own},
    {"list_meetings", 17, Mode::Inline, ArmKind::Own},
    {"list_speaker_profiles", 17, Mode::Inline, ArmKind::Own},
    {"mark_meeting_note_user_edited", 17, Mode::Inline, ArmKind::Own},
    {"meeting_action_items", 17, Mode::Thread, ArmKind::Own},
    {"meeting_agent_chat", 17, Mode::Async, ArmKind::Own},
    {"meeting_ask_ai", 17, Mode::Thread, ArmKind::Own},
    {"meeting_audio_backend_status", 17, Mode::Inline, ArmKind::Own},
    {"meeting_browser_audio_feed", 17, Mode::Inline, ArmKind::Own},
    {"meeting_browser_audio_init", 17, Mode::Inline, ArmKind::Own},
    {"meeting_browser_audio_stop", 17, Mode::Inline, ArmKind::Own},
    {"meeting_clear_ai", 17, Mode::Inline, ArmKind::Own},
    {"meeting_control_state", 17, Mode::Inline, ArmKind::Own},
    {"meeting_exists", 17, Mode::Inline, ArmKind::Own},
    {"meeting_follow_up_email", 17, Mode::Thread, ArmKind::Own},
    {"meeting_generate_protocol", 17, Mode::Thread, ArmKind::Own},
    {"meeting_merge_speakers", 17, Mode::Inline, ArmKind::Own},
    {"meeting_save_draft", 17, Mode::Inline, ArmKind::Own},
    {"meeting_set_mic_mute", 17, Mode::Inline, ArmKind::Own},
    {"meeting_set_pause", 17, Mode::Inline, ArmKind::Own},
    {"meeting_summarize", 17, Mode::Thread, ArmKind::Own},
    {"meeting_tidy_speakers_cmd", 17, Mode::Thread, ArmKind::Own},
    {"meeting_toggle_mic_mute", 17, Mode::Inline, ArmKind::Own},
    {"meeting_toggle_pause", 17, Mode::Inline, ArmKind::Own},
    {"open_audio_tap_settings", 17, Mode::Inline, ArmKind::Own},
    {"prepare_meeting_replay", 17, Mode::Inline, ArmKind::Own},
    {"process_meeting_recording", 17, Mode::Thread, ArmKind::Own},
    {"reassign_meeting_segment", 17, Mode::Inline, ArmKind::Own},
    {"rediarize_meeting", 17, Mode::Thread, ArmKind::Own},
    {"refresh_meeting_recording_config", 17, Mode::Inline, ArmKind::Own},
    {"rename_meeting", 17, Mode::Inline, ArmKind::Own},
    {"save_meeting_curated_note", 17, Mode::Inline, ArmKind::Own},
    {"save_meeting_transcript", 17, Mode::Inline, ArmKind::Own},
    {"save_meeting_transcript_note", 17, Mode::Inline, ArmKind::Own},
    {"save_speaker_profile", 17, Mode::Inline, ArmKind::Own},
    {"scratchpad_meeting_context", 17, Mode::Inline, ArmKind::Own},
    {"start_meeting_session", 17, Mode::Inline, ArmKind::Own},
    {"start_meeting_session_with_mode", 17, Mode::Inline, ArmKind::Own},
    {"stop_meeting_session", 17, Mode::Inline, ArmKind::Own},
    {"suggest_meeting_title", 17, Mode::Inline, ArmKind::Own},
    {"summarize_meeting_transcript", 17, Mode::Inline, ArmKind::Own},
    {"update_meeting_segment_text", 17, Mode::Inline, ArmKind::Own},
    {"voice_profile_generate", 17, Mode::Async, ArmKind::Own},
    {"voice_profile_get", 17, Mode::Inline, ArmKind::Own},
    {"get_boards", 19, Mode::Inline, ArmKind::Dispatcher},
    {"get_card", 19, Mode::Inline, ArmKind::Dispatcher},
    {"meeting_create_board_from_action_items", 19, Mode::Inline, ArmKind::Dispatcher},
    {"move_card", 19, Mode::Inline, ArmKind::Dispatcher},
    {"calendar_export_backfill", 21, Mode::Thread, ArmKind::Own},
    {"calendar_export_clear", 21, Mode::Thread, ArmKind::Own},
    {"google_calendar_disconnect", 21, Mode::Inline, ArmKind::Own},
    {"google_calendar_find_imminent", 21, Mode::Inline, ArmKind::Own},
    {"google_calendar_get_events", 21, Mode::Inline, ArmKind::Own},
    {"google_calendar_start_auth", 21, Mode::InlineFollowUp, ArmKind::Own},
    {"google_calendar_status", 21, Mode::Inline, ArmKind::Own},
    {"google_calendar_sync_now", 21, Mode::Inline, ArmKind::Own},
    {"add_card_comment", 23, Mode::Inline, ArmKind::Own},
    {"add_checklist_item", 23, Mode::Inline, ArmKind::Own},
    {"add_column", 23, Mode::Inline, ArmKind::Own},
    {"ask_notes_assistant", 23, Mode::Inline, ArmKind::Own},
    {"attachment_cache_path", 23, Mode::Async, ArmKind::Own},
    {"classify_command_preview", 23, Mode::Async, ArmKind::Own},
    {"clear_agent_history", 23, Mode::Inline, ArmKind::Own},
    {"command_confirm_decision", 23, Mode::Inline, ArmKind::Own},
    {"create_board", 23, Mode::Inline, ArmKind::Own},
    {"create_card", 23, Mode::Inline, ArmKind::Own},
    {"create_note", 23, Mode::Inline, ArmKind::Own},
    {"create_notebook", 23, Mode::Inline, ArmKind::Own},
    {"create_notes_backup", 23, Mode::Inline, ArmKind::Own},
    {"delete_agent_conversation", 23, Mode::Inline, ArmKind::Own},
    {"delete_board", 23, Mode::Inline, ArmKind::Own},
    {"delete_card", 23, Mode::InlineFollowUp, ArmKind::Own},
    {"delete_checklist_item", 23, Mode::Inline, ArmKind::Own},
    {"delete_column", 23, Mode::Inline, ArmKind::Own},
    {"delete_note", 23, Mode::InlineFollowUp, ArmKind::Own},
    {"delete_notebook", 23, Mode::Inline, ArmKind::Own},
    {"download_attachment_to", 23, Mode::Async, ArmKind::Own},
    {"empty_notes_trash", 23, Mode::Inline, ArmKind::Own},
    {"empty_trash_notes", 23, Mode::Inline, ArmKind::Own},
    {"export_note_html_file", 23, Mode::Inline, ArmKind::Own},
    {"export_note_pdf", 23, Mode::Async, ArmKind::Own},
    {"export_note_portable", 23, Mode::Inline, ArmKind::Own},
    {"export_notes_markdown", 23, Mode::Inline, ArmKind::Own},
    {"export_notes_markdown_to", 23, Mode::Inline, ArmKind::Own},
    {"export_single_note_markdown_to", 23, Mode::Inline, ArmKind::Own},
    {"filter_notes", 23, Mode::Inline, ArmKind::Own},
    {"get_agent_conversations", 23, Mode::Inline, ArmKind::Own},
    {"get_agent_history", 23, Mode::Inline, ArmKind::Own},
    {"get_all_boards", 23, Mode::Inline, ArmKind::Own},
    {"get_board_view", 23, Mode::Inline, ArmKind::Own},
    {"get_cards_linked_to_note", 23, Mode::Inline, ArmKind::Own},
    {"get_my_tasks", 23, Mode::Inline, ArmKind::Own},
    {"get_note_backlinks", 23, Mode::Inline, ArmKind::Own},
    {"get_note_graph", 23, Mode::Inline, ArmKind::Own},
    {"get_note_revisions", 23, Mode::Inline, ArmKind::Own},
    {"get_notebooks", 23, Mode::Inline, ArmKind::Own},
    {"get_notes_list", 23, Mode::Inline, ArmKind::Own},
    {"get_trashed_notes", 23, Mode::Inline, ArmKind::Own},
    {"get_vector_search_status", 23, Mode::Inline, ArmKind::Own},
    {"import_converted_note", 23, Mode::Inline, ArmKind::Own},
    {"import_note_from_file", 23, Mode::Inline, ArmKind::Own},
    {"import_pdf_as_note", 23, Mode::Inline, ArmKind::Own},
    {"is_notes_enabled", 23, Mode::Inline, ArmKind::Own},
    {"link_card_to_note", 23, Mode::Inline, ArmKind::Own},
    {"list_attachments", 23, Mode::Inline, ArmKind::Own},
    {"mirror_notes_markdown_now", 23, Mode::Inline, ArmKind::Own},
    {"move_note_to_notebook", 23, Mode::Inline, ArmKind::Own},
    {"note_exists", 23, Mode::Inline, ArmKind::Own},
    {"notes_agent_apply_action", 23, Mode::Inline, ArmKind::Own},
    {"notes_agent_apply_backlink", 23, Mode::Inline, ArmKind::Own},
    {"notes_agent_chat", 23, Mode::Async, ArmKind::Own},
    {"notes_agent_clear_history", 23, Mode::Inline, ArmKind::Own},
    {"notes_agent_load_history", 23, Mode::Inline, ArmKind::Own},
    {"notes_agent_save_history", 23, Mode::Inline, ArmKind::Own},
    {"open_attachment", 23, Mode::Async, ArmKind::Own},
    {"purge_note_forever", 23, Mode::Inline, ArmKind::Own},
    {"quick_save_to_notes", 23, Mode::Inline, ArmKind::Own},
    {"read_import_bytes", 23, Mode::Inline, ArmKind::Own},
    {"redo_note_cmd", 23, Mode::Inline, ArmKind::Own},
    {"reindex_vector_store", 23, Mode::Inline, ArmKind::Own},
    {"remove_attachment", 23, Mode::Inline, ArmKind::Own},
    {"rename_board", 23, Mode::Inline, ArmKind::Own},
    {"rename_column", 23, Mode::Inline, ArmKind::Own},
    {"reorder_columns", 23, Mode::Inline, ArmKind::Own},
    {"restore_note", 23, Mode::Inline, ArmKind::Own},
    {"restore_note_revision", 23, Mode::Inline, ArmKind::Own},
    {"save_agent_conversation_note", 23, Mode::Inline, ArmKind::Own},
    {"scratchpad_close", 23, Mode::Inline, ArmKind::Own},
    {"scratchpad_expand_to_notes", 23, Mode::Inline, ArmKind::Own},
    {"scratchpad_open", 23, Mode::Inline, ArmKind::Own},
    {"scratchpad_save", 23, Mode::Inline, ArmKind::Own},
    {"scratchpad_toggle", 23, Mode::Inline, ArmKind::Own},
    {"search_cards", 23, Mode::Inline, ArmKind::Own},
    {"search_notes", 23, Mode::Inline, ArmKind::Own},
    {"select_agent_conversation", 23, Mode::Inline, ArmKind::Own},
    {"semantic_search_notes", 23, Mode::Inline, ArmKind::Own},
    {"set_card_completed", 23, Mode::Inline, ArmKind::Own},
    {"set_card_due", 23, Mode::Inline, ArmKind::Own},
    {"set_card_labels", 23, Mode::Inline, ArmKind::Own},
    {"set_card_lead_times", 23, Mode::Inline, ArmKind::Own},
    {"set_card_reminder", 23, Mode::Inline, ArmKind::Own},
    {"set_column_color", 23, Mode::Inline, ArmKind::Own},
    {"set_column_wip_limit", 23, Mode::Inline, ArmKind::Own},
    {"set_note_lead_times", 23, Mode::Inline, ArmKind::Own},
    {"set_note_todo", 23, Mode::Inline, ArmKind::Own},
    {"set_reminder", 23, Mode::Inline, ArmKind::Own},
    {"set_todo_due", 23, Mode::Inline, ArmKind::Own},
    {"start_agent_session", 23, Mode::Inline, ArmKind::Own},
    {"stop_agent_session", 23, Mode::Inline, ArmKind::Own},
    {"toggle_checklist_item", 23, Mode::Inline, ArmKind::Own},
    {"toggle_todo_complete", 23, Mode::Inline, ArmKind::Own},
    {"undo_note_cmd", 23, Mode::Inline, ArmKind::Own},
    {"update_card", 23, Mode::Inline, ArmKind::Own},
    {"update_note", 23, Mode::Inline, ArmKind::Own},
    {"upload_attachment", 23, Mode::Async, ArmKind::Own},
    {"upsert_agent_conversation", 23, Mode::Inline, ArmKind::Own},
    {"collect_support_diagnostics", 26, Mode::Inline, ArmKind::Own},
    {"get_lifetime_stats", 26, Mode::Inline, ArmKind::Own},
    {"get_log_folder", 26, Mode::Inline, ArmKind::Own},
    {"get_permission_health", 26, Mode::Inline, ArmKind::Own},
    {"run_data_retention_cleanup", 26, Mode::Inline, ArmKind::Own},
    {"sentry_test_capture", 26, Mode::Inline, ArmKind::Own},
    {"start_feedback_recording", 26, Mode::Thread, ArmKind::Own},
    {"stop_feedback_recording", 26, Mode::Inline, ArmKind::Own},
    {"submit_feedback", 26, Mode::Inline, ArmKind::Own},
    {"upload_feedback_diagnostics", 26, Mode::Inline, ArmKind::Own},
}};

static_assert(std::endian::native == std::endian::little, "the name words are built little-endian");

// A name as two 8-byte words: its first and its last 8 bytes (they overlap
// for names under 16 bytes). With the length they settle names up to 16
// bytes; longer ones compare their middle only when both words match.
struct Candidate {
  std::uint64_t head;
  std::uint64_t tail;
  std::uint16_t index;
};

constexpr std::uint64_t word_at(std::string_view s, std::size_t at) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) w |= std::uint64_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
  return w;
}

struct Buckets {
  std::array<Candidate, kCommandCount> candidates{};
  std::array<std::uint16_t, kMaxCommandName + 2> start{};  // candidates of length n: [start[n], start[n+1])
};

constexpr Buckets make_buckets() {
  Buckets b;
  std::size_t at = 0;
  for (std::size_t n = 0; n <= kMaxCommandName + 1; ++n) {
    b.start[n] = static_cast<std::uint16_t>(at);
    for (std::size_t i = 0; i < kRows.size(); ++i) {
      const auto name = kRows[i].name;
      if (name.size() != n) continue;
      b.candidates[at++] = Candidate{word_at(name, 0), word_at(name, n - 8), static_cast<std::uint16_t>(i)};
    }
  }
  return b;
}

constexpr bool names_well_formed() {
  for (const auto& r : kRows) {
    if (r.name.size() < kMinCommandName || r.name.size() > kMaxCommandName) return false;
    for (char c : r.name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
  }
  return true;
}
static_assert(names_well_formed(), "command names are 8 to 38 bytes of snake_case ASCII");

constexpr Buckets kBuckets = make_buckets();
static_assert(kBuckets.start[kMaxCommandName + 1] == kCommandCount);

constexpr std::uint16_t find_row(std::string_view name) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].name == name) return static_cast<std::uint16_t>(i);
  }
  return 0xFFFF;
}
constexpr std::uint16_t kDevChannel = find_row("is_dev_channel");
constexpr std::uint16_t kOverlayLayout = find_row("is_internal_overlay_layout");
static_assert(kDevChannel != 0xFFFF && kOverlayLayout != 0xFFFF);

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace

std::span<const CommandRow, kCommandCount> command_rows() noexcept { return kRows; }

std::optional<std::uint16_t> command_index(std::string_view name) noexcept {
  const std::size_t n = name.size();
  if (n < kMinCommandName || n > kMaxCommandName) return std::nullopt;
  const char* p = name.data();
  const std::uint64_t head = load_word(p);
  const std::uint64_t tail = load_word(p + n - 8);
  const std::size_t end = kBuckets.start[n + 1];
  for (std::size_t i = kBuckets.start[n]; i < end; ++i) {
    const Candidate& c = kBuckets.candidates[i];
    if (c.head != head || c.tail != tail) continue;
    if (n <= 16 || std::memcmp(kRows[c.index].name.data() + 8, p + 8, n - 16) == 0) return c.index;
  }
  return std::nullopt;
}

std::uint16_t arm_slot(std::uint16_t index) noexcept { return index == kOverlayLayout ? kDevChannel : index; }

}  // namespace quelby::commands
