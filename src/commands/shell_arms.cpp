#include "commands/dispatch.h"

namespace quelby::commands {

void register_shell_arms(ArmRegistry& registry) {
  // One arm for both names; registering it once serves the pair.
  (void)registry.add("is_dev_channel", [](CommandCall call) { call.resolve(false); }, ArmCost::Quick);
  // The paste fix exists on another platform only; the argument is still
  // checked so a caller without it learns that first.
  (void)registry.add(
      "vscode_paste_fix_undo",
      [](CommandCall call) {
        auto editor = call.arg<std::string>("editorId");
        if (!editor) return call.reject(editor.error());
        call.reject("vscode_paste_fix is Linux-only");
      },
      ArmCost::Quick);
}

}  // namespace quelby::commands
