// The event loop and its threads, and the small helpers for tasks:
// spawning a coroutine, sleeping under a context, running blocking work.
// Includes Boost.Asio: include it in .cpp files, not in widely used headers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/notifier.h"

namespace sb {

using Executor = boost::asio::any_io_executor;

// A new strand over `ex`: an executor that runs one handler at a time.
// Over the executor of a Runtime's loop, it is the executor of the Runtime's
// next loop in turn: each loop is run by one thread, so its executor already
// runs one handler at a time, and a connection's work stays on one thread.
// Over any other io_context's executor the strand is built on that executor
// directly: it then fits inside an Executor, so the copies every pending
// operation keeps of it allocate nothing. Any other executor gets a strand
// over the Executor itself.
Executor NewStrand(const Executor& ex);

// One io_context per thread, `threads` of them (0 = one per core). Work is
// spread over them by NewStrand; io() and executor() are the first loop's.
class Runtime {
  struct Loop {
    Loop() : io(std::make_unique<boost::asio::io_context>()), work(boost::asio::make_work_guard(*io)) {}
    std::unique_ptr<boost::asio::io_context> io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  };

 public:
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *loops_.front()->io; }
  Executor executor() { return io().get_executor(); }
  // A new strand: every coroutine that touches one connection runs on one.
  Executor strand() { return NewStrand(executor()); }

  // Stops the loops and joins the threads (also done by the destructor).
  void stop();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

// Starts a task. An exception escaping a task is a bug: it ends the process.
//
// Never spawn a capturing lambda coroutine: `Spawn(ex, [&]() -> Task<void> {...}())`
// runs after the lambda object is gone and its captures dangle. Pass what the
// task needs as parameters instead (they live in the coroutine frame):
//   Spawn(ex, [](Conn& c, std::string msg) -> Task<void> {...}(*conn, msg));
// RunSync may take a capturing lambda: it blocks until the task has ended.
//
// GCC 12.2 destroys twice an aggregate prvalue with non-trivial members that
// is passed by value to a coroutine (`co_await f(Agg{"x", 1})`). Value types
// handed to coroutines get a constructor, which makes them non-aggregates.
void Spawn(const Executor& ex, Task<void> task);
// Starts a task and calls `done` on the same executor when it has ended.
void Spawn(const Executor& ex, Task<void> task, std::function<void()> done);

// Waits `d`, or less when `ctx` ends first (then returns the context's error).
Task<Error> Sleep(const Ctx& ctx, Duration d);

// Runs blocking work (system resolver, files, external commands) on a small
// shared thread pool and resumes the caller on its own executor.
Task<void> RunBlocking(std::function<void()> fn);

// Blocks the calling (non-loop) thread until `task` has ended on `ex`.
void RunSync(const Executor& ex, Task<void> task);

}  // namespace sb
