#include "core/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <future>
#include <mutex>

namespace sb {

namespace asio = boost::asio;

namespace {

// The loops of every live Runtime, so that NewStrand can tell them apart
// from other io_contexts and pick the next loop in turn.
struct Loops {
  std::mutex mu;
  struct Set {
    std::vector<asio::io_context*> ios;
    size_t next = 0;
  };
  std::vector<std::unique_ptr<Set>> sets;

  static Loops& get() {
    static Loops* l = new Loops;  // lives for the process
    return *l;
  }
};

// Shuts an io_context's services down: its pending handlers are destroyed.
// execution_context::shutdown is protected; a derived class may name it.
struct DropPendingOf : asio::io_context {
  static void run(asio::io_context& io) {
    void (asio::execution_context::*shutdown)() = &DropPendingOf::shutdown;
    (io.*shutdown)();
  }
};
void DropPending(asio::io_context& io) { DropPendingOf::run(io); }

}  // namespace

Executor NewStrand(const Executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    Loops& l = Loops::get();
    {
      std::lock_guard lk(l.mu);
      for (auto& set : l.sets) {
        if (std::find(set->ios.begin(), set->ios.end(), &io->context()) == set->ios.end()) continue;
        asio::io_context* pick = set->ios[set->next++ % set->ios.size()];
        return pick->get_executor();
      }
    }
    return asio::make_strand(*io);
  }
  return asio::make_strand(ex);
}

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  auto set = std::make_unique<Loops::Set>();
  for (unsigned i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    set->ios.push_back(loops_.back()->io.get());
  }
  {
    Loops& l = Loops::get();
    std::lock_guard lk(l.mu);
    l.sets.push_back(std::move(set));
  }
  threads_.reserve(threads);
  for (auto& loop : loops_) {
    threads_.emplace_back([io = loop->io.get()] { io->run(); });
  }
}

Runtime::~Runtime() {
  stop();
  // Every loop drops its pending work while all of them still exist.
  for (auto& loop : loops_) DropPending(*loop->io);
  Loops& l = Loops::get();
  std::lock_guard lk(l.mu);
  std::erase_if(l.sets, [&](const std::unique_ptr<Loops::Set>& s) { return s->ios.front() == &io(); });
}

void Runtime::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io->stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Spawn(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

void Spawn(const Executor& ex, Task<void> task, std::function<void()> done) {
  asio::co_spawn(ex, std::move(task), [done = std::move(done)](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    if (done) done();
  });
}

Task<Error> Sleep(const Ctx& ctx, Duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  // The hook may run on any thread: hand the cancel to the timer's executor.
  CancelHook hook;
  if (ctx) {
    hook = ctx->onCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  hook.release();
  if (ctx && ctx->done()) co_return ctx->err();
  co_return Error();
}

namespace {
asio::thread_pool& BlockingPool() {
  static asio::thread_pool* pool = new asio::thread_pool(4);  // lives for the process
  return *pool;
}
}  // namespace

Task<void> RunBlocking(std::function<void()> fn) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&fn, ex](auto handler) {
        asio::post(BlockingPool(), [fn = std::move(fn), ex, handler = std::move(handler)]() mutable {
          fn();
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
}

void RunSync(const Executor& ex, Task<void> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(ex, std::move(task), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  fut.get();
}

}  // namespace sb
