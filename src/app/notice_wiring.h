#pragma once
// Reports the lower folders cannot bring to the user themselves, connected
// to the inbox: store files whose content could not be used (core) and
// secrets that the in-memory credential store loses at exit (host). Each
// report arrives on a thread that may hold store locks, so the inbox push
// runs on the shell's runtime.
#include <memory>

#include "host/shell.h"

namespace quelby::host {
class Keyring;
}

namespace quelby::app {

// Connected by connect(); disconnected when dropped (the set-up's owner
// keeps it for the life of the loop).
class NoticeWiring {
public:
  NoticeWiring() = default;
  ~NoticeWiring();
  NoticeWiring(const NoticeWiring&) = delete;
  NoticeWiring& operator=(const NoticeWiring&) = delete;

  // Reports made before (start-up loads) are delivered now.
  void connect(const host::AppHandle& app);

private:
  bool connected_ = false;
  std::shared_ptr<host::Keyring> keyring_;
};

}  // namespace quelby::app
