/*
 * Gives each channel error a short fixed text, with "channel error" for a value outside the
 * enumeration; the views refer to string literals and stay valid.
 */
#include "core/channel.h"

namespace quelby::core {

std::string_view channel_error_name(ChannelError e) {
  switch (e) {
    case ChannelError::Full: return "channel full";
    case ChannelError::Empty: return "channel empty";
    case ChannelError::Closed: return "channel closed";
    case ChannelError::Timeout: return "timed out";
    case ChannelError::Cancelled: return "cancelled";
  }
  return "channel error";
}

}  // namespace quelby::core
