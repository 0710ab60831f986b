#include "core/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>

namespace sb {

namespace asio = boost::asio;

Executor NewStrand(const Executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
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
