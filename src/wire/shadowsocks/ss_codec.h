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
  // The size of the sealed form of `n` bytes, with the salt while it is due.
  size_t sealedSize(size_t n) const;
  // As seal, into `out` with room for sealedSize(p.size()) bytes.
  Error sealTo(std::span<const uint8_t> p, uint8_t* out);
  // Lets the cipher's context go until the next seal (see Aead::rest).
  void rest() {
    if (aead_) aead_->rest();
  }

 private:
  const Method& m_;
  KeyBytes key_;
  RandomFill random_;
  std::unique_ptr<Aead> aead_;
};

class Opener {
 public:
  Opener(const Method& m, KeyBytes masterKey);

  // Opens the server's bytes where they lie. `in` starts at the first byte
  // not used before; the salt and every complete chunk at its front are
  // used, and each chunk's payload is decrypted in place and its view put in
  // the next of `views` (it stops early when they are all taken). What is
  // left (part of the salt or of a chunk) must be offered again, at the
  // front of `in`, with more bytes behind it. An error is final.
  struct Opened {
    size_t used = 0;
    size_t views = 0;
  };
  Result<Opened> openInPlace(std::span<uint8_t> in, std::span<std::span<const uint8_t>> views);

  // Feeds bytes from the server and appends what they complete to `plain`
  // (the opener keeps a partial chunk itself). An error is final.
  Error feed(std::span<const uint8_t> in, std::vector<uint8_t>& plain);
  // The server's stream has ended: a clean end only between chunks (or
  // before any byte came). Inside the salt or a chunk it is
  // "shadowsocks: unexpected EOF" (errs::kUnexpectedEOF), since a cut
  // stream must not pass for a finished one. `unused` counts the bytes the
  // caller of openInPlace still holds; finish() is for feed.
  Error finish() { return finishWith(pending_.size()); }
  Error finishWith(size_t unused);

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
