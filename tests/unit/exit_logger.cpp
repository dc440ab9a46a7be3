// A process whose last thread logs, emits and posts a reply while the process exits, as an
// upload thread that a quit stopped waiting for does: the core's process-wide state must
// still be there for it.

#include <atomic>
#include <thread>

#include "log.h"
#include "shell/events.h"
#include "shell/main_thread.h"

namespace {

std::atomic<bool> exiting{false};
std::atomic<bool> done{false};

// Built before the core's objects (this file comes first in the executable), so destroyed
// after them: the thread does its work once they are gone.
struct LateThread {
  std::thread thread;
  ~LateThread() {
    exiting = true;
    if (thread.joinable()) thread.join();
  }
} late;

}  // namespace

int main() {
  parlowick::shell::set_event_sink([](const std::string&, const std::string&) {});
  parlowick::emit_log("[upload] uploading to server...");
  late.thread = std::thread([] {
    while (!exiting) std::this_thread::yield();
    parlowick::emit_log("[upload] done (4.0 KB, session during-exit)");
    parlowick::shell::emit_event("upload-status", "done");
    parlowick::shell::post_to_main([] {});
    done = true;
  });
  return 0;
}
