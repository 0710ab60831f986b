/*
 * Turns a destination host and port into either of two binary address layouts, and turns those
 * bytes back into text. addrKind classifies the host text first. appendAddr writes the type code
 * and address bytes that class calls for, and the port and SOCKS variants put the big-endian port
 * before or after it. Decoding reads in the same order, from a ByteReader over memory or through
 * readFull over a stream. IPv6 addresses come back as compressed text, and IPv4-mapped ones come
 * back as dotted IPv4.
 */
#include "wire/addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "core/format.h"
#include "wire/errors.h"

namespace sb::wire {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; the IPv4 address sits in the last 4.
constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(std::span<const uint8_t, 16> ip) { return std::equal(kMapped, kMapped + 12, ip.begin()); }

std::string IPv4Text(std::span<const uint8_t> ip) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return buf;
}

Error UnknownType(uint8_t code) { return Errorf("wire: unknown address type %d", int(code)); }

// Big-endian, high byte first: port 443 becomes 0x01, 0xBB.
void PutPort(std::vector<uint8_t>& buf, int port) {
  buf.push_back(uint8_t(port >> 8));
  buf.push_back(uint8_t(port));
}

}  // namespace

Result<HostAddr> addrKind(std::string_view host) {
  std::string_view s = host;
  // Only a leading '[' triggers bracket removal, and the closing ']' is dropped only when it is
  // actually there.
  if (s.size() >= 2 && s.front() == '[') {
    s.remove_prefix(1);
    if (s.back() == ']') s.remove_suffix(1);
  }
  HostAddr a;
  std::string text(s);
  // inet_pton writes the 4 IPv4 bytes into the front of ip; the other 12 stay zero from the
  // value-initialised array.
  if (inet_pton(AF_INET, text.c_str(), a.ip.data()) == 1) {
    a.kind = AddrKind::IPv4;
    return a;
  }
  // Only text containing ':' is tried as IPv6. For "fe80::1%eth0" the zone is cut off and
  // "fe80::1" is parsed. An empty zone, as in "fe80::1%", fails zoneOK and falls through to the
  // name check.
  if (text.find(':') != std::string::npos) {
    size_t zone = text.find('%');
    bool zoneOK = zone == std::string::npos || zone + 1 < text.size();
    std::string bare = text.substr(0, zone);
    if (zoneOK && inet_pton(AF_INET6, bare.c_str(), a.ip.data()) == 1) {
      if (IsMapped(std::span<const uint8_t, 16>(a.ip))) {
        std::array<uint8_t, 16> v4{};
        std::copy(a.ip.begin() + 12, a.ip.end(), v4.begin());
        a.ip = v4;
        a.kind = AddrKind::IPv4;
      } else {
        a.kind = AddrKind::IPv6;
      }
      return a;
    }
  }
  // The length check uses the original text, brackets included, which is also what appendAddr
  // writes for a name.
  if (host.empty() || host.size() > 255) return Errorf("wire: bad destination host %q", host);
  a.kind = AddrKind::Name;
  return a;
}

Error appendAddr(std::vector<uint8_t>& buf, std::string_view host, AddrCodes codes) {
  auto a = addrKind(host);
  // addrKind runs before anything is pushed, so a bad host leaves buf unchanged.
  if (!a) return a.error();
  switch (a->kind) {
    case AddrKind::IPv4:
      buf.push_back(codes.v4);
      buf.insert(buf.end(), a->ip.begin(), a->ip.begin() + 4);
      break;
    case AddrKind::IPv6:
      buf.push_back(codes.v6);
      buf.insert(buf.end(), a->ip.begin(), a->ip.end());
      break;
    case AddrKind::Name:
      buf.push_back(codes.name);
      // The length fits in one byte because addrKind rejects names longer than 255 bytes.
      buf.push_back(uint8_t(host.size()));
      buf.insert(buf.end(), host.begin(), host.end());
      break;
  }
  return Error();
}

Error appendPortAddr(std::vector<uint8_t>& buf, std::string_view host, int port) {
  if (port < 0 || port > 65535) return kPortRange;
  // The address goes after the port, so build it aside: a bad host must
  // leave the buffer as it was.
  std::vector<uint8_t> addr;
  if (Error e = appendAddr(addr, host, kPortAddrCodes)) return e;
  PutPort(buf, port);
  buf.insert(buf.end(), addr.begin(), addr.end());
  return Error();
}

Error appendSocksAddr(std::vector<uint8_t>& buf, std::string_view host, int port) {
  // The port is range-checked before the address is appended, so once appendAddr succeeds PutPort
  // cannot fail and the buffer is never left half written.
  if (port < 0 || port > 65535) return kPortRange;
  if (Error e = appendAddr(buf, host, kSocksAddrCodes)) return e;
  PutPort(buf, port);
  return Error();
}

