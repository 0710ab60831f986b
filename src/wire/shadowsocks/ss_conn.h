// A connection speaking Shadowsocks AEAD over the connection beneath it:
// writes are sealed into chunks (salt first), reads are opened from them.
#pragma once

#include <vector>

#include "core/conn.h"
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

  Conn& inner() { return *inner_; }

 private:
  ConnPtr inner_;
  Sealer sealer_;
  Opener opener_;
  std::vector<uint8_t> out_;    // sealed bytes of the current write
  std::vector<uint8_t> plain_;  // opened bytes not yet returned
  size_t plainAt_ = 0;
};

}  // namespace sb::wire::ss
