#include "wire/http2/frames.h"

#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/format.h"

namespace sb::wire::http2 {

namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string hex(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", v);
  return b;
}

const char* typeName(uint8_t t) {
  static const char* const n[] = {"DATA",   "HEADERS", "PRIORITY", "RST_STREAM",   "SETTINGS",
                                  "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};
  return t < 10 ? n[t] : "UNKNOWN";
}

struct Inflater {
  nghttp2_hd_inflater* p = nullptr;
  Inflater() { nghttp2_hd_inflate_new(&p); }
  ~Inflater() { nghttp2_hd_inflate_del(p); }
};
}  // namespace

Result<std::vector<Frame>> SplitFrames(std::span<const uint8_t> bytes, bool clientPreface) {
  size_t off = 0;
  if (clientPreface) {
    if (bytes.size() < kPreface.size() || std::memcmp(bytes.data(), kPreface.data(), kPreface.size()) != 0)
      return Error::New("http2 frames: no client preface");
    off = kPreface.size();
  }
  std::vector<Frame> out;
  while (bytes.size() - off >= 9) {
    const uint8_t* h = bytes.data() + off;
    size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
    if (bytes.size() - off - 9 < len) break;
    Frame f;
    f.type = h[3];
    f.flags = h[4];
    f.stream = be32(h + 5) & 0x7fffffffu;
    f.payload.assign(h + 9, h + 9 + len);
    out.push_back(std::move(f));
    off += 9 + len;
  }
  return out;
}

Result<std::vector<std::string>> DescribeFrames(const std::vector<Frame>& frames,
                                                std::vector<std::vector<Header>>* blocks) {
  std::vector<std::string> lines;
  Inflater inf;
  if (!inf.p) return Error::New("http2 frames: no memory");
  // A header block may span HEADERS and CONTINUATION frames.
  std::vector<uint8_t> block;
  bool collecting = false;
  for (const auto& f : frames) {
    const auto& p = f.payload;
    std::string line = typeName(f.type);
    switch (f.type) {
      case NGHTTP2_SETTINGS:
        if (f.flags & NGHTTP2_FLAG_ACK) {
          line += " ACK";
          break;
        }
        if (p.size() % 6) return Errorf("http2 frames: SETTINGS of %v bytes", p.size());
        for (size_t i = 0; i < p.size(); i += 6)
          line += Sprintf(" %v=%v", (unsigned{p[i]} << 8) | p[i + 1], be32(&p[i + 2]));
        break;
      case NGHTTP2_WINDOW_UPDATE:
        if (p.size() != 4) return Errorf("http2 frames: WINDOW_UPDATE of %v bytes", p.size());
        line += Sprintf(" stream=%v increment=%v", f.stream, be32(p.data()) & 0x7fffffffu);
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_CONTINUATION: {
        size_t start = 0, end = p.size();
        if (f.type == NGHTTP2_HEADERS) {
          if (collecting) return Error::New("http2 frames: HEADERS inside a header block");
          line += Sprintf(" stream=%v flags=%v", f.stream, hex(f.flags));
          if (f.flags & NGHTTP2_FLAG_PADDED) {
            if (p.empty() || p[0] + 1u > p.size()) return Error::New("http2 frames: bad padding");
            start = 1;
            end -= p[0];
          }
          if (f.flags & NGHTTP2_FLAG_PRIORITY) {
            if (end - start < 5) return Error::New("http2 frames: short priority fields");
            uint32_t d = be32(&p[start]);
            line += Sprintf(" exclusive=%v dependency=%v weight=%v", d >> 31, d & 0x7fffffffu, unsigned{p[start + 4]} + 1);
            start += 5;
          }
          block.clear();
          collecting = true;
        } else {
          if (!collecting) return Error::New("http2 frames: CONTINUATION outside a header block");
          line += Sprintf(" stream=%v flags=%v", f.stream, hex(f.flags));
        }
        block.insert(block.end(), p.begin() + static_cast<std::ptrdiff_t>(start),
                     p.begin() + static_cast<std::ptrdiff_t>(end));
        lines.push_back(line);
        if (!(f.flags & NGHTTP2_FLAG_END_HEADERS)) continue;
        collecting = false;
        std::string fields = "FIELDS";
        std::vector<Header> decoded;
        const uint8_t* in = block.data();
        size_t left = block.size();
        for (;;) {
          nghttp2_nv nv;
          int flags = 0;
          ssize_t n = nghttp2_hd_inflate_hd2(inf.p, &nv, &flags, in, left, 1);
          if (n < 0) return Errorf("http2 frames: header block: %v", nghttp2_strerror(static_cast<int>(n)));
          in += n;
          left -= static_cast<size_t>(n);
          if (flags & NGHTTP2_HD_INFLATE_EMIT) {
            decoded.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                 std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            fields += " " + decoded.back().name;
          }
          if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(inf.p);
            break;
          }
          if (n == 0 && left == 0) return Error::New("http2 frames: header block ends early");
        }
        lines.push_back(fields);
        if (blocks) blocks->push_back(std::move(decoded));
        continue;
      }
      default:
        line += Sprintf(" stream=%v flags=%v length=%v", f.stream, hex(f.flags), p.size());
        break;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace sb::wire::http2
