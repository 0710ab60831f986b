// What the application sends after its first bytes travels to a session as
// chunks on an upload channel.
//
// A chunk owns the buffer it was read into: the client reader reads into a
// pooled buffer (FlexBuf::Take) and hands that very buffer over, so upload
// bytes are never copied between the client's read and the server's write.
// Chunks made from a vector serve callers that already own their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/buffer_pool.h"
#include "core/context.h"
#include "core/error.h"
#include "core/notifier.h"
#include "core/result.h"

namespace sb::wire {

class Chunk {
 public:
  Chunk() = default;
  // The first `len` bytes of a pooled buffer (len <= its size).
  Chunk(PooledBuffer buf, size_t len);
  explicit Chunk(std::vector<uint8_t> bytes);
  static Chunk Copy(std::span<const uint8_t> bytes) { return Chunk(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

  std::span<const uint8_t> bytes() const;
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

 private:
  PooledBuffer pooled_;
  std::vector<uint8_t> owned_;
  size_t len_ = 0;
};

// A bounded channel of chunks from one client reader to one session at a
// time. Unlike a plain channel, a receive also ends when a context ends,
// without taking a chunk: a session that stops leaves the remaining chunks
// for the next session of the same flow (a replay on another path).
// Safe from any thread.
class UploadChan {
 public:
  explicit UploadChan(size_t capacity);
  UploadChan(const UploadChan&) = delete;
  UploadChan& operator=(const UploadChan&) = delete;

  // Waits for room. False when the channel was closed (the chunk is dropped).
  Task<bool> send(Chunk c);
  // Never waits: false when full or closed.
  bool trySend(Chunk& c);
  // The application has finished sending. Queued chunks are still delivered.
  void close();
  bool closed() const;
  size_t size() const;

  // The next chunk; errs::kEOF once closed and drained; the context's error
  // as soon as `ctx` has ended (checked first, so nothing is taken then).
  Task<Result<Chunk>> recv(const Ctx& ctx);

 private:
  // A queue in a vector: nothing is allocated until the first chunk, and
  // the room goes with the last one taken.
  struct Queue {
    std::vector<Chunk> v;
    size_t head = 0;
    size_t size() const { return v.size() - head; }
    bool empty() const { return head == v.size(); }
    void push(Chunk c) {
      if (head > 0 && head == v.size()) {
        v.clear();
        head = 0;
      }
      v.push_back(std::move(c));
    }
    Chunk pop() {
      Chunk c = std::move(v[head++]);
      if (head == v.size()) {
        std::vector<Chunk>().swap(v);
        head = 0;
      }
      return c;
    }
  };
  struct State {
    mutable std::mutex mu;
    Queue q;
    bool closed = false;
    Notifier changed;
  };
  const size_t cap_;
  // Shared with context hooks, which may run after a receive has returned.
  std::shared_ptr<State> s_;
};

}  // namespace sb::wire
