#pragma once
// What the feedback recording and the onboarding try-out call in higher
// parts: the dictation's capture mode and Whisper road, the text clean-up,
// and the cloud engine with the stored session secret.
#include "audio/feedback_recording.h"

namespace quelby::app {

audio::FeedbackServices feedback_services();

}  // namespace quelby::app
