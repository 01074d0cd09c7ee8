#pragma once
// Writers of the settings record: JSON text (the get_settings reply and
// settings.json) and a parsed JSON value (settings synchronisation).
//
// Non-finite floats: no reader takes NaN or an infinity, so a float field
// that holds one is written as that field's missing-key value (a finite
// number), never as null. Readers, as a second guard, take null in a float
// field as the field's missing-key value.
#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/result.h"
#include "settings/app_settings.h"

namespace quelby::settings {

// Compact text in field order, every field, secrets included: the body of
// the get_settings reply.
core::Result<std::string> app_settings_to_json(const AppSettings& record);

// Text of settings.json: same members, order and value forms, pretty-printed
// with a 2-space indent, and the credential fields (FieldInfo::secret())
// written as "" because their values live in the OS credential store; those
// named in `kept` (the legacy language-model keys, while the store in use
// ends with the process) are written as they are.
core::Result<std::string> app_settings_to_file_json(const AppSettings& record,
                                                    std::span<const std::string_view> kept = {});

// Parsed JSON value: an object whose keys are in ascending byte order;
// non-negative integers are unsigned, negative ones signed, floats are the
// f32 widened exactly to f64. Secrets included.
core::Result<nlohmann::json> app_settings_to_value(const AppSettings& record);

// Shortest text that reads back as the same f32, with ".0" on whole values
// and "-0.0" for negative zero. `value` must be finite.
inline void append_f32(std::string& out, float value) { core::append_json_f32(out, value); }

}  // namespace quelby::settings
