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

// Fills a buffer with random bytes (the secure source unless a test says
// otherwise); false when the source could not deliver.
using RandomFill = std::function<bool(std::span<uint8_t>)>;
bool SecureRandom(std::span<uint8_t> out);

extern const Error kBadFirstChunk;  // "shadowsocks: bad chunk (wrong password or method?)"
extern const Error kBadChunk;       // "shadowsocks: bad chunk"
extern const Error kBadLength;      // "shadowsocks: bad chunk length": above 0x3FFF
extern const Error kNoRandom;       // "shadowsocks: no random bytes for the salt"

class Sealer {
 public:
  Sealer(const Method& m, KeyBytes masterKey, RandomFill random = SecureRandom);
  // Appends the sealed chunks of `p` to `out`; the first call starts the
  // stream with a fresh salt. Without random bytes for the salt it fails
  // with kNoRandom and appends nothing.
  Error seal(std::span<const uint8_t> p, std::vector<uint8_t>& out);

 private:
  const Method& m_;
  KeyBytes key_;
  RandomFill random_;
  std::unique_ptr<Aead> aead_;
};

class Opener {
 public:
  Opener(const Method& m, KeyBytes masterKey);
  // Feeds bytes from the server and appends what they complete to `plain`.
  // An error is final: the stream cannot be trusted after it.
  Error feed(std::span<const uint8_t> in, std::vector<uint8_t>& plain);
  // The server's stream has ended: a clean end only between chunks (or
  // before any byte came). Inside the salt or a chunk it is
  // "shadowsocks: unexpected EOF" (errs::kUnexpectedEOF), since a cut
  // stream must not pass for a finished one.
  Error finish();

 private:
  const Method& m_;
  KeyBytes key_;
  std::unique_ptr<Aead> aead_;
  std::vector<uint8_t> pending_;
  size_t payloadLen_ = 0;
  bool haveLen_ = false;   // a length was opened; its payload is awaited
  bool first_ = true;      // the first length chunk not yet opened
  Error failed_;
};

}  // namespace sb::wire::ss
