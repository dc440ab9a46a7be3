#include "shell/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace parlowick::shell {
namespace {

namespace asio = boost::asio;

struct Pool {
  // A hint of one keeps what a handler posts on its own thread, to run when it returns,
  // instead of waking another thread for it: a live session's chunk then costs one
  // wake-up, not several. Work posted from outside still wakes whichever thread is idle.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};

std::mutex pool_mutex;
Pool* pool = nullptr;

Pool& started_pool() {
  std::lock_guard lock(pool_mutex);
  if (!pool) {
    pool = new Pool;
    pool->guard.emplace(pool->io.get_executor());
    unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) {
      pool->threads.emplace_back([p = pool] {
        name_this_thread("runtime");
        p->io.run();
      });
    }
  }
  return *pool;
}

}  // namespace

asio::io_context& runtime() { return started_pool().io; }

void spawn_task(std::function<void()> fn) { asio::post(started_pool().io, std::move(fn)); }

void stop_runtime() {
  Pool* p;
  {
    std::lock_guard lock(pool_mutex);
    p = pool;
  }
  if (!p) return;
  p->guard.reset();
  p->io.stop();
  for (auto& t : p->threads) t.join();
  // The pool object itself stays: tasks may still hold references to its io_context.
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace parlowick::shell
