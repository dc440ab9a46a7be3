// The one queue of work posted to the GTK main thread, drained in order from an idle callback.

#include "shell/main_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace parlowick::shell {
namespace {

std::mutex queue_mutex;
std::deque<std::function<void()>> queue;

gboolean drain(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex);
    batch.swap(queue);
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  bool first;
  {
    std::lock_guard lock(queue_mutex);
    first = queue.empty();
    queue.push_back(std::move(fn));
  }
  // One idle source drains the whole queue; it is added only when the queue was empty.
  if (first) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

}  // namespace parlowick::shell
