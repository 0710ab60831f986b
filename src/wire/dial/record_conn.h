// A connection that passes the server's bytes through unchanged and feeds
// them to a RecordTrack. Every direct TCP connection of a wire wears one.
#pragma once

#include <atomic>

#include "core/conn.h"
#include "wire/dial/record_track.h"

namespace sb::wire {

class RecordConn final : public Conn {
 public:
  // Takes ownership of `inner`.
  explicit RecordConn(ConnPtr inner) : inner_(std::move(inner)) {}

  Task<Result<size_t>> read(std::span<uint8_t> buf) override;
  Task<Error> write(std::span<const uint8_t> data) override { return inner_->write(data); }
  Task<Error> waitReadable() override { return inner_->waitReadable(); }
  std::optional<Result<size_t>> readNow(std::span<uint8_t> buf) override;
  Task<Error> writeGather(std::span<const std::span<const uint8_t>> parts) override {
    return inner_->writeGather(parts);
  }
  Task<Error> closeWrite() override { return inner_->closeWrite(); }
  void close() override { inner_->close(); }
  void setReadDeadline(TimePoint t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { inner_->setWriteDeadline(t); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

  // Safe from any thread (the flow watch asks while the pump reads).
  bool inRecord() const { return in_.load(std::memory_order_acquire); }
  Conn& inner() { return *inner_; }

 private:
  // Feeds what was read to the track (only the one reader does) and
  // publishes its state; nothing once the track gave up.
  void note(std::span<const uint8_t> bytes);

  ConnPtr inner_;
  RecordTrack track_;
  std::atomic<bool> in_{false};
};

}  // namespace sb::wire
