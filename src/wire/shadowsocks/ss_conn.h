// A connection speaking Shadowsocks AEAD over the connection beneath it:
// writes are sealed into chunks (salt first), reads are opened from them.
//
// The server's bytes are read into a pooled buffer, taken only once the
// connection beneath has something to read, and opened there in place; the
// buffer goes back to its pool as soon as everything in it has been handed
// out and no partial chunk is left, so an idle connection holds none.
#pragma once

#include <array>
#include <optional>

#include "core/buffer_pool.h"
#include "core/conn.h"
#include "wire/io.h"
#include "wire/shadowsocks/ss_codec.h"

namespace sb::wire::ss {

class SsConn final : public Conn {
 public:
  // Takes ownership of `inner`.
  SsConn(ConnPtr inner, const Method& m, const KeyBytes& masterKey, RandomFill random = SecureRandom);

  // The end of the server's stream is errs::kEOF only between chunks;
  // inside the salt or a chunk it is an error (errs::kUnexpectedEOF).
  Task<Result<size_t>> read(std::span<uint8_t> buf) override;
  // One write of the sealed form to the connection beneath.
  Task<Error> write(std::span<const uint8_t> data) override;
  Task<Error> closeWrite() override { return inner_->closeWrite(); }
  void close() override { inner_->close(); }
  void setReadDeadline(TimePoint t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { inner_->setWriteDeadline(t); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

  // The next opened payloads, in place in the receive buffer: at least one
  // byte, or an error as read. Valid until the next readViews or read.
  Task<Result<Views>> readViews();
  // Whether the receive buffer is held (for tests: an idle connection
  // holds none).
  bool holdsBuffer() const { return static_cast<bool>(rx_); }

  Conn& inner() { return *inner_; }

 private:
  // Opens the complete chunks between rxAt_ and rxEnd_ in place: the views
  // when there are any, the opener's error, or nothing when more bytes are
  // needed.
  std::optional<Result<Views>> openBuffered();

  // At most this many payload views per readViews.
  static constexpr size_t kMaxViews = 16;

  ConnPtr inner_;
  Sealer sealer_;
  Opener opener_;

  bool wrote_ = false;         // the first write was sealed

  PooledBuffer rx_;            // the server's bytes, opened in place
  size_t rxAt_ = 0;            // the first byte not yet used by the opener
  size_t rxEnd_ = 0;           // the end of what was read
  bool rxMore_ = false;        // the opener stopped with views all taken
  Error rxErr_;                // a final error (end, broken stream)
  std::array<std::span<const uint8_t>, kMaxViews> views_{};
  size_t nViews_ = 0;
  size_t viewAt_ = 0, viewOff_ = 0;  // how far read() has copied the views out
};

}  // namespace sb::wire::ss
