#pragma once

// The async run time (an Asio thread pool) and own threads for blocking work that a quit waits for.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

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

// The threads of one kind of work that are still running, so that a quit can wait
// for them a bounded time.
struct RunningThreads {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;

  // True once none runs; false when `limit` passes first.
  bool wait_ended(std::chrono::milliseconds limit);
};

// Runs `work` on a thread of its own, counted in `threads` while it runs. Its last act
// hands its own join to the pool, so a thread blocked in a device or a socket never
// holds the pool up, and no finished thread is left unjoined. Throws std::system_error
// when no thread can be started.
void run_on_own_thread(RunningThreads& threads, const char* name, std::function<void()> work);

// Names the calling thread (at most 15 bytes), so that top, gdb and the benchmarks
// can tell our threads from the toolkit's.
void name_this_thread(const char* name);

}  // namespace parlowick::shell
