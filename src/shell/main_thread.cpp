// The one queue of work posted to the GTK main thread, drained in order from an idle callback.

#include "shell/main_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace parlowick::shell {
namespace {

// Never destroyed: a thread that outlives the quit may still post its reply while the
// process exits (nobody drains it then).
struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
};
Queue& queue = *new Queue;

gboolean drain(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.work);
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  bool first;
  {
    std::lock_guard lock(queue.mutex);
    first = queue.work.empty();
    queue.work.push_back(std::move(fn));
  }
  // One idle source drains the whole queue; it is added only when the queue was empty.
  if (first) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

}  // namespace parlowick::shell
