#pragma once

// The one queue of work posted to the GTK main thread from other threads.

#include <functional>

namespace parlowick::shell {

// Runs fn on the GTK main thread, after everything posted before it, whatever the
// calling thread. Events and replies share this one queue, so they reach the page
// in the order in which they were produced.
void post_to_main(std::function<void()> fn);

}  // namespace parlowick::shell
