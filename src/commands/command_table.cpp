/*
 * Keeps the fixed list of command names with their attributes and turns a name into its row number
 * without hashing or allocating. During compilation the rows are checked, then sorted into buckets
 * by name length, each candidate carrying two 8-byte words cut from its name. At run time a lookup
 * goes from the length to one bucket, compares the two words, and reads the name text only for
 * longer names whose words both match. The resulting number indexes the row list, and a last step
 * folds one command onto another's slot. The tables are compile-time constants, so no setup call
 * has to come before a lookup.
 */
#include "commands/command_table.h"

#include <array>
#include <bit>
#include <cstring>

namespace quelby::commands {

namespace {

// Every command, grouped by owning subsystem in the order of their lists.
// Names not in a telling row are inline with their own arm.
constexpr std::array<CommandRow, kCommandCount> kRows{{
    {"get_mcp_status", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"is_dev_channel", Subsystem::Shell, Mode::Inline, ArmKind::Shared},
    {"is_first_run", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"is_internal_overlay_layout", Subsystem::Shell, Mode::Inline, ArmKind::Shared},
    {"list_installed_apps", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"notification_run_action", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"notifications_add", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"notifications_clear", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"notifications_list", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"notifications_mark_all_read", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"notifications_mark_read", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"notify_update_available", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"persist_onboarding_progress", Subsystem::Shell, Mode::Async, ArmKind::Own},
    {"regenerate_mcp_token", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"relaunch_app", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"set_notification_strings", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"show_announcement_advisory", Subsystem::Shell, Mode::Inline, ArmKind::Own},
    {"clear_history", Subsystem::Settings, Mode::Inline, ArmKind::Dispatcher},
    {"get_settings", Subsystem::Settings, Mode::Inline, ArmKind::Own},
    {"open_privacy_settings", Subsystem::Settings, Mode::Inline, ArmKind::Own},
    {"save_settings_cmd", Subsystem::Settings, Mode::Inline, ArmKind::Own},
    {"set_dictionary_auto_sync_enabled", Subsystem::Settings, Mode::Inline, ArmKind::Dispatcher},
    {"settings_is_degraded", Subsystem::Settings, Mode::Inline, ArmKind::Own},
    {"list_audio_devices", Subsystem::Audio, Mode::Inline, ArmKind::Own},
    {"list_audio_devices_detailed", Subsystem::Audio, Mode::Inline, ArmKind::Own},
    {"probe_microphone_devices", Subsystem::Audio, Mode::Inline, ArmKind::Own},
    {"request_microphone_permission", Subsystem::Audio, Mode::Inline, ArmKind::Own},
    {"set_default_audio_source", Subsystem::Audio, Mode::Inline, ArmKind::Own},
    {"start_microphone_test", Subsystem::Audio, Mode::Thread, ArmKind::Own},
    {"start_onboarding_test_recording", Subsystem::Audio, Mode::Thread, ArmKind::Dispatcher},
    {"test_microphone", Subsystem::Audio, Mode::Inline, ArmKind::Own},
    {"test_recording_pipeline", Subsystem::Audio, Mode::Inline, ArmKind::Own},
    {"benchmark_stt_backend", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"check_model", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"cleanup_model", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"cleanup_whisper_model_artifacts", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"delete_cuda_whisper_binary", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"delete_diarization_models", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"delete_parakeet_model", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"delete_whisper_model", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"download_cuda_whisper_binary", Subsystem::LocalStt, Mode::Thread, ArmKind::Dispatcher},
    {"download_diarization_models", Subsystem::LocalStt, Mode::Thread, ArmKind::Own},
    {"download_local_llm_model", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"download_parakeet_model", Subsystem::LocalStt, Mode::Async, ArmKind::Own},
    {"download_whisper_model", Subsystem::LocalStt, Mode::Thread, ArmKind::Own},
    {"get_cuda_whisper_status", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"get_diarization_model_status", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"get_gpu_fallback_count", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"get_hardware_profile", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"get_local_llm_status", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"get_model_health", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"get_model_inventory", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"get_model_path", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"get_parakeet_status", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"get_setup_status", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"gpu_test_transcription", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"list_inference_devices", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"list_local_llm_models", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"list_models", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"open_model_cache_folder", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"perf_get_baseline", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"repair_cuda_whisper_install", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"unload_cuda_server", Subsystem::LocalStt, Mode::Inline, ArmKind::Own},
    {"apply_ai_to_note", Subsystem::Llm, Mode::Async, ArmKind::Own},
    {"delete_llm_api_key", Subsystem::Llm, Mode::Inline, ArmKind::Own},
    {"get_ai_model_registry", Subsystem::Llm, Mode::Inline, ArmKind::Own},
    {"get_llm_key_statuses", Subsystem::Llm, Mode::Inline, ArmKind::Own},
    {"list_openai_compatible_models", Subsystem::Llm, Mode::Inline, ArmKind::Own},
    {"save_notes_prompt_presets", Subsystem::Llm, Mode::Inline, ArmKind::Own},
    {"store_llm_api_key", Subsystem::Llm, Mode::Inline, ArmKind::Own},
    {"test_llm_connection", Subsystem::Llm, Mode::Inline, ArmKind::Own},
    {"test_llm_connection_for_config", Subsystem::Llm, Mode::Inline, ArmKind::Own},
    {"transform_text_preview", Subsystem::Llm, Mode::Async, ArmKind::Own},
    {"ack_celebration", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"cancel_mouse_button_capture", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"check_hotkey_permission", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"check_hotkey_safety", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"copy_to_clipboard", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"delete_history_entry", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"detect_current_app_class", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"dismiss_a11y_hint_for_app", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"export_history", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"get_history", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"get_overlay_backend_status", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"hide_overlay_temporarily", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"is_recording", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"overlay_primary_action", Subsystem::Dictation, Mode::InlineFollowUp, ArmKind::Own},
    {"overlay_run_action", Subsystem::Dictation, Mode::InlineFollowUp, ArmKind::Own},
    {"overlay_secondary_action", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"restart_app_with_a11y_flag", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"save_overlay_position", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"set_hotkey_capture", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"set_hotkey_rehearsal", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"start_mouse_button_capture", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"start_recording", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"stop_recording_and_transcribe", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"undo_last_instruction", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"vscode_paste_fix_apply", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"vscode_paste_fix_status", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"vscode_paste_fix_supported", Subsystem::Dictation, Mode::Inline, ArmKind::Own},
    {"calendar_export_status", Subsystem::Dispatch, Mode::Inline, ArmKind::Own},
    {"cancel_microphone_test", Subsystem::Dispatch, Mode::Inline, ArmKind::Own},
    {"check_accessibility_permission", Subsystem::Dispatch, Mode::Inline, ArmKind::Dispatcher},
    {"delete_local_llm_model", Subsystem::Dispatch, Mode::Inline, ArmKind::Own},
    {"detect_gpu_info", Subsystem::Dispatch, Mode::Inline, ArmKind::Own},
    {"dismiss_meeting_suggestion", Subsystem::Dispatch, Mode::Inline, ArmKind::Own},
    {"get_meeting_suggestion_snapshot", Subsystem::Dispatch, Mode::Inline, ArmKind::Own},
    {"load_meeting", Subsystem::Dispatch, Mode::Inline, ArmKind::Own},
    {"notifications_delete", Subsystem::Dispatch, Mode::Inline, ArmKind::Own},
    {"prime_overlay_focus_target", Subsystem::Dispatch, Mode::Inline, ArmKind::Own},
    {"rename_notebook", Subsystem::Dispatch, Mode::Inline, ArmKind::Own},
    {"request_input_monitoring_permission", Subsystem::Dispatch, Mode::Inline, ArmKind::Dispatcher},
    {"vscode_paste_fix_undo", Subsystem::Dispatch, Mode::Inline, ArmKind::Own},
    {"cloud_begin_loopback_signin", Subsystem::Account, Mode::InlineFollowUp, ArmKind::Own},
    {"cloud_cancel_loopback_signin", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"cloud_logout", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"cloud_restore_session", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"cloud_show_reauth_advisory", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"cloud_store_session", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"cloud_test_stt_connection", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"cloud_track_lifecycle_event", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"delete_account", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"get_desktop_oauth_url", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"get_dictionary_sync_status", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"get_meeting_sync_status", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"get_notes_auto_sync_state", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"get_notes_sync_status", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"insights_get_usage", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"set_meeting_auto_sync_enabled", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"set_notes_auto_sync_enabled", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"sync_agent_conversations_now", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"sync_apply_held_deletions", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"sync_attachments_now", Subsystem::Account, Mode::Async, ArmKind::Own},
    {"sync_boards_now", Subsystem::Account, Mode::Async, ArmKind::Own},
    {"sync_dictionary_now", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"sync_meetings_now", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"sync_notes_now", Subsystem::Account, Mode::Async, ArmKind::Own},
    {"sync_transcriptions_now", Subsystem::Account, Mode::Inline, ArmKind::Own},
    {"apply_meeting_title", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"assign_meeting_speaker", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"cancel_meeting_processing", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"check_hotkey_browser_conflict", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"clear_meeting_transcript", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"delete_meeting", Subsystem::MeetingAi, Mode::InlineFollowUp, ArmKind::Own},
    {"delete_speaker_profile_cmd", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"dismiss_meeting_naming_banner", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"export_meeting_transcript", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"get_audio_tap_permission", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"get_meeting_audio_health", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"get_meeting_recording_config", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"get_meeting_session_snapshot", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"get_system_audio_available", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"get_system_audio_method", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"is_meeting_active", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"list_meetings", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"list_speaker_profiles", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"mark_meeting_note_user_edited", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_action_items", Subsystem::MeetingAi, Mode::Thread, ArmKind::Own},
    {"meeting_agent_chat", Subsystem::MeetingAi, Mode::Async, ArmKind::Own},
    {"meeting_ask_ai", Subsystem::MeetingAi, Mode::Thread, ArmKind::Own},
    {"meeting_audio_backend_status", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_browser_audio_feed", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_browser_audio_init", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_browser_audio_stop", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_clear_ai", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_control_state", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_exists", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_follow_up_email", Subsystem::MeetingAi, Mode::Thread, ArmKind::Own},
    {"meeting_generate_protocol", Subsystem::MeetingAi, Mode::Thread, ArmKind::Own},
    {"meeting_merge_speakers", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_save_draft", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_set_mic_mute", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_set_pause", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_summarize", Subsystem::MeetingAi, Mode::Thread, ArmKind::Own},
    {"meeting_tidy_speakers_cmd", Subsystem::MeetingAi, Mode::Thread, ArmKind::Own},
    {"meeting_toggle_mic_mute", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"meeting_toggle_pause", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"open_audio_tap_settings", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"prepare_meeting_replay", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"process_meeting_recording", Subsystem::MeetingAi, Mode::Thread, ArmKind::Own},
    {"reassign_meeting_segment", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"rediarize_meeting", Subsystem::MeetingAi, Mode::Thread, ArmKind::Own},
    {"refresh_meeting_recording_config", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"rename_meeting", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"save_meeting_curated_note", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"save_meeting_transcript", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"save_meeting_transcript_note", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"save_speaker_profile", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"scratchpad_meeting_context", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"start_meeting_session", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"start_meeting_session_with_mode", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"stop_meeting_session", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"suggest_meeting_title", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"summarize_meeting_transcript", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"update_meeting_segment_text", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"voice_profile_generate", Subsystem::MeetingAi, Mode::Async, ArmKind::Own},
    {"voice_profile_get", Subsystem::MeetingAi, Mode::Inline, ArmKind::Own},
    {"get_boards", Subsystem::Boards, Mode::Inline, ArmKind::Dispatcher},
    {"get_card", Subsystem::Boards, Mode::Inline, ArmKind::Dispatcher},
    {"meeting_create_board_from_action_items", Subsystem::Boards, Mode::Inline, ArmKind::Dispatcher},
    {"move_card", Subsystem::Boards, Mode::Inline, ArmKind::Dispatcher},
    {"calendar_export_backfill", Subsystem::Calendar, Mode::Thread, ArmKind::Own},
    {"calendar_export_clear", Subsystem::Calendar, Mode::Thread, ArmKind::Own},
    {"google_calendar_disconnect", Subsystem::Calendar, Mode::Inline, ArmKind::Own},
    {"google_calendar_find_imminent", Subsystem::Calendar, Mode::Inline, ArmKind::Own},
    {"google_calendar_get_events", Subsystem::Calendar, Mode::Inline, ArmKind::Own},
    {"google_calendar_start_auth", Subsystem::Calendar, Mode::InlineFollowUp, ArmKind::Own},
    {"google_calendar_status", Subsystem::Calendar, Mode::Inline, ArmKind::Own},
    {"google_calendar_sync_now", Subsystem::Calendar, Mode::Inline, ArmKind::Own},
    {"add_card_comment", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"add_checklist_item", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"add_column", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"ask_notes_assistant", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"attachment_cache_path", Subsystem::NotesCommands, Mode::Async, ArmKind::Own},
    {"classify_command_preview", Subsystem::NotesCommands, Mode::Async, ArmKind::Own},
    {"clear_agent_history", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"command_confirm_decision", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"create_board", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"create_card", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"create_note", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"create_notebook", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"create_notes_backup", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"delete_agent_conversation", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"delete_board", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"delete_card", Subsystem::NotesCommands, Mode::InlineFollowUp, ArmKind::Own},
    {"delete_checklist_item", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"delete_column", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"delete_note", Subsystem::NotesCommands, Mode::InlineFollowUp, ArmKind::Own},
    {"delete_notebook", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"download_attachment_to", Subsystem::NotesCommands, Mode::Async, ArmKind::Own},
    {"empty_notes_trash", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"empty_trash_notes", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"export_note_html_file", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"export_note_pdf", Subsystem::NotesCommands, Mode::Async, ArmKind::Own},
    {"export_note_portable", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"export_notes_markdown", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"export_notes_markdown_to", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"export_single_note_markdown_to", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"filter_notes", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_agent_conversations", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_agent_history", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_all_boards", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_board_view", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_cards_linked_to_note", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_my_tasks", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_note_backlinks", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_note_graph", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_note_revisions", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_notebooks", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_notes_list", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_trashed_notes", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"get_vector_search_status", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"import_converted_note", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"import_note_from_file", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"import_pdf_as_note", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"is_notes_enabled", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"link_card_to_note", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"list_attachments", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"mirror_notes_markdown_now", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"move_note_to_notebook", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"note_exists", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"notes_agent_apply_action", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"notes_agent_apply_backlink", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"notes_agent_chat", Subsystem::NotesCommands, Mode::Async, ArmKind::Own},
    {"notes_agent_clear_history", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"notes_agent_load_history", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"notes_agent_save_history", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"open_attachment", Subsystem::NotesCommands, Mode::Async, ArmKind::Own},
    {"purge_note_forever", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"quick_save_to_notes", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"read_import_bytes", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"redo_note_cmd", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"reindex_vector_store", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"remove_attachment", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"rename_board", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"rename_column", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"reorder_columns", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"restore_note", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"restore_note_revision", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"save_agent_conversation_note", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"scratchpad_close", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"scratchpad_expand_to_notes", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"scratchpad_open", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"scratchpad_save", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"scratchpad_toggle", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"search_cards", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"search_notes", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"select_agent_conversation", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"semantic_search_notes", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"set_card_completed", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"set_card_due", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"set_card_labels", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"set_card_lead_times", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"set_card_reminder", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"set_column_color", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"set_column_wip_limit", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"set_note_lead_times", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"set_note_todo", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"set_reminder", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"set_todo_due", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"start_agent_session", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"stop_agent_session", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"toggle_checklist_item", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"toggle_todo_complete", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"undo_note_cmd", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"update_card", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"update_note", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"upload_attachment", Subsystem::NotesCommands, Mode::Async, ArmKind::Own},
    {"upsert_agent_conversation", Subsystem::NotesCommands, Mode::Inline, ArmKind::Own},
    {"collect_support_diagnostics", Subsystem::Telemetry, Mode::Inline, ArmKind::Own},
    {"get_lifetime_stats", Subsystem::Telemetry, Mode::Inline, ArmKind::Own},
    {"get_log_folder", Subsystem::Telemetry, Mode::Inline, ArmKind::Own},
    {"get_permission_health", Subsystem::Telemetry, Mode::Inline, ArmKind::Own},
    {"run_data_retention_cleanup", Subsystem::Telemetry, Mode::Inline, ArmKind::Own},
    {"sentry_test_capture", Subsystem::Telemetry, Mode::Inline, ArmKind::Own},
    {"start_feedback_recording", Subsystem::Telemetry, Mode::Thread, ArmKind::Own},
    {"stop_feedback_recording", Subsystem::Telemetry, Mode::Inline, ArmKind::Own},
    {"submit_feedback", Subsystem::Telemetry, Mode::Inline, ArmKind::Own},
    {"upload_feedback_diagnostics", Subsystem::Telemetry, Mode::Inline, ArmKind::Own},
}};

// The stored words are assembled byte by byte with the first character lowest, while the words of
// an incoming name are copied straight from memory. The two agree only where the machine also
// keeps its lowest byte first. On a big-endian target the same text would load in reverse byte
// order and real commands would not be found, so the build stops here instead.
static_assert(std::endian::native == std::endian::little, "the name words are built little-endian");

// A name as two 8-byte words: its first and its last 8 bytes (they overlap
// for names under 16 bytes). With the length they settle names up to 16
// bytes; longer ones compare their middle only when both words match.
struct Candidate {
  // Bytes 0 to 7 of the name. For an 8-byte name such as "get_card" this equals tail, since both
  // cover the whole text.
  std::uint64_t head;
  // The last 8 bytes, starting at length minus 8. For "search_notes", 12 bytes long, head is
  // "search_n" and tail is "ch_notes", so the four bytes "ch_n" are in both and no byte is left
  // out.
  std::uint64_t tail;
  // Position of the name in kRows, not in the candidates array. Bucketing reorders the candidates
  // by length, so this is the link back to the public row number.
  std::uint16_t index;
};

// Packs s[at] to s[at + 7] into one integer, with the byte at offset i in bits 8*i and up. It
// serves the compile-time side, where a memcpy into an integer is not allowed in a constant
// expression. The result has to stay bit for bit what load_word gives for the same text, so a
// change to one of them needs the same change in the other. The caller must make sure that 8 bytes
// exist from at onwards.
constexpr std::uint64_t word_at(std::string_view s, std::size_t at) {
  std::uint64_t w = 0;
  // Each byte is widened to 64 bits before the shift because the shift reaches 56, too far for an
  // int. The cast to unsigned char keeps the value non-negative where char is signed, and the
  // braces would reject a plain signed char as a narrowing conversion. In "get_card" the 'g' lands
  // in the lowest byte and the 'd' in the highest.
  for (std::size_t i = 0; i < 8; ++i) w |= std::uint64_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
  return w;
}

// The candidates lie in one flat array ordered by name length, and start marks where each length
// begins. Names of equal length keep their kRows order. A lookup therefore scans one contiguous
// run and needs no per-length containers.
struct Buckets {
  // One slot for each row. The empty braces matter: they give the elements a value, which lets
  // make_buckets read and return the object in a constant expression.
  std::array<Candidate, kCommandCount> candidates{};
  // Indexed directly by length, so the slots below the shortest name are present and hold 0. The
  // size is the longest length plus 2 because start[n + 1] is read even for the longest name. With
  // the present rows start[8] is 0, start[9] is 1, start[10] is 2 and start[11] is 4: one name of
  // 8 bytes, one of 9 and two of 10.
  std::array<std::uint16_t, kMaxCommandName + 2> start{};  // candidates of length n: [start[n], start[n+1])
};

// Builds the buckets as a counting pass over the lengths: for each length it notes the current
// fill position, then appends the rows of that length. Its one call initialises a constexpr
// variable, so the repeated scans of the whole table cost compile time and nothing at run time.
constexpr Buckets make_buckets() {
  Buckets b;
  // Next free slot in candidates. It only grows, which makes the start values non-decreasing and
  // lets each bucket end exactly where the next one begins.
  std::size_t at = 0;
  // The loop goes one past the longest allowed length so that the closing boundary is written too.
  // No valid name has that length, so the last round just stores the final fill position, which
  // serves as the end of the longest bucket.
  for (std::size_t n = 0; n <= kMaxCommandName + 1; ++n) {
    // The position is stored before the scan, so it marks the first name of this length. If no
    // name has length n, start[n] and start[n + 1] come out equal and the bucket is empty. The
    // value is kept in 16 bits, so the number of commands has to fit in them.
    b.start[n] = static_cast<std::uint16_t>(at);
    // Rows are visited in table order. If a name were listed twice, the earlier row would come
    // first in its bucket and be the one that lookups return.
    for (std::size_t i = 0; i < kRows.size(); ++i) {
      const auto name = kRows[i].name;
      if (name.size() != n) continue;
      // The subtraction n - 8 needs a name of at least 8 bytes; a shorter one would wrap around
      // and index outside the text. The length check in names_well_formed guards this. For
      // "add_column" the words are "add_colu" from offset 0 and "d_column" from offset 2.
      b.candidates[at++] = Candidate{word_at(name, 0), word_at(name, n - 8), static_cast<std::uint16_t>(i)};
    }
  }
  return b;
}

// Checks each row during compilation. The length limits are what the lookup relies on: the lower
// one for cutting 8-byte words, the upper one for the size of the start array. The character check
// stops the build on a capital, a space or a hyphen in a row, none of which the lookup itself
// would notice.
constexpr bool names_well_formed() {
  for (const auto& r : kRows) {
    // This also catches a table with fewer rows than kCommandCount. The array would fill the
    // remaining rows with empty names, and those are below the minimum length.
    if (r.name.size() < kMinCommandName || r.name.size() > kMaxCommandName) return false;
    for (char c : r.name) {
      // Digits are accepted because some names contain them, such as "dismiss_a11y_hint_for_app".
      // There is no rule about where digits or underscores may stand.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
  }
  return true;
}
// Placed ahead of kBuckets so that a bad row is reported with this message and not only as an
// obscure failure inside make_buckets. The numbers in the text are written by hand, so they have
// to be updated together with the two length constants.
static_assert(names_well_formed(), "command names are 8 to 38 bytes of snake_case ASCII");

// Being constexpr, the table is computed by the compiler and is ready before any code runs, so a
// lookup made while other globals are being initialised works as well.
constexpr Buckets kBuckets = make_buckets();
// The last boundary counts the names filed under all permitted lengths. If it equals the number of
// rows, no row was left out of the buckets and no candidate slot still holds its zero default,
// which would point at row 0.
static_assert(kBuckets.start[kMaxCommandName + 1] == kCommandCount);

// Plain linear search by full text, used here only to set the two constants below during
// compilation. Run-time lookups go through command_index.
constexpr std::uint16_t find_row(std::string_view name) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].name == name) return static_cast<std::uint16_t>(i);
  }
  // Marks "not found". It cannot be confused with a real row as long as the table has fewer than
  // 65536 entries, and the assertion below turns it into a build error.
  return 0xFFFF;
}
// Both positions are looked up by name, not written as numbers, so inserting or moving rows cannot
// leave arm_slot pointing at the wrong command. At present they are row 1 and row 3, counting from
// 0.
constexpr std::uint16_t kDevChannel = find_row("is_dev_channel");
constexpr std::uint16_t kOverlayLayout = find_row("is_internal_overlay_layout");
// Renaming or removing either row without changing the names above stops the build. Otherwise the
// constant would silently become 0xFFFF and arm_slot would either stop folding or return a slot
// that does not exist.
static_assert(kDevChannel != 0xFFFF && kOverlayLayout != 0xFFFF);

// Run-time counterpart of word_at: it takes 8 bytes in the machine's own order. The caller must
// guarantee that 8 bytes are readable at p.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  // Copying is needed because p can have any alignment; the tail of a 9-byte name starts at offset
  // 1. Reading through a cast integer pointer would be undefined behaviour.
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace

// The span refers to static storage, so it stays valid for the whole run of the program. Its order
// is the numbering that command_index returns: the row for a found name is command_rows()[index].
// Adding a row in the middle shifts the later numbers, so they should not be stored beyond one
// build.
std::span<const CommandRow, kCommandCount> command_rows() noexcept { return kRows; }

// Finds the row number for an exact, case-sensitive name. Take "add_column", 10 bytes: its bucket
// is candidates 2 and 3. Candidate 2, "get_boards", differs in its first word; candidate 3 matches
// in both, and its row number is returned. The name needs no terminating zero, because only its
// stated length is used.
std::optional<std::uint16_t> command_index(std::string_view name) noexcept {
  const std::size_t n = name.size();
  // This has to come before any read. It rejects an empty view, whose data pointer may be null,
  // keeps n - 8 from wrapping around, and keeps n + 1 inside the start array.
  if (n < kMinCommandName || n > kMaxCommandName) return std::nullopt;
  const char* p = name.data();
  const std::uint64_t head = load_word(p);
  // The last 8 bytes, ending exactly at the end of the name, so nothing beyond the caller's text
  // is read. For 8 bytes this is the same load as head.
  const std::uint64_t tail = load_word(p + n - 8);
  // For the longest permitted name, n + 1 is the last element of start, the closing boundary. For
  // a length that no command has, end equals the first position and the loop does not run.
  const std::size_t end = kBuckets.start[n + 1];
  for (std::size_t i = kBuckets.start[n]; i < end; ++i) {
    const Candidate& c = kBuckets.candidates[i];
    // Two integer comparisons dismiss a candidate without touching its text in kRows. Both are
    // needed: many commands share a beginning such as "get_" or an ending such as "_status".
    if (c.head != head || c.tail != tail) continue;
    // Up to 16 bytes the two words cover the whole name, so a match is final; testing n first also
    // keeps n - 16 from wrapping to a huge size. Longer names still have n - 16 unchecked bytes
    // from offset 8. For "list_audio_devices", 18 bytes, those are offsets 8 and 9, with the tail
    // starting at 10.
    if (n <= 16 || std::memcmp(kRows[c.index].name.data() + 8, p + 8, n - 16) == 0) return c.index;
  }
  // An unknown name of a valid length ends here with the same empty result as one of an impossible
  // length, so the caller cannot tell the two apart.
  return std::nullopt;
}

// Maps a row number to the slot of the arm that handles it. Row 3, "is_internal_overlay_layout",
// gives 1, the slot of "is_dev_channel"; every other number comes back unchanged, including one
// outside the table, as there is no range check. These two are the rows marked ArmKind::Shared,
// but the function does not read that mark: giving it to a further row changes nothing here until
// the mapping is extended too.
std::uint16_t arm_slot(std::uint16_t index) noexcept { return index == kOverlayLayout ? kDevChannel : index; }

}  // namespace quelby::commands
