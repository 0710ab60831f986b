// The two binary layouts of a destination that the proxy protocols share:
//
//   port-address  port (2, big-endian), type, address   codes 1 IPv4, 2 name, 3 IPv6
//   SOCKS address type, address, port (2, big-endian)   codes 1 IPv4, 3 name, 4 IPv6
//
// An IPv4 address is 4 bytes, an IPv6 address 16, a name one length byte and
// then its bytes. Encoding and decoding from memory do no I/O; the Reader
// overloads read exactly the bytes of one address from a stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "wire/errors.h"
#include "wire/io.h"
#include "wire/target.h"

namespace sb::wire {

enum class AddrKind { IPv4, Name, IPv6 };

struct HostAddr {
  AddrKind kind = AddrKind::Name;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes; network order
};

// The type codes of one encoding, in the order IPv4, name, IPv6.
struct AddrCodes {
  uint8_t v4, name, v6;
};
inline constexpr AddrCodes kPortAddrCodes{1, 2, 3};
inline constexpr AddrCodes kSocksAddrCodes{1, 3, 4};

// Classifies a destination host. "[...]" brackets are dropped; an
// IPv4-mapped IPv6 literal counts as IPv4; an IPv6 zone is dropped. Anything
// else of 1..255 bytes is a name; the rest fails with
// "wire: bad destination host <quoted host>".
Result<HostAddr> addrKind(std::string_view host);

// Appends type and address. Nothing is appended on failure.
Error appendAddr(std::vector<uint8_t>& buf, std::string_view host, AddrCodes codes);
// Both fail with kPortRange (errors.h) outside 0..65535; nothing is appended
// on any failure.
Error appendPortAddr(std::vector<uint8_t>& buf, std::string_view host, int port);
Error appendSocksAddr(std::vector<uint8_t>& buf, std::string_view host, int port);

// A cursor over bytes in memory. Asking for more than is left fails like a
// short stream read (errs::kEOF when nothing is left, else
// errs::kUnexpectedEOF) and consumes nothing.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  Result<std::span<const uint8_t>> take(size_t n);
  size_t consumed() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The textual form of a 16-byte IPv6 address (RFC 5952), except that an
// IPv4-mapped address prints as dotted IPv4.
std::string IPv6Text(std::span<const uint8_t, 16> ip);

// Reading. An unknown type fails with "wire: unknown address type <code>".
Result<std::string> readAddr(ByteReader& r, AddrCodes codes);
Result<int> readPort(ByteReader& r);
Result<Target> readPortAddr(ByteReader& r);
Result<Target> readSocksAddr(ByteReader& r);

Task<Result<std::string>> readAddr(Reader& r, AddrCodes codes);
Task<Result<int>> readPort(Reader& r);
Task<Result<Target>> readPortAddr(Reader& r);
Task<Result<Target>> readSocksAddr(Reader& r);

}  // namespace sb::wire
