#include "text/text_commands.h"

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "text/text_state.h"

namespace quelby::text {

void register_text_commands(commands::ArmRegistry& registry) {
  (void)registry.add("list_installed_apps", [](commands::CommandCall call) {
    auto refresh = call.arg<bool>("refresh");
    if (!refresh) return call.reject(refresh.error());
    auto text = call.state<TextState>();
    if (!text) return call.reject(text.error());
    std::string out;
    settings::name_command_list_to_json((*text)->apps.list_start_apps(*refresh), out);
    call.resolve_json(std::move(out));
  });
}

}  // namespace quelby::text