Result<std::span<const uint8_t>> ByteReader::take(size_t n) {
  size_t left = remaining();
  // A request for zero bytes always succeeds, even at the end; nothing advances on failure.
  if (left < n) return left == 0 ? errs::kEOF : errs::kUnexpectedEOF;
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::string IPv6Text(std::span<const uint8_t, 16> ip) {
  if (IsMapped(ip)) return IPv4Text(ip.subspan(12));
  uint16_t w[8];
  // Builds the eight 16-bit groups from byte pairs, high byte first.
  for (int i = 0; i < 8; ++i) w[i] = uint16_t(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs)
  // becomes "::".
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // bestLen starts at 1, so a lone zero group is never compressed. The strict '>' keeps the
    // first of equal runs: for 2001:db8:0:0:1:0:0:1 the run at group 2 wins, giving
    // "2001:db8::1:0:0:1". All zeros gives best 0, length 8, so the result is "::".
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  char part[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the loop's ++i then lands on the first group after it.
      i += bestLen - 1;
      continue;
    }
    // No separator at the start or straight after "::", since out then ends with ':'.
    if (!out.empty() && out.back() != ':') out += ':';
    snprintf(part, sizeof part, "%x", w[i]);
    out += part;
  }
  return out;
}

Result<std::string> readAddr(ByteReader& r, AddrCodes codes) {
  // Each take that fails after the type byte leaves that byte consumed; only the failing take
  // itself consumes nothing.
  auto t = r.take(1);
  if (!t) return t.error();
  uint8_t code = (*t)[0];
  if (code == codes.v4) {
    auto b = r.take(4);
    if (!b) return b.error();
    return IPv4Text(*b);
  }
  if (code == codes.v6) {
    auto b = r.take(16);
    if (!b) return b.error();
    return IPv6Text(std::span<const uint8_t, 16>(b->data(), 16));
  }
  if (code == codes.name) {
    auto l = r.take(1);
    if (!l) return l.error();
    // A zero length byte yields an empty name, since take(0) always succeeds.
    auto b = r.take((*l)[0]);
    if (!b) return b.error();
    return std::string(b->begin(), b->end());
  }
  return UnknownType(code);
}

Result<int> readPort(ByteReader& r) {
  auto b = r.take(2);
  if (!b) return b.error();
  // Bytes 0x1F, 0x90 give 8080.
  return int((*b)[0]) << 8 | int((*b)[1]);
}

Result<Target> readPortAddr(ByteReader& r) {
  // Port first, as the port-address layout has it; readSocksAddr reads the same two parts in the
  // opposite order.
  auto port = readPort(r);
  if (!port) return port.error();
  auto host = readAddr(r, kPortAddrCodes);
  if (!host) return host.error();
  return Target{std::move(*host), *port};
}

Result<Target> readSocksAddr(ByteReader& r) {
  auto host = readAddr(r, kSocksAddrCodes);
  if (!host) return host.error();
  auto port = readPort(r);
  if (!port) return port.error();
  return Target{std::move(*host), *port};
}

Task<Result<std::string>> readAddr(Reader& r, AddrCodes codes) {
  uint8_t code = 0;
  // Each readFull reads exactly the bytes of the next field, so the stream is left at the first
  // byte after the address.
  if (Error e = co_await readFull(r, std::span<uint8_t>(&code, 1))) co_return e;
  if (code == codes.v4) {
    uint8_t b[4];
    if (Error e = co_await readFull(r, b)) co_return e;
    co_return IPv4Text(b);
  }
  if (code == codes.v6) {
    uint8_t b[16];
    if (Error e = co_await readFull(r, b)) co_return e;
    co_return IPv6Text(b);
  }
  if (code == codes.name) {
    uint8_t len = 0;
    if (Error e = co_await readFull(r, std::span<uint8_t>(&len, 1))) co_return e;
    // The string is sized to the length byte first so readFull can fill its bytes in place; a zero
    // length reads nothing.
    std::string name(len, '\0');
    if (Error e = co_await readFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(name.data()), len))) co_return e;
    co_return name;
  }
  co_return UnknownType(code);
}

Task<Result<int>> readPort(Reader& r) {
  uint8_t b[2];
  if (Error e = co_await readFull(r, b)) co_return e;
  co_return int(b[0]) << 8 | int(b[1]);
}

Task<Result<Target>> readPortAddr(Reader& r) {
  auto port = co_await readPort(r);
  if (!port) co_return port.error();
  auto host = co_await readAddr(r, kPortAddrCodes);
  if (!host) co_return host.error();
  co_return Target{std::move(*host), *port};
}

Task<Result<Target>> readSocksAddr(Reader& r) {
  auto host = co_await readAddr(r, kSocksAddrCodes);
  if (!host) co_return host.error();
  auto port = co_await readPort(r);
  if (!port) co_return port.error();
  co_return Target{std::move(*host), *port};
}

}  // namespace sb::wire
