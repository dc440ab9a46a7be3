// The async run time (an Asio thread pool) and own threads for blocking work that a quit waits for.

#include "shell/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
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

bool RunningThreads::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [this] { return running == 0; });
}

void run_on_own_thread(RunningThreads& threads, const char* name, std::function<void()> work) {
  struct Worker {
    std::mutex mutex;
    std::thread thread;
  };
  auto count = [&threads](int change) {
    {
      std::lock_guard lock(threads.mutex);
      threads.running += change;
    }
    threads.changed.notify_all();
  };
  auto worker = std::make_shared<Worker>();
  // Held until the thread object is stored, so that the thread's own join waits for it.
  std::lock_guard lock(worker->mutex);
  count(+1);
  try {
    worker->thread = std::thread([worker, name, work = std::move(work), count] {
      name_this_thread(name);
      work();
      count(-1);
      spawn_task([worker] {
        std::lock_guard joined(worker->mutex);
        worker->thread.join();
      });
    });
  } catch (...) {
    count(-1);
    throw;
  }
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace parlowick::shell
