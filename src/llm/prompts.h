#pragma once
// The system prompts of the language-model tasks: enhancement by mode,
// instruction editing, the voice agent, Quick Edit and voice commands.
#include <string>
#include <string_view>

namespace quelby::llm {

// Shape only the smart prompt. The dictation passes them from the settings
// (the last three cleared when formatting is off); the meeting finaliser and
// the MCP tool pass all four off.
struct EnhancementSwitches {
  bool formatting = false;
  bool paragraphs = false;
  bool lists = false;
  bool self_correction = false;
};

// The output-language line of `language_code`, then the mode's prompt:
// `custom_prompt` byte for byte for "custom", the smart prompt for "smart"
// and for any mode not known (the comparison is exact).
std::string llm_enhancement_prompt(std::string_view mode, std::string_view custom_prompt, std::string_view app_name,
                                   std::string_view app_category, std::string_view language_code,
                                   const EnhancementSwitches& switches);
std::string llm_smart_mode_prompt(std::string_view app_name, std::string_view app_category,
                                  const EnhancementSwitches& switches);

// The fixed prompt of a non-smart mode; empty for smart, custom and unknown.
std::string_view llm_fixed_mode_prompt(std::string_view mode);

// The instruction task's two fixed blocks, joined.
std::string_view llm_instruction_prompt();
// The agent prompt with the agent's name.
std::string llm_agent_prompt(std::string_view agent_name);

inline constexpr std::string_view kQuickEditSystemPrompt =
    "You are Quelby Quick Edit, an in-place Markdown note editor. Modify the current note according to the user's "
    "request and return ONLY the full revised note content. Do not answer conversationally, explain your changes, add "
    "greetings, or wrap the result in code fences. Preserve facts, headings, task lists, tables, wiki-links, and the "
    "user's voice unless the request asks to change them. Use related notes only as reference context. If the request "
    "cannot be applied safely, return the original note unchanged.";

// The classification prompt of voice commands (without the language line).
std::string_view llm_voice_command_prompt();

}  // namespace quelby::llm
