#include "switchboard/direct/pipe_direct.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "core/buffer_pool.h"
#include "core/runtime.h"
#include "wire/idle_timer.h"

namespace sb::switchboard {
namespace {

// What the context watch may touch. The watch callback can run on another
// thread while the pipe ends, so it closes the connections only under the
// lock and only until the pipe has let go of them.
struct Joint {
  std::mutex mu;
  Conn* client;
  Conn* server;
  bool released = false;
  std::atomic<bool> uploadDone{false};
  Notifier changed;

  Joint(Conn* c, Conn* s) : client(c), server(s) {}

  void closeBoth() {
    std::lock_guard lk(mu);
    if (released) return;
    client->close();
    server->close();
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
  }
};

// Copies until either side fails or the source ends, touching `idle` (when
// there is one) for every chunk.
Task<void> Copy(Conn& from, Conn& to, wire::idleTimer* idle) {
  PooledBuffer buf = BigPool().get();
  for (;;) {
    auto n = co_await from.read(buf.span());
    if (!n) co_return;
    if (idle) idle->touch();
    if (Error e = co_await to.write(buf.span().first(*n))) co_return;
    if (idle) idle->touch();
  }
}

Task<void> Upload(std::shared_ptr<Joint> joint, Conn& client, Conn& server, std::shared_ptr<wire::idleTimer> idle) {
  co_await Copy(client, server, idle.get());
  // The server sees the end of the request; a server already closed or a
  // stream without half-close just refuses, which changes nothing here.
  (void)co_await server.closeWrite();
  joint->uploadDone.store(true, std::memory_order_release);
  joint->changed.notifyAll();
}

}  // namespace

Task<void> pipeDirect(Ctx ctx, Conn& client, ConnPtr server, Duration idle) {
  client.setDeadline(kNoDeadline);
  auto joint = std::make_shared<Joint>(&client, server.get());
  CancelHook watch = ctx->onCancel([joint] { joint->closeBoth(); });
  std::shared_ptr<wire::idleTimer> quiet;
  if (idle > Duration::zero()) quiet = wire::newIdleTimer(idle, [joint] { joint->closeBoth(); });

  Spawn(co_await boost::asio::this_coro::executor, Upload(joint, client, *server, quiet));
  co_await Copy(*server, client, quiet.get());

  if (quiet) quiet->stop();
  watch.release();
  joint->release();
  server->close();
  // The upload may be waiting on the client: closing it ends that read, so
  // the upload task lets go of both connections before we return.
  client.close();
  for (;;) {
    uint64_t seen = joint->changed.epoch();
    if (joint->uploadDone.load(std::memory_order_acquire)) break;
    co_await joint->changed.wait(seen);
  }
}

}  // namespace sb::switchboard
