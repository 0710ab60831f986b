/*
 * FeedServerBytes runs one HTTP/2 client Connection over an in-memory pipe against arbitrary
 * server bytes and reports whether everything ended. The client side opens two requests, and only
 * then is Serve spawned on the same strand. Serve drains whatever the client writes in a side
 * task, feeds the given bytes in step-sized pieces, then half-closes and closes its end. The
 * client reads each stream's head and body until an error, closes it, and awaits the connection's
 * Done. The same bytes then go through SplitFrames and DescribeFrames.
 */
#include "server_bytes.h"

#include <memory>
#include <vector>

#include "core/pipe.h"
#include <boost/asio/this_coro.hpp>

#include "core/runtime.h"
#include "wire/http2/client.h"
#include "wire/http2/frames.h"

namespace sb::wire::http2::testing {

namespace {

// The pipe's other end is shared between the drain task and the writing loop below, hence the
// shared_ptr.
Task<void> Serve(std::shared_ptr<Conn> srv, const uint8_t* data, size_t size, size_t step) {
  // Take what the client writes so its writes never block.
  Spawn(co_await boost::asio::this_coro::executor, [](std::shared_ptr<Conn> c) -> Task<void> {
    std::vector<uint8_t> buf(65536);
    // The 100000-read cap bounds the drain even if reads never fail.
    for (int i = 0; i < 100000; ++i)
      if (!(co_await c->read(buf)).ok()) break;
  }(srv));
  // Pieces are min(step, remaining), so size 10 with step 4 writes 4, 4, then 2. A failed write
  // stops feeding, but closeWrite and close still run so the client sees the end.
  for (size_t at = 0; at < size; at += step) {
    size_t n = std::min(step, size - at);
    if (co_await srv->write(std::span(data + at, n))) break;
  }
  (void)co_await srv->closeWrite();
  srv->close();
}

}  // namespace

bool FeedServerBytes(const uint8_t* data, size_t size, size_t step) {
  // A single-threaded runtime is created once and reused by every call.
  static Runtime rt(1);
  bool ended = false;
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto [cli, srv] = Pipe();
    Options o;
    o.prefaceHold = {};
    auto c = co_await Connection::Start(Context::Background(), std::move(cli), o);
    // When the connection cannot start, ended stays false and the call returns false.
    if (!c) co_return;
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < 2; ++i) {
      Request r;
      r.authority = "example.org";
      auto s = co_await (*c)->Open(Context::Background(), r);
      if (s) streams.push_back(*s);
    }
    // A step of 0 is turned into 1 so the feeding loop always advances.
    Spawn(rt.strand(), Serve(std::shared_ptr<Conn>(std::move(srv)), data, size, step == 0 ? 1 : step));
    std::vector<uint8_t> buf(4096);
    for (auto& s : streams) {
      (void)co_await s->response(Context::Background());
      // Reading stops at the first error or after 1<<20 reads; the stream is closed either way.
      for (int i = 0; i < 1 << 20; ++i)
        if (!(co_await s->read(buf)).ok()) break;
      s->close();
    }
    (void)co_await (*c)->Done();
    // ended becomes true only once both streams were drained and Done returned.
    ended = true;
  }());
  // The frame reader gets the same bytes as a client's direction.
  if (auto f = SplitFrames(std::span(data, size), false); f.ok()) (void)DescribeFrames(*f);
  return ended;
}

}  // namespace sb::wire::http2::testing
