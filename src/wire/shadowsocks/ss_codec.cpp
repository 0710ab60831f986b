/*
 * Implements the Shadowsocks AEAD stream framing without I/O. Sealer writes a random salt on its
 * first seal, derives a per-stream subkey from that salt and the master key, then seals each
 * payload as a length chunk followed by a payload chunk. Opener reverses this as a small state
 * machine (salt, then length, then payload) over bytes offered in place. feed wraps it with a
 * buffer of its own, and finishWith decides whether the stream ended cleanly; any opener error is
 * stored and returned by every later call.
 */
#include "wire/shadowsocks/ss_codec.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace sb::wire::ss {

// Only the first length chunk failing to open yields this one; later failures give kBadChunk.
const Error kBadFirstChunk = Error::New("shadowsocks: bad chunk (wrong password or method?)");
const Error kBadChunk = Error::New("shadowsocks: bad chunk");
const Error kBadLength = Error::New("shadowsocks: bad chunk length");
const Error kNoRandom = Error::New("shadowsocks: no random bytes for the salt");

bool SecureRandom(std::span<uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

Sealer::Sealer(const Method& m, KeyBytes masterKey, RandomFill random)
    : m_(m), key_(std::move(masterKey)), random_(std::move(random)) {}

// Chunks are counted by rounding up. For n = 20000 and payloads of at most 16383 there are 2
// chunks (16383 and 3617), each adding a 2-byte length and two tags. The salt is counted only
// until the first seal has made the cipher, and n = 0 gives the salt alone or nothing.
size_t Sealer::sealedSize(size_t n) const {
  size_t chunks = (n + kMaxPayload - 1) / kMaxPayload;
  return (aead_ ? 0 : m_.keySize) + n + chunks * (2 + 2 * kTagSize);
}

Error Sealer::seal(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  size_t at = out.size();
  out.resize(at + sealedSize(p.size()));
  Error e = sealTo(p, out.data() + at);
  // On failure the room appended above is dropped, so out keeps its old size.
  if (e) out.resize(at);
  return e;
}

Error Sealer::sealTo(std::span<const uint8_t> p, uint8_t* out) {
  if (!aead_) {
    // A salt that is not random repeats (key, nonce) pairs across
    // connections; never go on without one.
    std::span<uint8_t> salt(out, m_.keySize);
    if (!random_(salt)) return kNoRandom;
    auto sub = ssSubkey(key_, salt);
    if (sub.empty()) return Error::New("shadowsocks: key derivation failed");
    auto a = Aead::Make(m_.aead, sub);
    if (!a) return a.error();
    aead_ = std::move(*a);
    out += m_.keySize;
  }
  // Each chunk seals its length first and then its payload, so the nonce advances twice per chunk
  // and the opener must open them in the same order.
  for (size_t at = 0; at < p.size();) {
    size_t n = std::min(kMaxPayload, p.size() - at);
    const uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    if (!aead_->sealTo(len, out) || !aead_->sealTo(p.subspan(at, n), out + 2 + kTagSize)) {
      return Error::New("shadowsocks: cipher setup failed");
    }
    out += 2 + kTagSize;
    out += n + kTagSize;
    at += n;
  }
  return Error();
}

Opener::Opener(const Method& m, KeyBytes masterKey) : m_(m), key_(std::move(masterKey)) {}

Result<Opener::Opened> Opener::openInPlace(std::span<uint8_t> in, std::span<std::span<const uint8_t>> views) {
  if (failed_) return failed_;
  Opened o;
  for (;;) {
    size_t avail = in.size() - o.used;
    uint8_t* at = in.data() + o.used;
    if (!aead_) {
      if (avail < m_.keySize) break;
      auto sub = ssSubkey(key_, std::span<const uint8_t>(at, m_.keySize));
      auto a = Aead::Make(m_.aead, sub);
      if (sub.empty() || !a) return failed_ = Error::New("shadowsocks: key derivation failed");
      aead_ = std::move(*a);
      o.used += m_.keySize;
      continue;
    }
    if (!haveLen_) {
      if (avail < 2 + kTagSize) break;
      uint8_t len[2];
      if (!aead_->open(std::span<const uint8_t>(at, 2 + kTagSize), len)) {
        return failed_ = first_ ? kBadFirstChunk : kBadChunk;
      }
      first_ = false;
      o.used += 2 + kTagSize;
      // The length is big-endian, as the sealer writes it.
      payloadLen_ = static_cast<size_t>(len[0] << 8 | len[1]);
      // Senders never write more; a larger length is a broken or forged stream.
      if (payloadLen_ > kMaxPayload) return failed_ = kBadLength;
      haveLen_ = true;
      continue;
    }
    // A zero-length payload needs no view, so it is still opened when every view is taken.
    if (avail < payloadLen_ + kTagSize || (payloadLen_ > 0 && o.views == views.size())) break;
    if (!aead_->open(std::span<const uint8_t>(at, payloadLen_ + kTagSize), at)) return failed_ = kBadChunk;
    if (payloadLen_ > 0) views[o.views++] = std::span<const uint8_t>(at, payloadLen_);
    o.used += payloadLen_ + kTagSize;
    haveLen_ = false;
  }
  return o;
}

Error Opener::feed(std::span<const uint8_t> in, std::vector<uint8_t>& plain) {
  if (failed_) return failed_;
  pending_.insert(pending_.end(), in.begin(), in.end());
  size_t at = 0;
  for (;;) {
    std::array<std::span<const uint8_t>, 8> views;
    auto o = openInPlace(std::span<uint8_t>(pending_).subspan(at), views);
    if (!o) return o.error();
    for (size_t i = 0; i < o->views; ++i) plain.insert(plain.end(), views[i].begin(), views[i].end());
    at += o->used;
    // Only a pass that filled all 8 views can have left complete chunks behind, so only then is
    // another pass made.
    if (o->views < views.size()) break;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  // A quiet connection should not sit on the room a burst needed.
  if (pending_.empty() && pending_.capacity() > 8192) std::vector<uint8_t>().swap(pending_);
  return Error();
}

Error Opener::finishWith(size_t unused) {
  if (failed_) return failed_;
  // A clean end needs no held-back bytes and no length still awaiting its payload; ending right
  // after the salt also counts as between chunks.
  bool between = unused == 0 && !(aead_ && haveLen_);
  if (!between) failed_ = Error::Wrap("shadowsocks", errs::kUnexpectedEOF);
  return failed_;
}

}  // namespace sb::wire::ss
