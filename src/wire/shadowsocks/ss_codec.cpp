#include "wire/shadowsocks/ss_codec.h"

#include <openssl/rand.h>

#include <algorithm>

namespace sb::wire::ss {

const Error kBadFirstChunk = Error::New("shadowsocks: bad chunk (wrong password or method?)");
const Error kBadChunk = Error::New("shadowsocks: bad chunk");
const Error kBadLength = Error::New("shadowsocks: bad chunk length");
const Error kNoRandom = Error::New("shadowsocks: no random bytes for the salt");

bool SecureRandom(std::span<uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

Sealer::Sealer(const Method& m, KeyBytes masterKey, RandomFill random)
    : m_(m), key_(std::move(masterKey)), random_(std::move(random)) {}

Error Sealer::seal(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  if (!aead_) {
    // A salt that is not random repeats (key, nonce) pairs across
    // connections; never go on without one.
    std::vector<uint8_t> salt(m_.keySize);
    if (!random_(salt)) return kNoRandom;
    auto sub = ssSubkey(key_, salt);
    if (sub.empty()) return Error::New("shadowsocks: key derivation failed");
    auto a = Aead::Make(m_.aead, sub);
    if (!a) return a.error();
    aead_ = std::move(*a);
    out.insert(out.end(), salt.begin(), salt.end());
  }
  size_t chunks = (p.size() + kMaxPayload - 1) / kMaxPayload;
  out.reserve(out.size() + p.size() + chunks * (2 + 2 * kTagSize));
  for (size_t at = 0; at < p.size();) {
    size_t n = std::min(kMaxPayload, p.size() - at);
    const uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    aead_->seal(len, out);
    aead_->seal(p.subspan(at, n), out);
    at += n;
  }
  return Error();
}

Opener::Opener(const Method& m, KeyBytes masterKey) : m_(m), key_(std::move(masterKey)) {}

Error Opener::feed(std::span<const uint8_t> in, std::vector<uint8_t>& plain) {
  if (failed_) return failed_;
  pending_.insert(pending_.end(), in.begin(), in.end());
  size_t at = 0;
  auto avail = [&] { return pending_.size() - at; };
  for (;;) {
    if (!aead_) {
      if (avail() < m_.keySize) break;
      auto sub = ssSubkey(key_, std::span<const uint8_t>(pending_).subspan(at, m_.keySize));
      auto a = Aead::Make(m_.aead, sub);
      if (sub.empty() || !a) return failed_ = Error::New("shadowsocks: key derivation failed");
      aead_ = std::move(*a);
      at += m_.keySize;
      continue;
    }
    if (!haveLen_) {
      if (avail() < 2 + kTagSize) break;
      uint8_t len[2];
      if (!aead_->open(std::span<const uint8_t>(pending_).subspan(at, 2 + kTagSize), len)) {
        return failed_ = first_ ? kBadFirstChunk : kBadChunk;
      }
      first_ = false;
      at += 2 + kTagSize;
      payloadLen_ = static_cast<size_t>(len[0] << 8 | len[1]);
      // Senders never write more; a larger length is a broken or forged stream.
      if (payloadLen_ > kMaxPayload) return failed_ = kBadLength;
      haveLen_ = true;
      continue;
    }
    if (avail() < payloadLen_ + kTagSize) break;
    size_t base = plain.size();
    plain.resize(base + payloadLen_);
    if (!aead_->open(std::span<const uint8_t>(pending_).subspan(at, payloadLen_ + kTagSize), plain.data() + base)) {
      plain.resize(base);
      return failed_ = kBadChunk;
    }
    at += payloadLen_ + kTagSize;
    haveLen_ = false;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  // A quiet connection should not sit on the room a burst needed.
  if (pending_.empty() && pending_.capacity() > 8192) std::vector<uint8_t>().swap(pending_);
  return Error();
}

Error Opener::finish() {
  if (failed_) return failed_;
  bool between = aead_ ? (pending_.empty() && !haveLen_) : pending_.empty();
  if (!between) failed_ = Error::Wrap("shadowsocks", errs::kUnexpectedEOF);
  return failed_;
}

}  // namespace sb::wire::ss
