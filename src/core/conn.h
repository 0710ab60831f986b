// The byte-stream interface that every layer implements and wraps: TCP, the
// record tracker, TLS, WebSocket, HTTP/2 streams, in-memory pipes, relays.
//
// Threading: one read and one write may be in flight at the same time (from
// the connection's strand); `closeWrite` counts as a write. `close` and the
// deadline setters may be called from any thread; `close` ends pending reads
// and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "core/notifier.h"
#include "core/result.h"
#include "core/time.h"

namespace sb {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into `buf` (which must not be empty). The end of
  // the stream is errs::kEOF; a passed read deadline is errs::kTimeout; a
  // closed connection is errs::kClosed (or errs::kClosedPipe for pipes).
  virtual Task<Result<size_t>> read(std::span<uint8_t> buf) = 0;
  // Writes all of `data` or fails.
  virtual Task<Error> write(std::span<const uint8_t> data) = 0;

  // Waiting for bytes without a buffer, for readers that take their buffer
  // from a pool only when there is something to read (an idle stream then
  // holds none). Both count as the read in flight.
  //
  // waitReadable: until a read would not wait (bytes, the end of the stream
  // or an error are there); takes nothing. Ends like read on close and on a
  // passed read deadline. A layer that cannot tell returns at once.
  virtual Task<Error> waitReadable() { co_return Error(); }
  // readNow: a read that never waits: 0 when nothing has come yet, else as
  // read. nullopt from a layer that cannot read without waiting; the caller
  // then uses read.
  virtual std::optional<Result<size_t>> readNow(std::span<uint8_t>) { return std::nullopt; }

  // Writes all of the parts, in order, as one stream of bytes. Sockets
  // gather them into as few system calls as they can; other layers write the
  // parts one after another.
  virtual Task<Error> writeGather(std::span<const std::span<const uint8_t>> parts) {
    for (auto p : parts) {
      if (p.empty()) continue;
      if (Error e = co_await write(p); e) co_return e;
    }
    co_return Error();
  }
  // Half-close: the peer reads the end of the stream after what was written;
  // reading goes on. A layer with its own way of ending a stream (a TLS
  // close_notify alert) writes it through the connection beneath first, so
  // this may wait like a write and is bounded by the write deadline.
  virtual Task<Error> closeWrite() = 0;
  // Idempotent; ends pending operations.
  virtual void close() = 0;

  // kNoDeadline clears a deadline. A deadline applies to pending operations too.
  virtual void setReadDeadline(TimePoint t) = 0;
  virtual void setWriteDeadline(TimePoint t) = 0;
  void setDeadline(TimePoint t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  virtual std::string localAddress() const { return {}; }
  virtual std::string remoteAddress() const { return {}; }
};

// The owner of a connection holds it in a ConnPtr; a layer that wraps another
// takes ownership of the one beneath it.
using ConnPtr = std::unique_ptr<Conn>;

}  // namespace sb
