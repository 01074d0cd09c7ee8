#pragma once
// The dictation telemetry's flush thread, started by the set-up step. Nothing
// is collected on this build: the start only notes it.
namespace quelby::telemetry {

void dictation_telemetry_start();

}  // namespace quelby::telemetry
