// Shadowsocks AEAD stream framing, without I/O: a salt, then chunks of
// [sealed 2-byte length][sealed payload] with payloads of at most 0x3FFF.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "wire/shadowsocks/ss_crypto.h"

namespace sb::wire::ss {

// Fills a buffer with random bytes (the secure source unless a test says otherwise).
using RandomFill = std::function<void(std::span<uint8_t>)>;
void SecureRandom(std::span<uint8_t> out);

extern const Error kBadFirstChunk;  // "shadowsocks: bad chunk (wrong password or method?)"
extern const Error kBadChunk;       // "shadowsocks: bad chunk"

class Sealer {
 public:
  Sealer(const Method& m, std::vector<uint8_t> masterKey, RandomFill random = SecureRandom);
  // Appends the sealed chunks of `p` to `out`; the first call starts the
  // stream with a fresh salt.
  Error seal(std::span<const uint8_t> p, std::vector<uint8_t>& out);

 private:
  const Method& m_;
  std::vector<uint8_t> key_;
  RandomFill random_;
  std::unique_ptr<Aead> aead_;
};

class Opener {
 public:
  Opener(const Method& m, std::vector<uint8_t> masterKey);
  // Feeds bytes from the server and appends what they complete to `plain`.
  // An error is final: the stream cannot be trusted after it.
  Error feed(std::span<const uint8_t> in, std::vector<uint8_t>& plain);

 private:
  const Method& m_;
  std::vector<uint8_t> key_;
  std::unique_ptr<Aead> aead_;
  std::vector<uint8_t> pending_;
  size_t payloadLen_ = 0;
  bool haveLen_ = false;   // a length was opened; its payload is awaited
  bool first_ = true;      // the first length chunk not yet opened
  Error failed_;
};

}  // namespace sb::wire::ss
