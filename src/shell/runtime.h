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

}  // namespace parlowick::shell
