#pragma once

#include <functional>

namespace boost::asio {
class io_context;
}

namespace parlowick::shell {

// The async run time: one io_context run by a small thread pool, started on first use.
boost::asio::io_context& runtime();

// Runs fn as a task on the pool.
void spawn_task(std::function<void()> fn);

// Stops the pool and joins its threads; used once, when the event loop has ended.
void stop_runtime();

// Names the calling thread (at most 15 bytes), so that top, gdb and the benchmarks
// can tell our threads from the toolkit's.
void name_this_thread(const char* name);

}  // namespace parlowick::shell
