#pragma once
// Texts the native side shows on its own (chiefly operating-system
// notifications), named by keys such as "notification.syncError.title". The
// front end's templates take precedence; the built-in English catalog fills
// every key it has not supplied.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json_io.h"

namespace quelby::notifications {

// The built-in English template of `key`, if the catalog has one.
std::optional<std::string_view> notification_catalog_template(std::string_view key);

// Fills each "{{name}}" (name trimmed) from the members of `vars`: a string
// as its text, a number as its JSON text, true/false, null as nothing, an
// array or object as compact JSON; nothing when `vars` is not an object or
// lacks the member. One pass: substituted values are not scanned again.
// A "{{" with no "}}" after it leaves the rest of the template as it is.
std::string notification_template_render(std::string_view template_text, const core::Json& vars);

// The front end's templates, in memory only, replaced whole.
class NotificationTexts {
public:
  using Templates = std::map<std::string, std::string, std::less<>>;

  // The template for `key` (front end first, then the catalog) rendered with
  // `vars`; a key found in neither is returned as it is.
  std::string notification_text_render(std::string_view key, const core::Json& vars) const;

  // Replaces every front-end template; an empty map brings back the catalog.
  void replace_overrides(Templates templates);

private:
  mutable std::shared_mutex mu_;
  std::optional<Templates> overrides_;  // notification_text_overrides
};

}  // namespace quelby::notifications
