// Byte builders and bounded readers for the TLS codecs. Readers never read
// past their span: every getter reports failure instead, so a parser built
// on them rejects short or lying input without touching memory it does not own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sb::wire::tls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline void PutU8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void PutU16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void PutU24(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void PutU32(Bytes& b, uint32_t v) {
  PutU16(b, uint16_t(v >> 16));
  PutU16(b, uint16_t(v));
}
inline void PutBytes(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
inline void PutText(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// A length-prefixed block: open it, write the body, close it to patch the length.
class LenPrefix {
 public:
  LenPrefix(Bytes& b, int width) : b_(b), width_(width), at_(b.size()) { b.resize(b.size() + width); }
  ~LenPrefix() { Close(); }
  void Close() {
    if (closed_) return;
    closed_ = true;
    size_t n = b_.size() - at_ - width_;
    for (int i = 0; i < width_; i++) b_[at_ + i] = uint8_t(n >> (8 * (width_ - 1 - i)));
  }
  LenPrefix(const LenPrefix&) = delete;
  LenPrefix& operator=(const LenPrefix&) = delete;

 private:
  Bytes& b_;
  int width_;
  size_t at_;
  bool closed_ = false;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView v) : v_(v) {}

  size_t Left() const { return v_.size() - pos_; }
  bool Empty() const { return Left() == 0; }
  size_t Pos() const { return pos_; }
  ByteView Rest() const { return v_.subspan(pos_); }

  bool U8(uint8_t& out) {
    if (Left() < 1) return false;
    out = v_[pos_++];
    return true;
  }
  bool U16(uint16_t& out) {
    if (Left() < 2) return false;
    out = uint16_t(v_[pos_] << 8 | v_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U24(uint32_t& out) {
    if (Left() < 3) return false;
    out = uint32_t(v_[pos_]) << 16 | uint32_t(v_[pos_ + 1]) << 8 | v_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool U32(uint32_t& out) {
    uint16_t hi = 0, lo = 0;
    if (Left() < 4) return false;
    U16(hi);
    U16(lo);
    out = uint32_t(hi) << 16 | lo;
    return true;
  }
  bool Take(size_t n, ByteView& out) {
    if (Left() < n) return false;
    out = v_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    ByteView ignored;
    return Take(n, ignored);
  }
  // A block with a length prefix of `width` bytes, as a sub-reader.
  bool Block(int width, Reader& out) {
    size_t n = 0;
    if (Left() < size_t(width)) return false;
    for (int i = 0; i < width; i++) n = n << 8 | v_[pos_ + i];
    if (Left() - width < n) return false;
    out = Reader(v_.subspan(pos_ + width, n));
    pos_ += width + n;
    return true;
  }
  bool BlockBytes(int width, ByteView& out) {
    Reader r;
    if (!Block(width, r)) return false;
    out = r.Rest();
    return true;
  }

 private:
  ByteView v_;
  size_t pos_ = 0;
};

inline std::string Hex(ByteView v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(v.size() * 2);
  for (uint8_t c : v) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Decodes lower- or upper-case hexadecimal; false on odd length or a bad digit.
inline bool FromHex(std::string_view s, Bytes& out) {
  if (s.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = val(s[i]), l = val(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(uint8_t(h << 4 | l));
  }
  return true;
}

}  // namespace sb::wire::tls
