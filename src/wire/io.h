// The three small stream roles the pump joins: something to read the server
// from, something to write to (the server, or the application), and something
// whose closing ends the stream. A protocol session passes its connection for
// all three (through ConnIO) or a framing layer of its own for the reader and
// the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/conn.h"
#include "core/error.h"
#include "core/notifier.h"
#include "core/result.h"

namespace sb::wire {

// Bytes a reader decoded in place, as views into a buffer of its own.
using Views = std::span<const std::span<const uint8_t>>;

class Reader {
 public:
  virtual ~Reader() = default;
  // At least one byte, or an error (errs::kEOF at the clean end).
  virtual Task<Result<size_t>> read(std::span<uint8_t> buf) = 0;
  // As Conn::waitReadable and Conn::readNow: for a caller that takes its
  // buffer only once there is something to read.
  virtual Task<Error> waitReadable() { co_return Error(); }
  virtual std::optional<Result<size_t>> readNow(std::span<uint8_t>) { return std::nullopt; }
  // A reader that decodes into a buffer of its own hands the decoded bytes
  // out in place instead of copying them into the caller's buffer: at least
  // one byte, or an error as read. The views stay valid until the next call
  // of readViews or read. Only when hasViews().
  virtual bool hasViews() const { return false; }
  virtual Task<Result<Views>> readViews() { co_return Error::New("wire: reader has no views"); }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // All of `data`, or an error.
  virtual Task<Error> write(std::span<const uint8_t> data) = 0;
  // All of the parts in order, as one stream of bytes (Conn::writeGather).
  virtual Task<Error> writeGather(Views parts) {
    for (auto p : parts) {
      if (p.empty()) continue;
      if (Error e = co_await write(p); e) co_return e;
    }
    co_return Error();
  }
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Idempotent, callable from any thread; ends pending reads and writes.
  virtual void close() = 0;
};

// A connection in all three roles. Does not own it; must not outlive it.
class ConnIO final : public Reader, public Writer, public Closer {
 public:
  explicit ConnIO(Conn& c) : c_(c) {}
  Task<Result<size_t>> read(std::span<uint8_t> buf) override { return c_.read(buf); }
  Task<Error> write(std::span<const uint8_t> data) override { return c_.write(data); }
  Task<Error> waitReadable() override { return c_.waitReadable(); }
  std::optional<Result<size_t>> readNow(std::span<uint8_t> buf) override { return c_.readNow(buf); }
  Task<Error> writeGather(Views parts) override { return c_.writeGather(parts); }
  void close() override { c_.close(); }
  Conn& conn() const { return c_; }

 private:
  Conn& c_;
};

// Fills all of `buf`. A stream that ends before the first byte gives
// errs::kEOF, one that ends part-way errs::kUnexpectedEOF; other read errors
// are returned as they are.
Task<Error> readFull(Reader& r, std::span<uint8_t> buf);

// Marks a failed write to the application: its message is the write error's,
// it unwraps to it, and `is(err, kAppGone)` (errors.h) holds through any
// wrapping. The pump reports such an end as the application's doing
// ("client_fin"), not the path's.
Error appGone(Error writeErr);

}  // namespace sb::wire
