// The record kinds of boards, the dictionary, the dictation history and the
// assistant conversations: scripted like the notes kinds (pull standing
// reply [], every request recorded). Only boards and cards have batch
// deletes.
#include "fakes/fake_cloud.h"

namespace quelby::test {

void FakeCloud::route_record_kinds() {
  for (const char* kind : {"boards", "cards", "vocabulary", "transcriptions", "conversations"}) {
    const std::string path = std::string("/api/") + kind;
    standing_["GET " + path] = FakeResponse::json("[]");
    route("GET", path, [this, path](const CloudRequest& r) { return scripted("GET", path, r); });
    route("POST", path, [this, path](const CloudRequest& r) { return scripted("POST", path, r); });
    route_prefix("DELETE", path + "/", [this, path](const CloudRequest& r) { return scripted("DELETE", path + "/", r); });
  }
  for (const char* kind : {"boards", "cards"}) {
    const std::string path = std::string("/api/") + kind + "/delete";
    route("POST", path, [this, path](const CloudRequest& r) { return scripted("POST", path, r); });
  }
}

}  // namespace quelby::test
