#include "core/thread.h"

#include <pthread.h>

#include <algorithm>

namespace quelby::core {

void set_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;  // 16 with the terminating NUL
  std::size_t n = std::min(name.size(), kMax);
  if (n < name.size()) {
    // Do not leave half of a UTF-8 sequence at the end.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  std::string cut(name.substr(0, n));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[16] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace quelby::core
